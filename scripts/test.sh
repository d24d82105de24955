#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: once in a normal
# build (build/) and once under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/), then the daemon IPC and daemon tests once more under
# ThreadSanitizer (build-tsan/, only those targets). Any failure or sanitizer finding fails the run.
# The sanitizer builds link the modules as shared libraries and keep only line
# tables (-g1, enough for a sanitizer's report): otherwise each of them takes
# several gigabytes of disk.
#
# With ccache installed (setup.sh installs it) every compile goes through it
# (see CMakeLists.txt), so a run on a machine that built this code before, in
# any folder, mostly links and tests. Each stage prints its wall time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
started=$SECONDS
stage_started=$SECONDS
stage_done() {
  printf '[test] %s: %d s (%d s in all)\n' "$1" $((SECONDS - stage_started)) $((SECONDS - started))
  stage_started=$SECONDS
}

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
stage_done "normal build"
ctest --test-dir build --output-on-failure -j "$jobs"
stage_done "normal tests"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEL_SANITIZE=ON \
      -DORVEL_SHARED_MODULES=ON -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
      -DORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
stage_done "sanitizer build"
ctest --test-dir build-asan --output-on-failure -j "$jobs"
stage_done "sanitizer tests"

# The IPC transport is the threaded part that the other builds cannot vouch for.
export TSAN_OPTIONS="halt_on_error=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_SANITIZE=OFF -DORVEL_TSAN=ON \
      -DORVEL_SHARED_MODULES=ON -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DORVEL_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target ipc_tests daemon_tests
stage_done "ThreadSanitizer build"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R '^(Ipc|Daemon)'
stage_done "ThreadSanitizer tests"

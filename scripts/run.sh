#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the scanner when it exists.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
if [ -x build/src/main/zavelscan ]; then
  exec build/src/main/zavelscan "$@"
fi
echo "[run] built; the scanner program is not part of this build yet"

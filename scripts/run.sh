#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the scanner with the
# arguments given (for example --file <clip>).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)"
exec build/bin/zavelscan "$@"

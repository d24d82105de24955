#!/usr/bin/env bash
# Makes build/sample/sample_clip.avi, a short clip of rendered scenes (an easy
# 14 x 14 symbol, UIN 1234567890123456, then an easy 8 x 32 symbol, UIN
# 6543210987654321) for trying the scanner without a microscope:
#   bash scripts/run.sh --file build/sample/sample_clip.avi
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target sampleclip
mkdir -p build/sample
build/tools/scenes/sampleclip build/sample/sample_clip.avi
echo "[sample] build/sample/sample_clip.avi"

#!/bin/sh
# Widens the shipped rectangle decoder without changing its output (nets.widen:
# the added channels start with zero weight into every later layer), trains the
# wide network on hard-weighted shards and checks it behind a perfect front:
#
#   tools/train_decoders/widen_rect.sh [BUILD_DIR] [CACHE_DIR] [RUN] [ARCH] [TRAIN_ARGS...]
#
# ARCH is one of nets.WIDER (default rect_long44). Shards: finetune_rect.sh's
# 1542 (hard) and 1552 (mixed), further hard sets 1562 and 1572 and a mixed
# set 1582, validation 2542 (hard); training seeds 71.. (one per run). All apart from make_models.sh's
# sets, the evaluation seed 3501 (+1000 per difficulty) and the held-out scene
# sets 88001x and 88002x.
# The result is NOT copied into models/: ship it only after decoder_eval --exact,
# the KNET twin (within 1e-4 of ONNX Runtime) and core_eval on the held-out sets.
set -eu
BUILD=${1:-build}
CACHE=${2:-/work/cache/quality}
RUN=${3:-w1}
ARCH=${4:-rect_long44}
[ $# -ge 4 ] && shift 4 || shift $#
PY=/usr/bin/python3
HERE=$(dirname "$0")
DATA="$BUILD/tools/decoder_data/decoder_data"
mkdir -p "$CACHE/train5" "$CACHE/train6" "$CACHE/val"
[ -e "$CACHE/train5/rect_1542_3.ods" ] || \
  "$DATA" --net rect --out "$CACHE/train5" --seed 1542 --scenes 4000 --per-scene 5 --threads 3 --difficulty hard
[ -e "$CACHE/train5/rect_1552_1.ods" ] || \
  "$DATA" --net rect --out "$CACHE/train5" --seed 1552 --scenes 2000 --per-scene 5 --threads 3
[ -e "$CACHE/train6/rect_1562_5.ods" ] || \
  "$DATA" --net rect --out "$CACHE/train6" --seed 1562 --scenes 6000 --per-scene 5 --threads 3 --difficulty hard
[ -e "$CACHE/train6/rect_1572_5.ods" ] || \
  "$DATA" --net rect --out "$CACHE/train6" --seed 1572 --scenes 6000 --per-scene 5 --threads 3 --difficulty hard
[ -e "$CACHE/train6/rect_1582_5.ods" ] || \
  "$DATA" --net rect --out "$CACHE/train6" --seed 1582 --scenes 6000 --per-scene 5 --threads 3
[ -e "$CACHE/val/rect_2542_0.ods" ] || \
  "$DATA" --net rect --out "$CACHE/val" --seed 2542 --scenes 300 --per-scene 2 --threads 3 --difficulty hard --shard-scenes 300

export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread OMP_WAIT_POLICY=PASSIVE
# Run w1: rect_long44 (the defaults below);
# run w2: rect_long_w40 --hard-repeat 1 --epochs 11 --seed 72.
$PY "$HERE/train.py" --net rect --arch "$ARCH" --raw-keep 0.0 --threads 3 \
    --hard-repeat 2 --contrast-aug 0.1 --epochs 6 --lr 1e-3 --seed 71 "$@" \
    --init models/dm_decoder_rect_microunet.onnx --init-arch rect_long --init-scale 4 \
    --train "$CACHE/train5/rect_*.ods,$CACHE/train6/rect_*.ods" --val "$CACHE/val/rect_*.ods" \
    --out "$CACHE/rect_$RUN.onnx" --checkpoint "$CACHE/rect_$RUN.pt"
$PY "$HERE/temper.py" --in "$CACHE/rect_$RUN.onnx" --out "$CACHE/rect_${RUN}_t.onnx" --divide 4
"$BUILD/tools/decoder_data/decoder_eval" --square models/dm_decoder_square_microunet.onnx \
    --rect "$CACHE/rect_${RUN}_t.onnx" --square16 models/dm_aligned_decoder_square_microunet16_ml.onnx \
    --only rect --exact --seed 3501 --scenes 300 --threads 3

#!/bin/sh
# Fine-tunes the shipped rectangle decoder on hard-weighted shards, starting
# from the shipped ONNX file (its last convolution scaled back by 4, see
# temper.py), and checks it behind a perfect front:
#
#   tools/train_decoders/finetune_rect.sh [BUILD_DIR] [CACHE_DIR] [RUN] [TRAIN_ARGS...]
#
# Seeds: shards 1542 (hard) and 1552 (mixed), validation 2542 (hard), training
# 61.. (one per run); apart from make_models.sh's sets, the evaluation seed
# 3501 (+1000 per difficulty) and the held-out scene sets 88001x.
# The result is NOT copied into models/: ship it only after decoder_eval --exact,
# the KNET twin (within 1e-4 of ONNX Runtime) and core_eval on the held-out sets.
set -eu
BUILD=${1:-build}
CACHE=${2:-$BUILD/train_cache/decoders}
RUN=${3:-q1}
[ $# -ge 3 ] && shift 3 || shift $#
PY=/usr/bin/python3
HERE=$(dirname "$0")
DATA="$BUILD/tools/decoder_data/decoder_data"
mkdir -p "$CACHE/train5" "$CACHE/val"
[ -e "$CACHE/train5/rect_1542_3.ods" ] || \
  "$DATA" --net rect --out "$CACHE/train5" --seed 1542 --scenes 4000 --per-scene 5 --threads 3 --difficulty hard
[ -e "$CACHE/train5/rect_1552_1.ods" ] || \
  "$DATA" --net rect --out "$CACHE/train5" --seed 1552 --scenes 2000 --per-scene 5 --threads 3
[ -e "$CACHE/val/rect_2542_0.ods" ] || \
  "$DATA" --net rect --out "$CACHE/val" --seed 2542 --scenes 300 --per-scene 2 --threads 3 --difficulty hard --shard-scenes 300

export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread OMP_WAIT_POLICY=PASSIVE
# Run q1: --hard-repeat 2 --contrast-aug 0.1 --epochs 3 --lr 5e-4 --seed 61 (the defaults below);
# run q2: --hard-repeat 3 --contrast-aug 0.25 --epochs 4 --lr 1e-3 --seed 62.
$PY "$HERE/train.py" --net rect --arch rect_long --raw-keep 0.0 --threads 3 \
    --hard-repeat 2 --contrast-aug 0.1 --epochs 3 --lr 5e-4 --seed 61 "$@" \
    --init models/dm_decoder_rect_microunet.onnx --init-scale 4 \
    --train "$CACHE/train5/rect_*.ods" --val "$CACHE/val/rect_*.ods" \
    --out "$CACHE/rect_$RUN.onnx" --checkpoint "$CACHE/rect_$RUN.pt"
$PY "$HERE/temper.py" --in "$CACHE/rect_$RUN.onnx" --out "$CACHE/rect_${RUN}_t.onnx" --divide 4
"$BUILD/tools/decoder_data/decoder_eval" --square models/dm_decoder_square_microunet.onnx \
    --rect "$CACHE/rect_${RUN}_t.onnx" --square16 models/dm_aligned_decoder_square_microunet16_ml.onnx \
    --only rect --exact --seed 3501 --scenes 300 --threads 3

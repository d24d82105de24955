#!/bin/sh
# Rebuilds the three shipped decoder networks from nothing: sample shards from
# seeded scenes, training (CPU, one thread per network, the three in parallel),
# ONNX export, KNET twins, evaluation on held-out seeds. The shards stay in the
# cache folder (not in the repository).
#
#   tools/train_decoders/make_models.sh [BUILD_DIR] [CACHE_DIR]
#
# Seeds: training 1501-1503 (first set) and 1511-1513 (second set), validation
# 2501-2503, evaluation 3501 (+1000 per difficulty) and the shipped-model test
# 424242: no two sets share a scene.
set -eu
BUILD=${1:-build}
CACHE=${2:-/work/cache/models1}
PY=/usr/bin/python3
HERE=$(dirname "$0")
DATA="$BUILD/tools/decoder_data/decoder_data"
mkdir -p "$CACHE/train" "$CACHE/train2" "$CACHE/val" "$CACHE/logs" models

i=1
for net in square rect square16; do
  "$DATA" --net $net --out "$CACHE/val" --seed 250$i --scenes 500 --per-scene 2 --threads 2 --shard-scenes 500
  "$DATA" --net $net --out "$CACHE/train" --seed 150$i --scenes 6000 --per-scene 5 --threads 2
  "$DATA" --net $net --out "$CACHE/train2" --seed 151$i --scenes 3000 --per-scene 5 --threads 2
  i=$((i + 1))
done

train() {  # net
  # First pass on the first set, then a fine-tune on both sets at a lower rate.
  $PY "$HERE/train.py" --net $1 --arch wide --raw-keep 0.35 --epochs 7 --threads 1 \
      --train "$CACHE/train/$1_*.ods" --val "$CACHE/val/$1_*.ods" \
      --out "$CACHE/$1_v2.onnx" --checkpoint "$CACHE/$1_v2.pt"
  $PY "$HERE/train.py" --net $1 --arch wide --raw-keep 0.35 --epochs 4 --threads 1 --lr 1e-3 \
      --init "$CACHE/$1_v2.pt" --train "$CACHE/train*/$1_*.ods" --val "$CACHE/val/$1_*.ods" \
      --out "$CACHE/$1_v3.onnx" --checkpoint "$CACHE/$1_v3.pt"
  # The rectangle and the 16-module network got a last pass at half that rate
  # (the rectangle without raw-box samples: its raw warp never fits the grid).
  if [ "$1" != square ]; then
    keep=0.35; [ "$1" = rect ] && keep=0.0
    $PY "$HERE/train.py" --net $1 --arch wide --raw-keep $keep --epochs 3 --threads 1 --lr 5e-4 \
        --init "$CACHE/$1_v3.pt" --train "$CACHE/train*/$1_*.ods" --val "$CACHE/val/$1_*.ods" \
        --out "$CACHE/$1_v4.onnx" --checkpoint "$CACHE/$1_v4.pt"
  fi
}
for net in square rect square16; do train $net > "$CACHE/logs/train_$net.log" 2>&1 & done
wait

cp "$CACHE/square_v3.onnx" models/dm_decoder_square_microunet.onnx
cp "$CACHE/rect_v4.onnx" models/dm_decoder_rect_microunet.onnx
cp "$CACHE/square16_v4.onnx" models/dm_aligned_decoder_square_microunet16_ml.onnx
$PY tools/knet/onnx_to_knet.py models/dm_decoder_square_microunet.onnx models/dm_decoder_square_microunet.knet
$PY tools/knet/onnx_to_knet.py models/dm_decoder_rect_microunet.onnx models/dm_decoder_rect_microunet.knet

"$BUILD/tools/decoder_data/decoder_eval" --square models/dm_decoder_square_microunet.onnx \
    --rect models/dm_decoder_rect_microunet.onnx \
    --square16 models/dm_aligned_decoder_square_microunet16_ml.onnx \
    --knet-square models/dm_decoder_square_microunet.knet \
    --knet-rect models/dm_decoder_rect_microunet.knet --seed 3501 --scenes 300

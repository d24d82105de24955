#!/bin/sh
# Rebuilds the three shipped decoder networks from nothing: sample shards from
# seeded scenes, training (CPU; the square and 16-module networks one thread
# each, the rectangle two; the three in parallel), ONNX export, KNET twins,
# the fine-tunes of tune_offset.sh and evaluation on held-out seeds. The shards
# stay in the cache folder (not in the repository).
#
#   tools/train_decoders/make_models.sh [BUILD_DIR] [CACHE_DIR]
#
# BUILD_DIR (default build) must hold the decoder_data tools; CACHE_DIR defaults
# to BUILD_DIR/train_cache/decoders.
#
# Seeds: training 1501-1503 (first set) and 1511-1513 (second set), for the
# rectangle also 1522 and 1532 (third and fourth sets), validation 2501-2503,
# evaluation 3501 (+1000 per difficulty) and the shipped-model test 424242: no
# two sets share a scene.
set -eu
BUILD=${1:-build}
CACHE=${2:-$BUILD/train_cache/decoders}
PY=/usr/bin/python3
HERE=$(dirname "$0")
DATA="$BUILD/tools/decoder_data/decoder_data"
mkdir -p "$CACHE/train" "$CACHE/train2" "$CACHE/train3" "$CACHE/train4" "$CACHE/val" "$CACHE/logs" models

i=1
for net in square rect square16; do
  "$DATA" --net $net --out "$CACHE/val" --seed 250$i --scenes 500 --per-scene 2 --threads 2 --shard-scenes 500
  "$DATA" --net $net --out "$CACHE/train" --seed 150$i --scenes 6000 --per-scene 5 --threads 2
  "$DATA" --net $net --out "$CACHE/train2" --seed 151$i --scenes 3000 --per-scene 5 --threads 2
  i=$((i + 1))
done
"$DATA" --net rect --out "$CACHE/train3" --seed 1522 --scenes 12000 --per-scene 5 --threads 3
"$DATA" --net rect --out "$CACHE/train4" --seed 1532 --scenes 12000 --per-scene 5 --threads 3

train() {  # net
  # First pass on the first set, then a fine-tune on both sets at a lower rate.
  $PY "$HERE/train.py" --net $1 --arch wide --raw-keep 0.35 --epochs 7 --threads 1 \
      --train "$CACHE/train/$1_*.ods" --val "$CACHE/val/$1_*.ods" \
      --out "$CACHE/$1_v2.onnx" --checkpoint "$CACHE/$1_v2.pt"
  $PY "$HERE/train.py" --net $1 --arch wide --raw-keep 0.35 --epochs 4 --threads 1 --lr 1e-3 \
      --init "$CACHE/$1_v2.pt" --train "$CACHE/train*/$1_*.ods" --val "$CACHE/val/$1_*.ods" \
      --out "$CACHE/$1_v3.onnx" --checkpoint "$CACHE/$1_v3.pt"
  # The 16-module network got a last pass at half that rate.
  if [ "$1" = square16 ]; then
    $PY "$HERE/train.py" --net $1 --arch wide --raw-keep 0.35 --epochs 3 --threads 1 --lr 5e-4 \
        --init "$CACHE/$1_v3.pt" --train "$CACHE/train*/$1_*.ods" --val "$CACHE/val/$1_*.ods" \
        --out "$CACHE/$1_v4.onnx" --checkpoint "$CACHE/$1_v4.pt"
  fi
}

train_rect() {
  # The long-context net, without raw-box samples (the rectangle's raw box never
  # fits the 8 x 32 grid): first on the first two sets, then a fine-tune on
  # three sets with the hard scenes' samples drawn twice per epoch, then a last
  # pass on all four sets at half that rate.
  # Two threads each, through the pthread OpenBLAS (this subshell only).
  export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread OMP_WAIT_POLICY=PASSIVE
  set -- "$CACHE/train/rect_*.ods,$CACHE/train2/rect_*.ods"
  $PY "$HERE/train.py" --net rect --arch rect_long --raw-keep 0.0 --epochs 12 --threads 2 \
      --train "$1" --val "$CACHE/val/rect_*.ods" \
      --out "$CACHE/rect_v5.onnx" --checkpoint "$CACHE/rect_v5.pt"
  $PY "$HERE/train.py" --net rect --arch rect_long --raw-keep 0.0 --hard-repeat 2 --epochs 4 \
      --lr 1e-3 --threads 2 --init "$CACHE/rect_v5.pt" \
      --train "$1,$CACHE/train3/rect_*.ods" --val "$CACHE/val/rect_*.ods" \
      --out "$CACHE/rect_v6.onnx" --checkpoint "$CACHE/rect_v6.pt"
  $PY "$HERE/train.py" --net rect --arch rect_long --raw-keep 0.0 --hard-repeat 2 --epochs 3 \
      --lr 5e-4 --threads 2 --init "$CACHE/rect_v6.pt" \
      --train "$1,$CACHE/train3/rect_*.ods,$CACHE/train4/rect_*.ods" --val "$CACHE/val/rect_*.ods" \
      --out "$CACHE/rect_v7.onnx" --checkpoint "$CACHE/rect_v7.pt"
}
for net in square square16; do train $net > "$CACHE/logs/train_$net.log" 2>&1 & done
train_rect > "$CACHE/logs/train_rect.log" 2>&1 &
wait

"$HERE/install.sh" "$CACHE/square_v3.onnx" "$CACHE/rect_v7.onnx" "$CACHE/square16_v4.onnx"
# Last, the three learn to read a registered quadrilateral that lies off.
"$HERE/tune_offset.sh" "$BUILD" "$CACHE"

"$BUILD/tools/decoder_data/decoder_eval" --square models/dm_decoder_square_microunet.onnx \
    --rect models/dm_decoder_rect_microunet.onnx \
    --square16 models/dm_aligned_decoder_square_microunet16_ml.onnx \
    --knet-square models/dm_decoder_square_microunet.knet \
    --knet-rect models/dm_decoder_rect_microunet.knet --seed 3501 --scenes 300

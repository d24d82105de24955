#!/bin/sh
# Teaches the three decoders in models/ to read a symbol whose registered
# quadrilateral lies off, and writes the tuned networks back into models/.
#
#   tools/train_decoders/tune_offset.sh [BUILD_DIR] [CACHE_DIR]
#
# The localizer's quadrilateral on hard scenes is often a third to a half of a
# module off at a corner; the first training's road draws corner errors of at
# most 0.15 module (sigma). Behind a front that errs up to 0.3 module
# (decoder_eval --exact --corner-jitter 0.3 --shift-jitter 0.3) the first
# networks read a quarter fewer hard scenes than behind an exact one (square
# 158 instead of 215 of 300, rectangle 122 instead of 170). Here the road's corner
# and shift errors grow (decoder_data --corner-jitter, --shift-jitter, in
# modules), and three fine-tunes, each at a lower rate, start from the networks
# in models/:
#   o1: sets a (jitter 0.4, and the first training's own set) and b (0.25,
#       and hard scenes on the first road), 8 epochs at 1e-3;
#   o2: sets a, b and c (0.4, and hard scenes on the first road), 6 epochs
#       at 5e-4;
#   o3: sets a, c and d (corner 0.6, shift 0.4), 4 epochs at 3e-4.
# make_models.sh runs it last. Seeds (network i = 1 square, 2 rect, 3 square16):
# set a 170i, 171i and make_models.sh's first set 150i (read from its folder);
# set b 172i, 173i and 151i (the seeds of make_models.sh's second set, drawn
# hard); set c 174i-176i; set d 177i, 178i; validation 270i (hard, jitter 0.4)
# with make_models.sh's 250i; training 8i, 9i, 10i. None of them draws the
# evaluation's scenes (3501.., 424242, 88001x, 88002x).
set -eu
BUILD=${1:-build}
CACHE=${2:-$BUILD/train_cache/decoders}
PY=/usr/bin/python3
HERE=$(dirname "$0")
DATA="$BUILD/tools/decoder_data/decoder_data"
mkdir -p "$CACHE/train" "$CACHE/offset_a" "$CACHE/offset_b" "$CACHE/offset_c" "$CACHE/offset_d" "$CACHE/val" "$CACHE/logs"

shards() {  # net i
  net=$1 i=$2
  j4="--corner-jitter 0.4 --shift-jitter 0.4"
  [ -e "$CACHE/val/${net}_270${i}_0.ods" ] || "$DATA" --net $net --out "$CACHE/val" --seed 270$i \
      --scenes 300 --per-scene 2 --threads 1 --shard-scenes 300 --difficulty hard $j4
  [ -e "$CACHE/val/${net}_250${i}_0.ods" ] || "$DATA" --net $net --out "$CACHE/val" --seed 250$i \
      --scenes 500 --per-scene 2 --threads 1 --shard-scenes 500
  set -- "$DATA" --net $net --per-scene 5 --threads 2
  "$@" --out "$CACHE/offset_a" --seed 170$i --scenes 6000 $j4
  "$@" --out "$CACHE/offset_a" --seed 171$i --scenes 4000 --difficulty hard $j4
  # make_models.sh's first set, in its folder, made here only when it is not there
  [ -e "$CACHE/train/${net}_150${i}_0.ods" ] || "$@" --out "$CACHE/train" --seed 150$i --scenes 6000
  "$@" --out "$CACHE/offset_b" --seed 172$i --scenes 6000 --corner-jitter 0.25 --shift-jitter 0.25
  "$@" --out "$CACHE/offset_b" --seed 173$i --scenes 4000 --difficulty hard --corner-jitter 0.25 --shift-jitter 0.25
  "$@" --out "$CACHE/offset_b" --seed 151$i --scenes 3000 --difficulty hard
  "$@" --out "$CACHE/offset_c" --seed 174$i --scenes 6000 $j4
  "$@" --out "$CACHE/offset_c" --seed 175$i --scenes 4000 --difficulty hard $j4
  "$@" --out "$CACHE/offset_c" --seed 176$i --scenes 3000 --difficulty hard
  "$@" --out "$CACHE/offset_d" --seed 177$i --scenes 4000 --difficulty hard --corner-jitter 0.6 --shift-jitter 0.4
  "$@" --out "$CACHE/offset_d" --seed 178$i --scenes 6000 --corner-jitter 0.6 --shift-jitter 0.4
}

tune() {  # net i threads init [train.py args of the first stage]
  net=$1 i=$2 threads=$3 init=$4
  shift 4
  a="$CACHE/offset_a/${net}_*.ods,$CACHE/train/${net}_150${i}_*.ods"
  b="$CACHE/offset_b/${net}_*.ods" c="$CACHE/offset_c/${net}_*.ods" d="$CACHE/offset_d/${net}_*.ods"
  run() {  # stage seed epochs lr shards [train.py args]
    stage=$1 seed=$2 epochs=$3 lr=$4 train=$5
    shift 5
    $PY "$HERE/train.py" --net $net --epochs $epochs --lr $lr --threads $threads --seed $seed \
        --train "$train" --val "$CACHE/val/${net}_270${i}_0.ods,$CACHE/val/${net}_250${i}_*.ods" \
        --out "$CACHE/${net}_$stage.onnx" --checkpoint "$CACHE/${net}_$stage.pt" "$@"
  }
  run o1 8$i 8 1e-3 "$a,$b" --init "$init" "$@"
  run o2 9$i 6 5e-4 "$a,$b,$c" --init "$CACHE/${net}_o1.pt"
  run o3 10$i 4 3e-4 "$a,$c,$d" --init "$CACHE/${net}_o2.pt"
}

for n in "square 1" "rect 2" "square16 3"; do
  shards $n > "$CACHE/logs/offset_shards_${n% *}.log" 2>&1 &
done
wait
export OMP_WAIT_POLICY=PASSIVE
tune square 1 2 models/dm_decoder_square_microunet.onnx > "$CACHE/logs/offset_square.log" 2>&1 &
tune square16 3 2 models/dm_aligned_decoder_square_microunet16_ml.onnx > "$CACHE/logs/offset_square16.log" 2>&1 &
# The shipped rectangle network's logits were divided by 4 (temper.py); the
# fine-tune starts from the undivided ones.
(export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread
 tune rect 2 3 models/dm_decoder_rect_microunet.onnx --init-scale 4 > "$CACHE/logs/offset_rect.log" 2>&1) &
wait

"$HERE/install.sh" "$CACHE/square_o3.onnx" "$CACHE/rect_o3.onnx" "$CACHE/square16_o3.onnx"

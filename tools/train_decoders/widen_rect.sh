#!/bin/sh
# Widens the shipped rectangle decoder without changing its output (nets.widen:
# the added channels start with zero weight into every later layer), trains the
# wide network on hard-weighted shards and checks it behind a perfect front:
#
#   tools/train_decoders/widen_rect.sh [BUILD_DIR] [CACHE_DIR] [RUN] [TRAIN_ARGS...]
#
# RUN names a recipe below: w1 (rect_long44 on the first pool; w3 the same
# with another seed), l1 (w1 trained on, on the whole pool) and l2
# (rect_long_w40, widened from the shipped network, on the whole pool).
# Shards: finetune_rect.sh's 1542 (hard) and 1552 (mixed); hard sets 1562,
# 1572, 1592, 1602, 1612, 1622, 1632, 1642 and mixed sets 1582 and 1652;
# validation 2542 (hard); training seeds 71.. (one per run). All apart from
# make_models.sh's sets, the evaluation seed 3501 (+1000 per difficulty) and
# the held-out scene sets 88001x and 88002x.
# The result is NOT copied into models/: ship it only after decoder_eval --exact,
# the KNET twin (within 1e-4 of ONNX Runtime) and core_eval on the held-out sets.
set -eu
BUILD=${1:-build}
CACHE=${2:-$BUILD/train_cache/decoders}
RUN=${3:-w1}
[ $# -ge 3 ] && shift 3 || shift $#
PY=/usr/bin/python3
HERE=$(dirname "$0")
DATA="$BUILD/tools/decoder_data/decoder_data"

shards() {  # folder seed [decoder_data args]: one 6000-scene set unless it is there
  dir=$1 seed=$2
  shift 2
  mkdir -p "$CACHE/$dir"
  [ -e "$CACHE/$dir/rect_${seed}_5.ods" ] || \
    "$DATA" --net rect --out "$CACHE/$dir" --seed "$seed" --scenes 6000 --per-scene 5 --threads 3 "$@"
}
mkdir -p "$CACHE/train5" "$CACHE/val"
[ -e "$CACHE/train5/rect_1542_3.ods" ] || \
  "$DATA" --net rect --out "$CACHE/train5" --seed 1542 --scenes 4000 --per-scene 5 --threads 3 --difficulty hard
[ -e "$CACHE/train5/rect_1552_1.ods" ] || \
  "$DATA" --net rect --out "$CACHE/train5" --seed 1552 --scenes 2000 --per-scene 5 --threads 3
[ -e "$CACHE/val/rect_2542_0.ods" ] || \
  "$DATA" --net rect --out "$CACHE/val" --seed 2542 --scenes 300 --per-scene 2 --threads 3 --difficulty hard --shard-scenes 300
shards train6 1562 --difficulty hard
shards train6 1572 --difficulty hard
shards train6 1582
FIRST="$CACHE/train5/rect_*.ods,$CACHE/train6/rect_*.ods"
SHIPPED="--init models/dm_decoder_rect_microunet.onnx --init-arch rect_long --init-scale 4"
case $RUN in
  w1) set -- --arch rect_long44 --hard-repeat 2 --epochs 6 --seed 71 $SHIPPED --train "$FIRST" "$@" ;;
  w3) set -- --arch rect_long44 --hard-repeat 2 --epochs 6 --seed 75 $SHIPPED --train "$FIRST" "$@" ;;
  l1|l2)
    for s in 1592 1602 1612; do shards train7 $s --difficulty hard; done
    for s in 1622 1632 1642; do shards train8 $s --difficulty hard; done
    shards train8 1652
    ALL="$FIRST,$CACHE/train7/rect_*.ods,$CACHE/train8/rect_*.ods"
    if [ "$RUN" = l1 ]; then
      set -- --arch rect_long44 --hard-repeat 1 --epochs 9 --seed 73 --init "$CACHE/rect_w1.pt" --train "$ALL" "$@"
    else
      set -- --arch rect_long_w40 --hard-repeat 1 --epochs 13 --seed 74 $SHIPPED --train "$ALL" "$@"
    fi ;;
  *) echo "unknown run $RUN" >&2; exit 2 ;;
esac

export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/openblas-pthread OMP_WAIT_POLICY=PASSIVE
$PY "$HERE/train.py" --net rect --raw-keep 0.0 --threads 3 --contrast-aug 0.1 --lr 1e-3 "$@" \
    --val "$CACHE/val/rect_*.ods" --out "$CACHE/rect_$RUN.onnx" --checkpoint "$CACHE/rect_$RUN.pt"
$PY "$HERE/temper.py" --in "$CACHE/rect_$RUN.onnx" --out "$CACHE/rect_${RUN}_t.onnx" --divide 4
"$BUILD/tools/decoder_data/decoder_eval" --square models/dm_decoder_square_microunet.onnx \
    --rect "$CACHE/rect_${RUN}_t.onnx" --square16 models/dm_aligned_decoder_square_microunet16_ml.onnx \
    --only rect --exact --seed 3501 --scenes 300 --threads 3

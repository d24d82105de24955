#!/bin/sh
# Remakes the three shipped front networks from nothing, as make_models.sh
# remakes the decoders: shards cut from seeded scenes by the scanner's own code
# (front_data), the training stages the shipped networks went through, the
# channel-0 calibration of the fields, and a held-out check of each result.
# The shards, checkpoints and exports stay in the cache folder; only the last
# step copies the three files into models/.
#
#   tools/train_front/make_front.sh [BUILD_DIR] [CACHE_DIR]
#
# BUILD_DIR (default build) must hold the front_data tool
# (cmake --build BUILD_DIR --target front_data); CACHE_DIR defaults to
# BUILD_DIR/train_cache/front. About 40 GB of shards and 7 hours on 3 threads.
# ORVEL_TRAIN_THREADS sets the training threads (default 3 here; see common.py).
#
# Seeds: detector shards 1001-1007 and 1011, rect field shards 2001-2007, square field
# shards 3001-3002, training runs 16-72 (see tools/models.md); held-out
# evaluation 900001.. and tests/data/shipped_models/truth.csv: no two sets share
# a scene. Training stops on a time budget, so a remade network is close to the
# shipped one, not bit-identical.
set -eu
export ORVEL_TRAIN_THREADS=${ORVEL_TRAIN_THREADS:-3}
HERE=$(dirname "$0")
BUILD=${1:-build}
DATA="$BUILD/tools/front_data/front_data"
CACHE=${2:-$BUILD/train_cache/front}
EXPORT="$CACHE/export"
mkdir -p "$CACHE" "$EXPORT" "$CACHE/logs" models

py() {  # script in this folder, its arguments
  script=$1
  shift
  /usr/bin/python3 "$HERE/$script" "$@"
}

# --- Shards -----------------------------------------------------------------
# Fields: mixed difficulty (1-4, v with a share of bare-metal crops), medium (m)
# and hard (h) rect crops; mixed square crops.
"$DATA" field --symbol rect --out "$CACHE" --name rect1 --count 3000 --seed 2001
"$DATA" field --symbol rect --out "$CACHE" --name rect2 --count 3000 --seed 2002
"$DATA" field --symbol rect --out "$CACHE" --name rect3 --count 3000 --seed 2003
"$DATA" field --symbol rect --out "$CACHE" --name rect4 --count 3000 --seed 2004
"$DATA" field --symbol rect --out "$CACHE" --name rectv --count 3000 --seed 2005 --bare 0.15
"$DATA" field --symbol rect --out "$CACHE" --name rectm --count 3000 --seed 2006 --difficulty medium
"$DATA" field --symbol rect --out "$CACHE" --name recth --count 3000 --seed 2007 --difficulty hard
"$DATA" field --symbol square --out "$CACHE" --name square1 --count 3000 --seed 3001
"$DATA" field --symbol square --out "$CACHE" --name squarev --count 3000 --seed 3002 --bare 0.15
# Detector: mixed frames (det1, det2), medium (m1) and hard (h1-h4).
"$DATA" detector --out "$CACHE" --name det1 --count 6000 --seed 1001
"$DATA" detector --out "$CACHE" --name det2 --count 6000 --seed 1002
"$DATA" detector --out "$CACHE" --name h1 --count 6000 --seed 1003 --difficulty hard
"$DATA" detector --out "$CACHE" --name h2 --count 6000 --seed 1004 --difficulty hard
"$DATA" detector --out "$CACHE" --name m1 --count 6000 --seed 1005 --difficulty medium
"$DATA" detector --out "$CACHE" --name h3 --count 6000 --seed 1006 --difficulty hard
"$DATA" detector --out "$CACHE" --name h4 --count 6000 --seed 1007 --difficulty hard
"$DATA" detector --out "$CACHE" --name w1 --count 6000 --seed 1011 --widened 1

RECT=fld_rect1,fld_rect2,fld_rect3,fld_rect4,fld_rectv,fld_rectm,fld_recth
DET=det_h1,det_h2,det_h3,det_h4,det_m1,det_det1,det_det2
DET_WEIGHTS=0.15,0.1,0.15,0.15,0.15,0.15,0.15

fields() {
  # The narrow joint field (both symbols): the shipped square field.
  py train_fields.py --cache "$CACHE" --rect "$RECT" --square fld_square1,fld_squarev \
      --width 8,24,32 --minutes 60 --lr 3e-3 --bare-weight 3 --seed 16 \
      --ckpt "$CACHE/fields_narrow.pt" --out "$EXPORT/fields_narrow"
  # The wider rect field, started from the narrow one and trained on rect crops.
  py train_fields.py --cache "$CACHE" \
      --rect fld_rectv,fld_rectm,fld_recth,fld_rectm,fld_recth,fld_rect4,fld_rect1,fld_rect2,fld_rect3 \
      --square fld_squarev --symbols rect --width 12,32,48 --init "$CACHE/fields_narrow.pt" \
      --minutes 60 --lr 1e-3 --bare-weight 3 --seed 31 \
      --ckpt "$CACHE/fields_rect.pt" --out "$EXPORT/fields_rect"
}

detector() {
  # The narrow detector on mixed frames.
  py train_detector.py --cache "$CACHE" --data det_det1,det_det2 --width 8,16,32,64 \
      --low-contrast 0 --undersize 0 --square-angle 1 --minutes 30 --lr 3e-3 --seed 16 \
      --ckpt "$CACHE/det_base.pt" --out "$EXPORT/det_base"
  # Tuned for hard scenes: two runs from it, averaged, batch-norm re-measured.
  for s in 21 22; do
    py train_detector.py --cache "$CACHE" --data det_h1,det_h2,det_m1,det_det1,det_det2 \
        --weights 0.25,0.15,0.2,0.2,0.2 --width 8,16,32,64 --low-contrast 0.2 --undersize 0 \
        --square-angle 1 --init "$CACHE/det_base.pt" --minutes 30 --lr 1e-3 --seed $s \
        --ckpt "$CACHE/det_hard_$s.pt" --out "$EXPORT/det_hard_$s"
  done
  py train_detector.py --cache "$CACHE" --data det_h1,det_h2,det_m1,det_det1,det_det2 \
      --weights 0.25,0.15,0.2,0.2,0.2 --width 8,16,32,64 --undersize 0 --square-angle 1 \
      --init "$CACHE/det_hard_21.pt,$CACHE/det_hard_22.pt" --minutes 0 --seed 23 --bn-batches 400 \
      --ckpt "$CACHE/det_hard.pt" --out "$EXPORT/det_hard"
  # Widened to 12/24/48/96 channels (the narrow network copied in).
  py train_detector.py --cache "$CACHE" --data det_h1,det_h2,det_m1,det_det1,det_det2 \
      --weights 0.25,0.15,0.2,0.2,0.2 --low-contrast 0.2 --width 12,24,48,96 --undersize 0 \
      --square-angle 1 --init "$CACHE/det_hard.pt" --minutes 38 --lr 1e-3 --seed 41 \
      --ckpt "$CACHE/det_wide.pt" --out "$EXPORT/det_wide"
  # Against short square boxes and turned square crops, on all seven shards,
  # then batch-norm statistics over 400 batches (the script's defaults).
  py train_detector.py --cache "$CACHE" --data "$DET" --weights "$DET_WEIGHTS" \
      --init "$CACHE/det_wide.pt" --minutes 58 --lr 6e-4 --seed 51 \
      --ckpt "$CACHE/det_square.pt" --out "$EXPORT/det_square"
  py train_detector.py --cache "$CACHE" --data "$DET" --weights "$DET_WEIGHTS" \
      --init "$CACHE/det_square.pt" --minutes 0 --seed 53 --bn-batches 400 \
      --ckpt "$CACHE/det_final.pt" --out "$EXPORT/det_final"
  # A second detector from that export: batch norms that learn again, the
  # widened shard in the mix and the box's error along the rect's long axis.
  py train_detector.py --cache "$CACHE" --data det_h1,det_h3,det_h4,det_m1,det_det1,det_w1 \
      --weights 0.2,0.2,0.15,0.15,0.15,0.15 --init-onnx "$EXPORT/det_final/dm_aligned_detector_df3_a2.onnx" \
      --unfold-bn 200 --minutes 60 --lr 2e-4 --seed 72 --rect-axis 2 --bn-batches 400 \
      --ckpt "$CACHE/det_axis.pt" --out "$EXPORT/det_axis"
  # The shipped detector: both, the second one looking at the mirrored picture.
  py ensemble_detector.py --member "$EXPORT/det_final/dm_aligned_detector_df3_a2.onnx" \
      --member "$EXPORT/det_axis/dm_aligned_detector_df3_a2.onnx:h" --out "$EXPORT/det_joined"
}

fields > "$CACHE/logs/fields.log" 2>&1 &
detector > "$CACHE/logs/detector.log" 2>&1 &
wait

# Channel 0 set to the pipeline's peak threshold (0.3): the values were chosen
# with core_eval on the choosing sets (see README.md); a retrained field, or
# decoders that read a different registration, need them chosen again.
py calibrate_fields.py --in "$EXPORT/fields_narrow/dm_aligned_constellation_x1nbq2_square.onnx" \
    --out models/dm_aligned_constellation_x1nbq2_square.onnx --as 0.25
py calibrate_fields.py --in "$EXPORT/fields_rect/dm_aligned_constellation_x1nbq2_rect.onnx" \
    --out models/dm_aligned_constellation_x1nbq2_rect.onnx --as 0.6
cp "$EXPORT/det_joined/dm_aligned_detector_df3_a2.onnx" models/dm_aligned_detector_df3_a2.onnx

"$DATA" eval-detector --model models/dm_aligned_detector_df3_a2.onnx --count 300 --seed 900001
for symbol in rect square; do
  "$DATA" eval-field --model models/dm_aligned_constellation_x1nbq2_$symbol.onnx --symbol $symbol \
      --count 100 --seed 900002 --difficulty medium
done
echo "Now update src/models/shipped_digests.h and run core_eval on the held-out sets."

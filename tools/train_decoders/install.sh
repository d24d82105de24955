#!/bin/sh
# Puts three trained decoder networks into models/ as the scanner loads them:
# the rectangle network's logits divided by 4, KNET twins of the square and
# rectangle networks. Run from the repository's top folder.
#
#   tools/train_decoders/install.sh SQUARE.onnx RECT.onnx SQUARE16.onnx
set -eu
[ $# -eq 3 ] || { echo "usage: install.sh SQUARE.onnx RECT.onnx SQUARE16.onnx" >&2; exit 2; }
PY=/usr/bin/python3
HERE=$(dirname "$0")
cp "$1" models/dm_decoder_square_microunet.onnx
# Its logits reach a few hundred; a quarter keeps the KNET twin within 1e-4 of ONNX Runtime.
$PY "$HERE/temper.py" --in "$2" --out models/dm_decoder_rect_microunet.onnx --divide 4
cp "$3" models/dm_aligned_decoder_square_microunet16_ml.onnx
$PY tools/knet/onnx_to_knet.py models/dm_decoder_square_microunet.onnx models/dm_decoder_square_microunet.knet
$PY tools/knet/onnx_to_knet.py models/dm_decoder_rect_microunet.onnx models/dm_decoder_rect_microunet.knet

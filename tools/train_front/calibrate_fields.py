#!/usr/bin/python3
"""Sets the operating point of an exported constellation field's ink channel.

The pipeline takes channel-0 peaks above a fixed probability (0.3, the
registration's peak threshold). A field trained with plain BCE leaves a few weak
peaks in the quiet zone around the symbol, and line registration, which starts
from the bounding rectangle of all peaks, loses a whole side to one of them. This
lowers channel 0's logits by a constant so that a module the network rates at
probability `--as` lands on the pipeline's threshold: weak strays fall below it
while real modules stay far above. Channels 1 and 2 are left alone.

The input must be the file train_fields.py exported (calibrating twice shifts
twice). The shift goes into the bias of the head convolution, so the file keeps
its graph, names and shapes.

    /usr/bin/python3 tools/train_front/calibrate_fields.py --in raw_rect.onnx \\
        --out models/dm_aligned_constellation_x1nbq2_rect.onnx --as 0.6
"""
import argparse
import math

import onnx
from onnx import numpy_helper


def logit(p):
    return math.log(p / (1.0 - p))


def shift_ink_channel(model, delta):
    """Subtracts delta from every head-bias entry that the final DepthToSpace
    routes into output channel 0."""
    last = model.graph.node[-1]
    if last.op_type != "DepthToSpace":
        raise SystemExit("expected the field's final DepthToSpace, found " + last.op_type)
    attrs = {a.name: a for a in last.attribute}
    block = attrs["blocksize"].i
    mode = attrs["mode"].s.decode() if "mode" in attrs else "DCR"
    head = next(n for n in model.graph.node if last.input[0] in n.output)
    if head.op_type != "Conv" or len(head.input) < 3:
        raise SystemExit("the field's head is not a convolution with a bias")
    init = next(i for i in model.graph.initializer if i.name == head.input[2])
    bias = numpy_helper.to_array(init).copy()
    per_block = block * block
    channels = bias.shape[0] // per_block
    # CRD keeps each output channel's block together; DCR interleaves them.
    ink = [i for i in range(bias.shape[0]) if (i // per_block if mode == "CRD" else i % channels) == 0]
    bias[ink] -= delta
    init.CopyFrom(numpy_helper.from_array(bias, init.name))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--in", dest="src", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--as", dest="as_prob", type=float, required=True,
                    help="network probability that should sit on the pipeline's peak threshold")
    ap.add_argument("--peak-thr", type=float, default=0.3, help="the pipeline's channel-0 peak threshold")
    args = ap.parse_args()
    for p in (args.as_prob, args.peak_thr):
        if not 0.0 < p < 1.0:
            raise SystemExit("probabilities must lie strictly between 0 and 1")
    model = onnx.load(args.src)
    delta = logit(args.as_prob) - logit(args.peak_thr)
    shift_ink_channel(model, delta)
    onnx.checker.check_model(model, full_check=True)
    onnx.save(model, args.out)
    print("%s: channel 0 lowered by %.4f (probability %.2f -> %.2f)" % (args.out, delta, args.as_prob, args.peak_thr))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Divides a decoder network's output logits by a constant.

The long-context rectangle network ends training with logits of a few hundred.
Their sign (the module's bit) and their order (which modules the soft decoder
erases first) are all the reader uses, but float32 keeps only about seven
significant digits there, so the KNET twin and ONNX Runtime, which add in
different orders, drift apart by more than 1e-4. Scaling the last convolution's
weights and bias brings the outputs back to a range where the two agree, without
changing a single read.

    /usr/bin/python3 tools/train_decoders/temper.py --in raw.onnx --out m.onnx --divide 4
"""
import argparse

import onnx
from onnx import numpy_helper


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--in", dest="src", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--divide", type=float, required=True)
    args = p.parse_args()
    if not args.divide > 0:
        raise SystemExit("--divide must be positive")
    m = onnx.load(args.src)
    last = m.graph.node[-1]
    conv = last if last.op_type == "Conv" else next(n for n in m.graph.node if last.input[0] in n.output)
    if conv.op_type != "Conv":
        raise SystemExit("the network does not end in a convolution (found %s)" % conv.op_type)
    for init in m.graph.initializer:
        if init.name in conv.input[1:]:
            scaled = (numpy_helper.to_array(init) / args.divide).astype("float32")
            init.CopyFrom(numpy_helper.from_array(scaled, init.name))
    onnx.checker.check_model(m, full_check=True)
    onnx.save(m, args.out)


if __name__ == "__main__":
    main()

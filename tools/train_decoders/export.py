#!/usr/bin/python3
"""ONNX export of a decoder network (and its KNET twin for the micro U-Nets).

    /usr/bin/python3 tools/train_decoders/export.py --net square [--arch medium] --state s.pt --out m.onnx [--knet m.knet]
"""
import argparse
import io
import os
import sys

import onnx
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import nets  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "knet"))
import onnx_to_knet  # noqa: E402

OPSET = 11  # Squeeze takes its axes as an attribute: the graph holds only the four ops
IR_VERSION = 8


def export(model, net, out_path, knet_path=None):
    """Writes the ONNX file: input "input" [1,1,H,W], output "output" [1,h,w], fixed shapes."""
    in_h, in_w, out_h, out_w = nets.SHAPES[net]
    model = model.eval()
    buf = io.BytesIO()
    with torch.no_grad():
        torch.onnx.export(model, torch.zeros(1, 1, in_h, in_w), buf, input_names=["input"],
                          output_names=["output"], opset_version=OPSET, do_constant_folding=True)
    m = onnx.load_from_string(buf.getvalue())
    m.ir_version = IR_VERSION
    m.producer_name = "orvel train_decoders"
    m.producer_version = ""
    m.doc_string = ""
    onnx.checker.check_model(m, full_check=True)
    ops = sorted({n.op_type for n in m.graph.node})
    dims_in = [d.dim_value for d in m.graph.input[0].type.tensor_type.shape.dim]
    dims_out = [d.dim_value for d in m.graph.output[0].type.tensor_type.shape.dim]
    assert dims_in == [1, 1, in_h, in_w], dims_in
    assert dims_out == [1, out_h, out_w], dims_out
    if net in ("square", "rect"):
        assert set(ops) <= {"Conv", "Relu", "Concat", "Squeeze"}, ops
    data = m.SerializeToString()
    with open(out_path, "wb") as f:
        f.write(data)
    if knet_path:
        with open(knet_path, "wb") as f:
            f.write(onnx_to_knet.convert(m))
    return ops


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--net", required=True, choices=sorted(nets.SHAPES))
    p.add_argument("--state", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--knet", default="")
    p.add_argument("--arch", default="small", choices=nets.ARCHS)
    args = p.parse_args(argv)
    model = nets.make(args.net, args.arch)
    model.load_state_dict(torch.load(args.state))
    print(export(model, args.net, args.out, args.knet or None))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""Converts an ONNX network made of Conv, Relu, Concat and Squeeze into a KNET container.

    /usr/bin/python3 tools/knet/onnx_to_knet.py model.onnx model.knet

Container: "KNET", header length (uint32, little-endian), JSON header, then the
float32 little-endian weights the header's tensors point into. Needs Debian's
python3-onnx and python3-numpy.
"""
import argparse
import json
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper

MAGIC = b"KNET"


class ConversionError(Exception):
    pass


def _attrs(node):
    return {a.name: onnx.helper.get_attribute_value(a) for a in node.attribute}


def _static_dims(value_info):
    """The fixed dims of a graph input or output, or None when any is symbolic."""
    dims = []
    for d in value_info.type.tensor_type.shape.dim:
        if not d.HasField("dim_value"):
            return None
        dims.append(int(d.dim_value))
    return dims


def _to_ints(v, what, n):
    v = [int(x) for x in v]
    if len(v) != n:
        raise ConversionError(f"{what} needs {n} values, got {v}")
    return v


def _conv(node, attrs, consts):
    if attrs.get("auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET"):
        raise ConversionError(f"Conv {node.name}: auto_pad is not supported, export explicit pads")
    if node.input[1] not in consts:
        raise ConversionError(f"Conv {node.name}: weights must be a constant")
    w = consts[node.input[1]]
    if w.ndim != 4:
        raise ConversionError(f"Conv {node.name}: only 2-d convolutions are supported")
    out = {
        "op": "Conv",
        "inputs": [n for n in node.input if n],
        "outputs": list(node.output[:1]),
        "kernel_shape": _to_ints(attrs.get("kernel_shape", w.shape[2:]), "kernel_shape", 2),
        "strides": _to_ints(attrs.get("strides", [1, 1]), "strides", 2),
        "dilations": _to_ints(attrs.get("dilations", [1, 1]), "dilations", 2),
        "pads": _to_ints(attrs.get("pads", [0, 0, 0, 0]), "pads", 4),
        "group": int(attrs.get("group", 1)),
    }
    for name in out["inputs"][1:]:
        if name not in consts:
            raise ConversionError(f"Conv {node.name}: {name} must be a constant")
    return out


def convert(model):
    """Returns the container bytes for an ONNX ModelProto."""
    graph = model.graph
    consts = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    nodes = []
    weights = []  # names of constants the nodes read, in first-use order
    for node in graph.node:
        attrs = _attrs(node)
        op = node.op_type
        if op == "Constant":
            consts[node.output[0]] = numpy_helper.to_array(attrs["value"])
            continue
        if op == "Conv":
            entry = _conv(node, attrs, consts)
            weights += [n for n in entry["inputs"][1:] if n not in weights]
        elif op == "Relu":
            entry = {"op": "Relu", "inputs": [node.input[0]], "outputs": list(node.output[:1])}
        elif op == "Concat":
            axis = int(attrs.get("axis", 1))
            if axis < 0:
                axis += 4  # the engine joins channels of 4-d tensors only
            if axis != 1:
                raise ConversionError(f"Concat {node.name}: only channel concatenation is supported")
            entry = {"op": "Concat", "inputs": list(node.input), "outputs": list(node.output[:1]),
                     "axis": axis}
        elif op == "Squeeze":
            if "axes" in attrs:  # before opset 13
                axes = [int(a) for a in attrs["axes"]]
            elif len(node.input) > 1 and node.input[1]:
                if node.input[1] not in consts:
                    raise ConversionError(f"Squeeze {node.name}: axes must be a constant")
                axes = [int(a) for a in consts[node.input[1]].reshape(-1)]
            else:
                axes = []
            entry = {"op": "Squeeze", "inputs": [node.input[0]], "outputs": list(node.output[:1]),
                     "axes": axes}
        else:
            raise ConversionError(f"unsupported op {op} ({node.name})")
        nodes.append(entry)

    initializer_names = {t.name for t in graph.initializer}
    inputs = [i for i in graph.input if i.name not in initializer_names]
    if not inputs or not graph.output:
        raise ConversionError("the graph needs an input and an output")

    tensors = []
    blob = bytearray()
    for name in weights:
        a = np.ascontiguousarray(consts[name], dtype="<f4")
        tensors.append({"name": name, "dims": [int(d) for d in a.shape], "off": len(blob),
                        "len": int(a.size)})
        blob += a.tobytes()

    header = {"inputs": [inputs[0].name], "outputs": [graph.output[0].name],
              "tensors": tensors, "nodes": nodes}
    in_dims = _static_dims(inputs[0])
    out_dims = _static_dims(graph.output[0])
    if in_dims is not None:
        header["input_dims"] = in_dims
    if out_dims is not None:
        header["output_dims"] = out_dims
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    return MAGIC + struct.pack("<I", len(text)) + text + bytes(blob)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("onnx_path")
    parser.add_argument("knet_path")
    args = parser.parse_args(argv)
    try:
        data = convert(onnx.load(args.onnx_path))
    except ConversionError as e:
        print(f"onnx_to_knet: {e}", file=sys.stderr)
        return 1
    with open(args.knet_path, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""Writes the KNET test networks (ONNX and KNET forms) into tests/data/knet/.

    /usr/bin/python3 tools/knet/make_test_networks.py [out_dir]

knet_small: a few thousand weights through every convolution path (small 3 x 3
with stride and dilation, depthwise with asymmetric pads, pointwise, 1 x 1 with
stride, 5 x 5 direct), a Relu that cannot be fused, Concat and Squeeze.
knet_micro_unet: decoder-sized, input 1 x 1 x 112 x 112, output 1 x 14 x 14,
about 100k weights; the benchmark runs it. Weights are seeded random numbers,
so the outputs mean nothing; the files are committed.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import onnx_to_knet  # noqa: E402


class Builder:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes = []
        self.inits = []
        self.count = 0

    def conv(self, x, cin, cout, k=3, stride=1, pads=None, dilation=1, group=1, relu=True, bias=True):
        self.count += 1
        name = f"conv{self.count}"
        fan_in = cin // group * k * k
        w = self.rng.normal(0.0, np.sqrt(2.0 / fan_in), (cout, cin // group, k, k)).astype(np.float32)
        self.inits.append(numpy_helper.from_array(w, f"{name}.weight"))
        inputs = [x, f"{name}.weight"]
        if bias:
            b = self.rng.normal(0.0, 0.05, cout).astype(np.float32)
            self.inits.append(numpy_helper.from_array(b, f"{name}.bias"))
            inputs.append(f"{name}.bias")
        if pads is None:
            pads = [dilation * (k // 2)] * 4
        self.nodes.append(helper.make_node(
            "Conv", inputs, [name], name=name, kernel_shape=[k, k], strides=[stride, stride],
            dilations=[dilation, dilation], pads=pads, group=group))
        if not relu:
            return name
        self.nodes.append(helper.make_node("Relu", [name], [f"{name}.relu"], name=f"{name}_relu"))
        return f"{name}.relu"

    def relu(self, x, out):
        self.nodes.append(helper.make_node("Relu", [x], [out], name=out))
        return out

    def concat(self, xs, out):
        self.nodes.append(helper.make_node("Concat", xs, [out], name=out, axis=1))
        return out

    def squeeze(self, x, out, axes):
        self.inits.append(numpy_helper.from_array(np.array(axes, dtype=np.int64), f"{out}.axes"))
        self.nodes.append(helper.make_node("Squeeze", [x, f"{out}.axes"], [out], name=out))
        return out

    def model(self, name, in_shape, out_shape, out):
        graph = helper.make_graph(
            self.nodes, name,
            [helper.make_tensor_value_info("input", TensorProto.FLOAT, in_shape)],
            [helper.make_tensor_value_info(out, TensorProto.FLOAT, out_shape)],
            initializer=self.inits)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
        m.ir_version = 8
        onnx.checker.check_model(m)
        onnx.shape_inference.infer_shapes(m, check_type=True, strict_mode=True)
        return m


def small():
    b = Builder(7)
    a = b.conv("input", 1, 6)                                  # 24 x 24, 6 channels
    s = b.conv(a, 6, 8, stride=2, relu=False)                  # 12 x 12, also read by Concat
    r = b.relu(s, "s.relu")
    d = b.conv(r, 8, 8, group=8, pads=[1, 0, 2, 3])            # depthwise, 13 x 13
    d = b.conv(d, 8, 8, k=2, pads=[0, 0, 0, 0])                # back to 12 x 12 (direct)
    e = b.conv(r, 8, 5, dilation=2, bias=False)                # dilated, 12 x 12
    g = b.conv(r, 8, 4, group=2)                               # grouped, 12 x 12
    c = b.concat([s, d, e, g], "cat")                          # 25 channels
    p = b.conv(c, 25, 9, k=1, pads=[0, 0, 0, 0])               # pointwise
    q = b.conv(p, 9, 4, k=1, stride=2, pads=[0, 0, 0, 0])      # 1 x 1 stride 2, 6 x 6
    o = b.conv(q, 4, 1, k=5, pads=[2, 2, 2, 2], relu=False)
    out = b.squeeze(o, "logits", [1])
    return b.model("knet_small", [1, 1, 24, 24], [1, 6, 6], out)


def micro_unet():
    b = Builder(11)
    x = b.conv("input", 1, 8)                                  # 112
    x = b.conv(x, 8, 16, stride=2)                             # 56
    x = b.conv(x, 16, 16)
    x = b.conv(x, 16, 32, stride=2)                            # 28
    skip = b.conv(x, 32, 32)
    x = b.conv(skip, 32, 64, stride=2)                         # 14
    x = b.conv(x, 64, 96)
    s = b.conv(skip, 32, 16, stride=2)                         # 14
    x = b.concat([x, s], "cat")                                # 112 channels
    x = b.conv(x, 112, 32, k=1, pads=[0, 0, 0, 0])
    o = b.conv(x, 32, 1, k=1, pads=[0, 0, 0, 0], relu=False)
    out = b.squeeze(o, "logits", [1])
    return b.model("knet_micro_unet", [1, 1, 112, 112], [1, 14, 14], out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "tests", "data", "knet")
    os.makedirs(out_dir, exist_ok=True)
    for name, model in (("knet_small", small()), ("knet_micro_unet", micro_unet())):
        params = sum(int(np.prod(t.dims)) for t in model.graph.initializer if t.data_type == TensorProto.FLOAT)
        onnx.save(model, os.path.join(out_dir, name + ".onnx"))
        with open(os.path.join(out_dir, name + ".knet"), "wb") as f:
            f.write(onnx_to_knet.convert(model))
        print(f"{name}: {params} weights")


if __name__ == "__main__":
    main()

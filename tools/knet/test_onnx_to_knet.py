#!/usr/bin/python3
"""Tests of the ONNX-to-KNET converter (run by CTest with Debian's python3)."""
import json
import os
import struct
import sys
import unittest

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import onnx_to_knet  # noqa: E402

DATA = os.path.join(HERE, "..", "..", "tests", "data", "knet")


def split(container):
    assert container[:4] == b"KNET"
    (length,) = struct.unpack("<I", container[4:8])
    return json.loads(container[8:8 + length]), container[8 + length:]


def model(nodes, inits, in_shape, out_shape, opset):
    graph = helper.make_graph(
        nodes, "t",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, in_shape)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, out_shape)],
        initializer=inits)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])


class ConverterTest(unittest.TestCase):
    def test_committed_containers_match_their_onnx_files(self):
        for name in ("knet_small", "knet_micro_unet"):
            with self.subTest(name=name):
                with open(os.path.join(DATA, name + ".knet"), "rb") as f:
                    committed = f.read()
                self.assertEqual(onnx_to_knet.convert(onnx.load(os.path.join(DATA, name + ".onnx"))), committed)

    def test_writes_weights_and_defaults(self):
        w = np.arange(2 * 3 * 3, dtype=np.float32).reshape(2, 1, 3, 3)
        m = model([helper.make_node("Conv", ["x", "w"], ["c"]),
                   helper.make_node("Concat", ["c", "c"], ["k"], axis=-3),
                   helper.make_node("Squeeze", ["k"], ["y"], axes=[0])],
                  [numpy_helper.from_array(w, "w")], [1, 1, 5, 5], [4, 3, 3], 11)
        header, blob = split(onnx_to_knet.convert(m))
        conv, concat, squeeze = header["nodes"]
        self.assertEqual(conv["kernel_shape"], [3, 3])
        self.assertEqual(conv["pads"], [0, 0, 0, 0])
        self.assertEqual(conv["group"], 1)
        self.assertEqual(concat["axis"], 1)
        self.assertEqual(squeeze["axes"], [0])
        self.assertEqual(header["input_dims"], [1, 1, 5, 5])
        self.assertEqual(header["output_dims"], [4, 3, 3])
        (t,) = header["tensors"]
        self.assertEqual((t["name"], t["dims"], t["off"], t["len"]), ("w", [2, 1, 3, 3], 0, 18))
        np.testing.assert_array_equal(np.frombuffer(blob, dtype="<f4"), w.reshape(-1))

    def test_refuses_what_the_engine_cannot_run(self):
        w = numpy_helper.from_array(np.zeros((1, 1, 3, 3), np.float32), "w")
        cases = {
            "unsupported op": [helper.make_node("Sigmoid", ["x"], ["y"])],
            "auto_pad": [helper.make_node("Conv", ["x", "w"], ["y"], auto_pad="SAME_UPPER")],
            "concat axis": [helper.make_node("Concat", ["x", "x"], ["y"], axis=2)],
        }
        for what, nodes in cases.items():
            with self.subTest(what=what):
                with self.assertRaises(onnx_to_knet.ConversionError):
                    onnx_to_knet.convert(model(nodes, [w], [1, 1, 5, 5], [1, 1, 5, 5], 13))


if __name__ == "__main__":
    unittest.main()

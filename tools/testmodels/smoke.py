#!/usr/bin/python3
"""Writes the smallest model the ONNX Runtime smoke test runs: output = input + 1.

Run with Debian's /usr/bin/python3 (python3-onnx); the output is committed.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "tests", "data", "models")

one = numpy_helper.from_array(np.ones((1, 4), dtype=np.float32), name="one")
graph = helper.make_graph(
    [helper.make_node("Add", ["input", "one"], ["output"])],
    "smoke_add",
    [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 4])],
    [helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 4])],
    initializer=[one])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, os.path.join(out_dir, "smoke_add.onnx"))

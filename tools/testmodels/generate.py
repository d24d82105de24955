#!/usr/bin/python3
"""Writes the small ONNX models that the engine tests and benchmarks load.

There are no trained networks in the repository: each model here honours one
engine's tensor contract exactly (input and output names, ranks, shapes, element
types) while computing something a test can predict.

  constant models   outputs are fixed tensors; the input is declared but unused
  pooling models    outputs are block means of the input planes, so a test can see
                    whether the engine fed the right layout, channel order, scale
                    and letterbox placement
  slow models       a long chain of matrix products (about 1 to 2 s on one thread)
                    to cancel in the middle of a run
  broken variants   wrong rank, dynamic sizes, missing inputs or outputs, wrong
                    element type: the engines must refuse them with a clear error

Run with Debian's /usr/bin/python3 (python3-onnx, python3-numpy); the output is
committed under tests/data/models/. Usage:

  tools/testmodels/generate.py                  # every model
  tools/testmodels/generate.py angle_pool ...   # only these
  tools/testmodels/generate.py --list           # names and one-line notes
  tools/testmodels/generate.py --out DIR        # another folder

Adding models for another engine: write a function that returns a ModelProto,
decorate it with @model("name", "note"), and build it from the helpers below
(graph(), value(), const(), slow_chain()). Keep the files small: constant
tensors of a few hundred values, no trained weights.
"""
import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# ONNX Runtime 1.23 loads IR version 8 with opsets up to 17; python3-onnx 1.12
# writes IR 8 at most.
OPSET = 13
IR_VERSION = 8

DEFAULT_OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "..", "..", "tests", "data", "models")

MODELS = {}


def model(name, note):
    """Registers a builder under the file name <name>.onnx."""
    def register(fn):
        if name in MODELS:
            raise ValueError("duplicate model name " + name)
        MODELS[name] = (fn, note)
        return fn
    return register


# --------------------------------------------------------------------- helpers

# Calibrated so that one run of a slow model takes about 1 to 2 s on one thread of
# the build machine (about 2.5 ms per layer).
SLOW_LAYERS = 600
SLOW_WIDEN = 4

FLOAT = TensorProto.FLOAT
DOUBLE = TensorProto.DOUBLE


def value(name, shape, elem=FLOAT):
    """A graph input or output; a string in the shape is a dynamic dimension."""
    return helper.make_tensor_value_info(name, elem, shape)


def const(out, array):
    """A Constant node whose output `out` is the numpy array."""
    return helper.make_node("Constant", [], [out],
                            value=numpy_helper.from_array(np.asarray(array), name=out + "_value"))


def graph(name, nodes, inputs, outputs, initializers=()):
    g = helper.make_graph(nodes, name, inputs, outputs, initializer=list(initializers))
    m = helper.make_model(g, opset_imports=[helper.make_opsetid("", OPSET)],
                          producer_name="orvel-testmodels")
    m.ir_version = IR_VERSION
    onnx.checker.check_model(m)
    return m


def f32(rows):
    return np.asarray(rows, dtype=np.float32)


def slow_chain(x, side, layers, prefix="slow", widen=SLOW_WIDEN):
    """Nodes computing x <- tanh(x . W) `layers` times on x [1, 3, side, side].

    The input is first tiled to 3 * widen planes so each layer does more work.
    W is made in the graph from a scalar (ConstantOfShape), so the file stays a few
    tens of kilobytes however long the chain. Each layer is one matrix product of
    3 * widen * side^3 multiply-adds; the runtime checks its terminate flag between
    nodes, so a long chain of short nodes aborts promptly. Returns (nodes, last output).
    """
    nodes = [
        const(prefix + "_wshape", np.array([side, side], dtype=np.int64)),
        helper.make_node("ConstantOfShape", [prefix + "_wshape"], [prefix + "_w"],
                         value=helper.make_tensor("v", FLOAT, [1], [1.0 / side])),
        const(prefix + "_reps", np.array([1, widen, 1, 1], dtype=np.int64)),
        helper.make_node("Tile", [x, prefix + "_reps"], [prefix + "_wide"]),
    ]
    cur = prefix + "_wide"
    for i in range(layers):
        mm = "%s_mm%d" % (prefix, i)
        th = "%s_th%d" % (prefix, i)
        nodes.append(helper.make_node("MatMul", [cur, prefix + "_w"], [mm]))
        nodes.append(helper.make_node("Tanh", [mm], [th]))
        cur = th
    return nodes, cur


def tie_to(constant_name, chain_out, out, prefix):
    """out = constant + 0 * mean(chain_out): keeps the chain alive without changing values."""
    return [
        helper.make_node("ReduceMean", [chain_out], [prefix + "_mean"], keepdims=0),
        const(prefix + "_zero", np.float32(0.0)),
        helper.make_node("Mul", [prefix + "_mean", prefix + "_zero"], [prefix + "_nil"]),
        helper.make_node("Add", [constant_name, prefix + "_nil"], [out]),
    ]




# -------------------------------------------------------------- angle detector
# Contract: input [1, 3, 256, 256]; outputs by position: boxes [1, N, 4] (fractions
# of 256), scores [1, N, K] (class 0 rectangular), angle features [1, N, A]
# (0, 1: sin 2t, cos 2t; 4, 5: sin 4t, cos 4t). Output names are arbitrary.

ANGLE_IN = [1, 3, 256, 256]


def angle_features(theta):
    return [np.sin(2 * theta), np.cos(2 * theta), 0.0, 0.0, np.sin(4 * theta), np.cos(4 * theta)]


# Three candidates: 0 is the best (square, 0.9), 2 overlaps it exactly with a weaker
# score and the same angle, 1 lies elsewhere with a different angle.
ANGLE_CONST_BOXES = f32([[[0.25, 0.25, 0.75, 0.50],
                          [0.00, 0.00, 0.10, 0.10],
                          [0.25, 0.25, 0.75, 0.50]]])
ANGLE_CONST_SCORES = f32([[[0.2, 0.9], [0.8, 0.1], [0.1, 0.6]]])
ANGLE_CONST_THETA = 0.1
ANGLE_CONST_FEATURES = f32([[angle_features(ANGLE_CONST_THETA),
                             angle_features(-0.6),
                             angle_features(ANGLE_CONST_THETA)]])


def angle_constant(name, boxes, scores, features, out_names=("o_boxes", "o_scores", "o_angle"),
                   elems=(FLOAT, FLOAT, FLOAT)):
    arrays = [boxes, scores, features]
    nodes = [const(n, a) for n, a in zip(out_names, arrays)]
    outputs = [value(n, list(a.shape), e) for n, a, e in zip(out_names, arrays, elems)]
    return graph(name, nodes, [value("pixels", ANGLE_IN)], outputs)


@model("angle_const", "angle detector, constant outputs under arbitrary names (N 3, K 2, A 6)")
def angle_const():
    return angle_constant("angle_const", ANGLE_CONST_BOXES, ANGLE_CONST_SCORES, ANGLE_CONST_FEATURES)


@model("angle_empty", "angle detector with no candidates (N 0)")
def angle_empty():
    return angle_constant("angle_empty", np.zeros((1, 0, 4), np.float32),
                          np.zeros((1, 0, 2), np.float32), np.zeros((1, 0, 6), np.float32))


@model("angle_two_outputs", "angle detector with only boxes and scores")
def angle_two_outputs():
    nodes = [const("boxes_norm", ANGLE_CONST_BOXES), const("scores", ANGLE_CONST_SCORES)]
    return graph("angle_two_outputs", nodes, [value("pixels", ANGLE_IN)],
                 [value("boxes_norm", [1, 3, 4]), value("scores", [1, 3, 2])])


@model("angle_rank2", "angle detector whose outputs lack the batch dimension")
def angle_rank2():
    return angle_constant("angle_rank2", ANGLE_CONST_BOXES[0], ANGLE_CONST_SCORES[0],
                          ANGLE_CONST_FEATURES[0])


@model("angle_n_mismatch", "angle detector whose scores have 2 candidates, boxes 3")
def angle_n_mismatch():
    return angle_constant("angle_n_mismatch", ANGLE_CONST_BOXES, ANGLE_CONST_SCORES[:, :2],
                          ANGLE_CONST_FEATURES)


@model("angle_double_scores", "angle detector whose scores are double")
def angle_double_scores():
    return angle_constant("angle_double_scores", ANGLE_CONST_BOXES,
                          ANGLE_CONST_SCORES.astype(np.float64), ANGLE_CONST_FEATURES,
                          elems=(FLOAT, DOUBLE, FLOAT))


@model("angle_short_boxes", "angle detector whose boxes have 2 values per candidate")
def angle_short_boxes():
    return angle_constant("angle_short_boxes", ANGLE_CONST_BOXES[:, :, :2], ANGLE_CONST_SCORES,
                          ANGLE_CONST_FEATURES)


# The pooling detector: the input is cut into 8 x 8 blocks of 32 x 32 pixels; block
# (r, c) is candidate 8r + c with box (c, r, c + 1, r + 1) / 8 and one score per
# plane (K 3: the mean of that plane over the block). A = 6, all for angle 0.
POOL_GRID = 8


def block_boxes(grid):
    boxes = [[c / grid, r / grid, (c + 1) / grid, (r + 1) / grid]
             for r in range(grid) for c in range(grid)]
    return f32([boxes])


def block_means(x, side, grid, out, prefix):
    """out [1, grid*grid, 3] = mean of each plane over each block of x [1, 3, side, side]."""
    k = side // grid
    return [
        helper.make_node("AveragePool", [x], [prefix + "_pool"], kernel_shape=[k, k], strides=[k, k]),
        const(prefix + "_shape", np.array([1, 3, grid * grid], dtype=np.int64)),
        helper.make_node("Reshape", [prefix + "_pool", prefix + "_shape"], [prefix + "_flat"]),
        helper.make_node("Transpose", [prefix + "_flat"], [out], perm=[0, 2, 1]),
    ]


@model("angle_pool", "angle detector whose scores are 32 x 32 block means of each plane")
def angle_pool():
    n = POOL_GRID * POOL_GRID
    nodes = block_means("pixels", 256, POOL_GRID, "scores", "pool")
    nodes += [const("boxes_norm", block_boxes(POOL_GRID)),
              const("angle", f32([[angle_features(0.0)] * n]))]
    return graph("angle_pool", nodes, [value("pixels", ANGLE_IN)],
                 [value("boxes_norm", [1, n, 4]), value("scores", [1, n, 3]), value("angle", [1, n, 6])])


@model("angle_slow", "angle detector behind a long chain of matrix products (cancellation)")
def angle_slow():
    nodes, last = slow_chain("pixels", 256, SLOW_LAYERS)
    nodes += [const("c_boxes", ANGLE_CONST_BOXES[:, :1]), const("c_scores", ANGLE_CONST_SCORES[:, :1]),
              const("c_angle", ANGLE_CONST_FEATURES[:, :1])]
    nodes += tie_to("c_boxes", last, "boxes_norm", "tb")
    nodes += tie_to("c_scores", last, "scores", "ts")
    nodes += tie_to("c_angle", last, "angle", "ta")
    return graph("angle_slow", nodes, [value("pixels", ANGLE_IN)],
                 [value("boxes_norm", [1, 1, 4]), value("scores", [1, 1, 2]), value("angle", [1, 1, 6])])


# ---------------------------------------------------------------- box detector
# Contract: one input (preferably "images") [1, 3, S, S]; outputs found by name:
# "boxes_norm" [1, N, 4] (fractions of S) and "scores" [1, N, K].

BOX_CONST_BOXES = f32([[[0.10, 0.20, 0.30, 0.40],
                        [0.50, 0.50, 0.90, 0.70],
                        [0.00, 0.00, 1.00, 1.00]]])
BOX_CONST_SCORES = f32([[[0.30, 0.20], [0.10, 0.85], [0.40, 0.05]]])


def box_model(name, input_shape, outputs, input_name="images", elem=FLOAT):
    """outputs: list of (name, array) constants, in output order."""
    nodes = [const(n, a) for n, a in outputs]
    outs = [value(n, list(a.shape)) for n, a in outputs]
    inputs = [] if input_shape is None else [value(input_name, input_shape, elem)]
    return graph(name, nodes, inputs, outs)


STD_OUTPUTS = [("boxes_norm", BOX_CONST_BOXES), ("scores", BOX_CONST_SCORES)]


@model("box_const", "box detector, input images [1,3,64,64], scores before boxes, an extra output")
def box_const():
    return box_model("box_const", [1, 3, 64, 64],
                     [("scores", BOX_CONST_SCORES), ("aux", f32([1.0])), ("boxes_norm", BOX_CONST_BOXES)])


@model("box_dynamic", "box detector, input x [1,3,h,w] with dynamic size")
def box_dynamic():
    return box_model("box_dynamic", [1, 3, "h", "w"], STD_OUTPUTS, input_name="x")


@model("box_gray", "box detector with a one-channel input [1,1,640,640]")
def box_gray():
    return box_model("box_gray", [1, 1, 640, 640], STD_OUTPUTS)


@model("box_rank3_input", "box detector with input [1,3,64]")
def box_rank3_input():
    return box_model("box_rank3_input", [1, 3, 64], STD_OUTPUTS)


@model("box_no_inputs", "box detector without inputs")
def box_no_inputs():
    return box_model("box_no_inputs", None, STD_OUTPUTS)


@model("box_one_output", "box detector with only boxes_norm")
def box_one_output():
    return box_model("box_one_output", [1, 3, 64, 64], STD_OUTPUTS[:1])


@model("box_no_scores", "box detector whose second output is named probs")
def box_no_scores():
    return box_model("box_no_scores", [1, 3, 64, 64],
                     [("boxes_norm", BOX_CONST_BOXES), ("probs", BOX_CONST_SCORES)])


@model("box_no_boxes", "box detector whose first output is named boxes")
def box_no_boxes():
    return box_model("box_no_boxes", [1, 3, 64, 64],
                     [("boxes", BOX_CONST_BOXES), ("probs", BOX_CONST_SCORES)])


@model("box_wide_input", "box detector with input [1,3,64,96] (not square)")
def box_wide_input():
    return box_model("box_wide_input", [1, 3, 64, 96], STD_OUTPUTS)


@model("box_huge_input", "box detector with input [1,3,100000,100000]")
def box_huge_input():
    return box_model("box_huge_input", [1, 3, 100000, 100000], STD_OUTPUTS)


@model("box_rank2_outputs", "box detector whose outputs lack the batch dimension")
def box_rank2_outputs():
    return box_model("box_rank2_outputs", [1, 3, 64, 64],
                     [("boxes_norm", BOX_CONST_BOXES[0]), ("scores", BOX_CONST_SCORES[0])])


@model("box_n_mismatch", "box detector with 3 boxes and 2 score rows")
def box_n_mismatch():
    return box_model("box_n_mismatch", [1, 3, 64, 64],
                     [("boxes_norm", BOX_CONST_BOXES), ("scores", BOX_CONST_SCORES[:, :2])])


@model("box_trailing5", "box detector with 5 values per box")
def box_trailing5():
    boxes5 = np.concatenate([BOX_CONST_BOXES, np.zeros((1, 3, 1), np.float32)], axis=2)
    return box_model("box_trailing5", [1, 3, 64, 64],
                     [("boxes_norm", boxes5), ("scores", BOX_CONST_SCORES)])


BOX_POOL_SIDE = 320  # 8 x 8 blocks of 40 pixels


@model("box_pool", "box detector S 320 whose scores are 40 x 40 block means of each plane")
def box_pool():
    n = POOL_GRID * POOL_GRID
    nodes = block_means("images", BOX_POOL_SIDE, POOL_GRID, "scores", "pool")
    nodes.append(const("boxes_norm", block_boxes(POOL_GRID)))
    return graph("box_pool", nodes, [value("images", [1, 3, BOX_POOL_SIDE, BOX_POOL_SIDE])],
                 [value("scores", [1, n, 3]), value("boxes_norm", [1, n, 4])])


@model("box_slow", "box detector S 256 behind a long chain of matrix products (cancellation)")
def box_slow():
    nodes, last = slow_chain("images", 256, SLOW_LAYERS)
    nodes += [const("c_boxes", BOX_CONST_BOXES), const("c_scores", BOX_CONST_SCORES)]
    nodes += tie_to("c_boxes", last, "boxes_norm", "tb")
    nodes += tie_to("c_scores", last, "scores", "ts")
    return graph("box_slow", nodes, [value("images", [1, 3, 256, 256])],
                 [value("boxes_norm", [1, 3, 4]), value("scores", [1, 3, 2])])


# ------------------------------------------------------------------------ main

def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("names", nargs="*", help="models to write (default: all)")
    ap.add_argument("--out", default=DEFAULT_OUT, help="output folder")
    ap.add_argument("--list", action="store_true", help="list the models and exit")
    args = ap.parse_args(argv)

    if args.list:
        for name, (_, note) in sorted(MODELS.items()):
            print("%-22s %s" % (name, note))
        return 0
    unknown = [n for n in args.names if n not in MODELS]
    if unknown:
        print("unknown model(s): " + ", ".join(unknown), file=sys.stderr)
        return 2
    os.makedirs(args.out, exist_ok=True)
    for name in args.names or sorted(MODELS):
        fn, _ = MODELS[name]
        path = os.path.join(args.out, name + ".onnx")
        onnx.save(fn(), path)
        print("wrote %s (%d bytes)" % (os.path.relpath(path), os.path.getsize(path)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

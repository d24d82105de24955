#!/usr/bin/python3
"""Writes the small ONNX models that the engine tests and benchmarks load.

These are not the trained networks (models/): each model here honours one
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


def model(name, note, ext="onnx"):
    """Registers a builder under the file name <name>.<ext>.

    A builder returns a ModelProto (saved as ONNX) or bytes (written as they are,
    for the KNET containers)."""
    def register(fn):
        if name in MODELS:
            raise ValueError("duplicate model name " + name)
        MODELS[name] = (fn, note, ext)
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


# ------------------------------------------------------------ decoder networks
# Micro U-Net contract: input "input" [1, 1, inH, inW]; output 0 "output"
# [1, outH, outW]; optional "presence" with a single value. The 16-module decoder:
# "input" [1, 1, 128, 128] -> "output" [1, 16, 16]. The pooling decoders give each
# module the mean of its 8 x 8 block of the input (pixel / 255) times DEC_GAIN plus
# DEC_BIAS, and a presence of the whole crop's mean times PRESENCE_GAIN plus
# PRESENCE_BIAS, so a test can predict every logit from the crop it feeds. They are
# built from Conv and Squeeze only, so the KNET converter takes them unchanged.

# Gains and biases are powers of two, so the weights are exact in float.
DEC_GAIN = 8.0
DEC_BIAS = -4.0
PRESENCE_GAIN = 2.0
PRESENCE_BIAS = -1.0
DEC_BLOCK = 8

DEC_SQUARE = (112, 112, 14, 14)  # inH, inW, outH, outW
DEC_RECT = (64, 256, 8, 32)
DEC_16 = (128, 128, 16, 16)


def block_pool(x, out, k, channels_gain_bias, prefix):
    """out [1, C, h/k, w/k] = gain_c * mean of each k x k block of x [1, 1, h, w] + bias_c."""
    gains = [g for g, _ in channels_gain_bias]
    biases = [b for _, b in channels_gain_bias]
    w = np.stack([np.full((1, k, k), g / (k * k), np.float32) for g in gains])
    return ([helper.make_node("Conv", [x, prefix + "_w", prefix + "_b"], [out],
                              kernel_shape=[k, k], strides=[k, k], pads=[0, 0, 0, 0])],
            [numpy_helper.from_array(w, prefix + "_w"),
             numpy_helper.from_array(f32(biases), prefix + "_b")])


def squeeze(x, out, axes, prefix):
    return ([helper.make_node("Squeeze", [x, prefix + "_axes"], [out])],
            [numpy_helper.from_array(np.array(axes, np.int64), prefix + "_axes")])


def decoder_grid(x, out, size, block=DEC_BLOCK):
    """Nodes and initializers of the pooled module grid [1, outH, outW] named out."""
    nodes, inits = block_pool(x, "grid4", block, [(DEC_GAIN, DEC_BIAS)], "grid")
    n2, i2 = squeeze("grid4", out, [1], "grid_sq")
    return nodes + n2, inits + i2


def presence_value(x, out, shape, channels=1):
    """The crop's mean as one value (or `channels` equal values) reshaped to `shape`."""
    nodes = [helper.make_node("GlobalAveragePool", [x], ["pres_mean"]),
             helper.make_node("Mul", ["pres_mean", "pres_gain"], ["pres_scaled"]),
             helper.make_node("Add", ["pres_scaled", "pres_bias"], ["pres4"]),
             helper.make_node("Reshape", ["pres4", "pres_shape"], [out])]
    inits = [numpy_helper.from_array(np.full((1, channels, 1, 1), PRESENCE_GAIN, np.float32), "pres_gain"),
             numpy_helper.from_array(np.full((1, channels, 1, 1), PRESENCE_BIAS, np.float32), "pres_bias"),
             numpy_helper.from_array(np.array(shape, np.int64), "pres_shape")]
    return nodes, inits


def decoder(name, size, presence=None, presence_decl=None, presence_first=False,
            input_name="input", output_name="output", input_decl=None, doc=None):
    """A pooling decoder; presence is the shape of the presence output or None."""
    in_h, in_w, out_h, out_w = size
    nodes, inits = decoder_grid(input_name, output_name, size)
    outputs = [value(output_name, [1, out_h, out_w])]
    if presence is not None:
        pn, pi = presence_value(input_name, "presence", presence,
                                channels=int(np.prod(presence)) if presence else 1)
        nodes += pn
        inits += pi
        decl = presence if presence_decl is None else presence_decl
        pres = value("presence", decl)
        outputs = [pres] + outputs if presence_first else outputs + [pres]
    inputs = [value(input_name, input_decl or [1, 1, in_h, in_w])]
    m = graph(name, nodes, inputs, outputs, inits)
    if doc:
        m.doc_string = doc
    return m


@model("dec_square_pool", "micro U-Net square decoder: 8 x 8 block means, no presence")
def dec_square_pool():
    return decoder("dec_square_pool", DEC_SQUARE)


@model("dec_rect_pool", "micro U-Net rect decoder: 8 x 8 block means, no presence")
def dec_rect_pool():
    return decoder("dec_rect_pool", DEC_RECT)


@model("dec_square_pool_presence", "square pooling decoder with presence [1,1]")
def dec_square_pool_presence():
    return decoder("dec_square_pool_presence", DEC_SQUARE, presence=[1, 1])


@model("dec_rect_pool_presence", "rect pooling decoder with presence [1,1]")
def dec_rect_pool_presence():
    return decoder("dec_rect_pool_presence", DEC_RECT, presence=[1, 1])


@model("dec_square_presence_rank1", "square pooling decoder with presence [1]")
def dec_square_presence_rank1():
    return decoder("dec_square_presence_rank1", DEC_SQUARE, presence=[1])


@model("dec_square_presence_1x2", "square pooling decoder whose presence is [1,2]")
def dec_square_presence_1x2():
    return decoder("dec_square_presence_1x2", DEC_SQUARE, presence=[1, 2])


@model("dec_square_presence_dynamic", "square pooling decoder whose presence is declared [a,b]")
def dec_square_presence_dynamic():
    m = decoder("dec_square_presence_dynamic", DEC_SQUARE, presence=[1, 1], presence_decl=["a", "b"])
    # The runtime reports the shape it infers, so the presence is tiled by repeats
    # computed from the data (always [1, 1]): no inference can see through that.
    g = m.graph
    for n in g.node:
        if n.output[0] == "presence":
            n.output[0] = "pres2"
    g.node.extend([
        helper.make_node("Greater", ["pres2", "pres_floor"], ["pres_true"]),
        helper.make_node("Cast", ["pres_true"], ["pres_one"], to=TensorProto.INT64),
        helper.make_node("Reshape", ["pres_one", "pres_len1"], ["pres_rep1"]),
        helper.make_node("Concat", ["pres_rep1", "pres_rep1"], ["pres_reps"], axis=0),
        helper.make_node("Tile", ["pres2", "pres_reps"], ["presence"]),
    ])
    g.initializer.extend([numpy_helper.from_array(np.float32(-1e30), "pres_floor"),
                          numpy_helper.from_array(np.array([1], np.int64), "pres_len1")])
    onnx.checker.check_model(m)
    return m


@model("dec_square_presence_scalar", "square pooling decoder whose presence has rank 0")
def dec_square_presence_scalar():
    return decoder("dec_square_presence_scalar", DEC_SQUARE, presence=[])


@model("dec_square_presence_first", "square pooling decoder with presence [1,1] as output 0")
def dec_square_presence_first():
    return decoder("dec_square_presence_first", DEC_SQUARE, presence=[1, 1], presence_first=True)


@model("dec_square_presence_double", "square pooling decoder whose presence is double")
def dec_square_presence_double():
    m = decoder("dec_square_presence_double", DEC_SQUARE, presence=[1, 1])
    g = m.graph
    for n in g.node:
        if n.output[0] == "presence":
            n.output[0] = "presence_f"
    g.node.append(helper.make_node("Cast", ["presence_f"], ["presence"], to=DOUBLE))
    g.output[1].type.tensor_type.elem_type = DOUBLE
    onnx.checker.check_model(m)
    return m


@model("dec_square_dynamic_input", "square pooling decoder with input [1,1,h,w]")
def dec_square_dynamic_input():
    return decoder("dec_square_dynamic_input", DEC_SQUARE, input_decl=[1, 1, "h", "w"])


@model("dec_square_input_x", "square pooling decoder whose input is named x")
def dec_square_input_x():
    return decoder("dec_square_input_x", DEC_SQUARE, input_name="x")


@model("dec_square_output_logits", "square pooling decoder whose output is named logits")
def dec_square_output_logits():
    return decoder("dec_square_output_logits", DEC_SQUARE, output_name="logits")


@model("dec_square_double_output", "square pooling decoder whose output is double")
def dec_square_double_output():
    nodes, inits = decoder_grid("input", "output_f", DEC_SQUARE)
    nodes.append(helper.make_node("Cast", ["output_f"], ["output"], to=DOUBLE))
    return graph("dec_square_double_output", nodes, [value("input", [1, 1, 112, 112])],
                 [value("output", [1, 14, 14], DOUBLE)], inits)


@model("dec_square_no_input", "square decoder without inputs (constant output)")
def dec_square_no_input():
    return graph("dec_square_no_input", [const("output", np.zeros((1, 14, 14), np.float32))], [],
                 [value("output", [1, 14, 14])])


# The digest of this file is an accepted square model (decoder/shipped digests); the
# doc string only makes its bytes differ from dec_square_pool's.
@model("dec_square_canonical", "square pooling decoder whose digest is an accepted square model")
def dec_square_canonical():
    return decoder("dec_square_canonical", DEC_SQUARE, doc="accepted square decoder fixture")


# Slow decoders: the pooled grid plus 0 x the mean of a long chain of matrix products.
DEC_SLOW_WIDEN = 48


def slow_decoder(name, size, out_dims):
    in_h, in_w = size[0], size[1]
    nodes, inits = decoder_grid("input", "grid", size)
    chain, last = slow_chain("input", in_w, SLOW_LAYERS, widen=DEC_SLOW_WIDEN)
    nodes += chain
    nodes += tie_to("grid", last, "output", "t")
    return graph(name, nodes, [value("input", [1, 1, in_h, in_w])], [value("output", out_dims)], inits)


@model("dec_square_slow", "square decoder behind a long chain of matrix products (cancellation)")
def dec_square_slow():
    return slow_decoder("dec_square_slow", DEC_SQUARE, [1, 14, 14])


@model("mu16_slow", "16-module decoder behind a long chain of matrix products (cancellation)")
def mu16_slow():
    return slow_decoder("mu16_slow", DEC_16, [1, 16, 16])


def mu16(name, input_name="input", input_decl=None, extra_output=False, out_rank4=False,
         out_elem=FLOAT):
    nodes, inits = block_pool(input_name, "grid4", DEC_BLOCK, [(DEC_GAIN, DEC_BIAS)], "grid")
    out = "output" if out_elem == FLOAT else "output_f"
    if out_rank4:
        nodes.append(helper.make_node("Identity", ["grid4"], [out]))
        out_dims = [1, 1, 16, 16]
    else:
        n2, i2 = squeeze("grid4", out, [1], "grid_sq")
        nodes += n2
        inits += i2
        out_dims = [1, 16, 16]
    if out_elem != FLOAT:
        nodes.append(helper.make_node("Cast", [out], ["output"], to=out_elem))
    outputs = [value("output", out_dims, out_elem)]
    if extra_output:
        pn, pi = presence_value(input_name, "aux", [1, 1])
        nodes += pn
        inits += pi
        outputs.append(value("aux", [1, 1]))
    return graph(name, nodes, [value(input_name, input_decl or [1, 1, 128, 128])], outputs, inits)


@model("mu16_pool", "16-module decoder: 8 x 8 block means of the 128 x 128 input")
def mu16_pool():
    return mu16("mu16_pool")


@model("mu16_two_outputs", "16-module pooling decoder with a second output aux [1,1]")
def mu16_two_outputs():
    return mu16("mu16_two_outputs", extra_output=True)


@model("mu16_dynamic_batch", "16-module pooling decoder with input [n,1,128,128]")
def mu16_dynamic_batch():
    return mu16("mu16_dynamic_batch", input_decl=["n", 1, 128, 128])


@model("mu16_rank4_output", "16-module pooling decoder whose output is [1,1,16,16]")
def mu16_rank4_output():
    return mu16("mu16_rank4_output", out_rank4=True)


@model("mu16_input_x", "16-module pooling decoder whose input is named x")
def mu16_input_x():
    return mu16("mu16_input_x", input_name="x")


@model("mu16_double_output", "16-module pooling decoder whose output is double")
def mu16_double_output():
    return mu16("mu16_double_output", out_elem=DOUBLE)


# ------------------------------------------------------ KNET decoder containers
# The pooling decoders converted by tools/knet/onnx_to_knet.py, and containers
# whose header was edited afterwards to break one rule of the decoder engine.

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "knet"))
import onnx_to_knet  # noqa: E402


def knet_edit(data, edit):
    """The container with its JSON header passed through edit(header)."""
    import json
    import struct
    magic = data[:4] == b"KNET"
    body = data[4:] if magic else data
    (n,) = struct.unpack("<I", body[:4])
    header = json.loads(body[4:4 + n].decode("utf-8"))
    edit(header)
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    return (b"KNET" if magic else b"") + struct.pack("<I", len(text)) + text + body[4 + n:]


@model("knet_dec_square_pool", "square pooling decoder as a KNET container", ext="knet")
def knet_dec_square_pool():
    return onnx_to_knet.convert(dec_square_pool())


@model("knet_dec_rect_pool", "rect pooling decoder as a KNET container", ext="knet")
def knet_dec_rect_pool():
    return onnx_to_knet.convert(dec_rect_pool())


@model("knet_dec_square_pool_nomagic", "square pooling decoder as a KNET container without the magic",
       ext="knet")
def knet_dec_square_pool_nomagic():
    return onnx_to_knet.convert(dec_square_pool())[4:]


def _flat_dims(h):
    h["input_dims"] = [112, 112]
    h["output_dims"] = [196]


@model("knet_dec_square_flatdims", "square KNET decoder declaring dims [112,112] -> [196]", ext="knet")
def knet_dec_square_flatdims():
    return knet_edit(onnx_to_knet.convert(dec_square_pool()), _flat_dims)


def _no_dims(h):
    h.pop("input_dims", None)
    h.pop("output_dims", None)


@model("knet_dec_square_nodims", "square KNET decoder declaring no dims", ext="knet")
def knet_dec_square_nodims():
    return knet_edit(onnx_to_knet.convert(dec_square_pool()), _no_dims)


def _claim_14(h):
    h["output_dims"] = [1, 14, 14]


@model("knet_dec_square_badout", "KNET decoder declaring [1,14,14] but giving 7 x 7", ext="knet")
def knet_dec_square_badout():
    in_h, in_w = 112, 112
    nodes, inits = decoder_grid("input", "output", DEC_SQUARE, block=16)
    m = graph("knet_badout", nodes, [value("input", [1, 1, in_h, in_w])], [value("output", [1, 7, 7])],
              inits)
    return knet_edit(onnx_to_knet.convert(m), _claim_14)


def _add_sigmoid(h):
    h["nodes"].append({"op": "Sigmoid", "inputs": [h["outputs"][0]], "outputs": ["sig"]})


@model("knet_dec_square_sigmoid", "square KNET decoder ending in an op the engine lacks", ext="knet")
def knet_dec_square_sigmoid():
    return knet_edit(onnx_to_knet.convert(dec_square_pool()), _add_sigmoid)


# ------------------------------------------------------- constellation fields
# Contract: input 0 [?, 1, H, W] (rect H < W: 152 x 360; square 152 x 152); output 0
# [n, C, H/2, W/2] logits; names are the model's own. The pooling fields give channel
# c of each cell the mean of its 2 x 2 block (pixel / 255) times CST_GAIN[c] plus
# CST_BIAS[c], so a bright dot in the crop becomes a known peak in channel 0 and a
# known dip in channel 1.

CST_GAIN = [8.0, -8.0, 2.0]
CST_BIAS = [-4.0, 4.0, -1.0]
CST_RECT = (152, 360)
CST_SQUARE = (152, 152)


def field(name, size, channels=3, batch=1, input_decl=None, out_decl=None, tail=None, out_elem=FLOAT,
          stride=2):
    h, w = size
    gb = list(zip(CST_GAIN, CST_BIAS))[:channels]
    pooled = "field" if tail is None and out_elem == FLOAT else "field4"
    nodes, inits = block_pool("crop", pooled, stride, gb, "pool")
    if tail is not None:
        tn, ti = tail(pooled, "field")
        nodes += tn
        inits += ti
    elif out_elem != FLOAT:
        nodes.append(helper.make_node("Cast", [pooled], ["field"], to=out_elem))
    out = out_decl or [batch, channels, h // stride, w // stride]
    return graph(name, nodes, [value("crop", input_decl or [batch, 1, h, w])],
                 [value("field", out, out_elem)], inits)


@model("cst_rect_pool", "rect constellation field 152 x 360: 2 x 2 means, 3 scaled channels")
def cst_rect_pool():
    return field("cst_rect_pool", CST_RECT)


@model("cst_square_pool", "square constellation field 152 x 152: 2 x 2 means, 3 scaled channels")
def cst_square_pool():
    return field("cst_square_pool", CST_SQUARE)


@model("cst_square_anybatch", "square field with a symbolic batch and 2 channels")
def cst_square_anybatch():
    return field("cst_square_anybatch", CST_SQUARE, channels=2, batch="n")


@model("cst_rect_odd_band", "rect field 150 x 360: its band would start on an odd row of the frame")
def cst_rect_odd_band():
    return field("cst_rect_odd_band", (150, 360))


@model("cst_rect_portrait", "rect field whose input is 360 high and 152 wide")
def cst_rect_portrait():
    return field("cst_rect_portrait", (360, 152))


@model("cst_rank3_input", "field whose input is [1,152,360] (constant output)")
def cst_rank3_input():
    nodes = [const("field_shape", np.array([1, 3, 76, 180], np.int64)),
             helper.make_node("ConstantOfShape", ["field_shape"], ["field"],
                              value=helper.make_tensor("v", FLOAT, [1], [0.0]))]
    return graph("cst_rank3_input", nodes,
                 [value("crop", [1, 152, 360])], [value("field", [1, 3, 76, 180])])


@model("cst_stride1", "rect field whose output keeps the input size (stride 1)")
def cst_stride1():
    return field("cst_stride1", CST_RECT, channels=2, stride=1)


def _reshape_to(shape):
    def tail(x, out):
        return ([helper.make_node("Reshape", [x, out + "_shape"], [out])],
                [numpy_helper.from_array(np.array(shape, np.int64), out + "_shape")])
    return tail


@model("cst_rank3_output", "rect field whose output is [3,76,180]")
def cst_rank3_output():
    return field("cst_rank3_output", CST_RECT, out_decl=[3, 76, 180], tail=_reshape_to([3, 76, 180]))


def _empty_batch(x, out):
    return ([helper.make_node("Slice", [x, "sl_start", "sl_end", "sl_axes"], [out])],
            [numpy_helper.from_array(np.array([0], np.int64), "sl_start"),
             numpy_helper.from_array(np.array([0], np.int64), "sl_end"),
             numpy_helper.from_array(np.array([0], np.int64), "sl_axes")])


@model("cst_batch0_output", "rect field whose output batch is 0 at run time")
def cst_batch0_output():
    return field("cst_batch0_output", CST_RECT, out_decl=["n", 3, 76, 180], tail=_empty_batch)


@model("cst_double_output", "rect field whose output is double")
def cst_double_output():
    return field("cst_double_output", CST_RECT, out_elem=DOUBLE)


@model("cst_rect_slow", "rect field behind a long chain of matrix products (cancellation)")
def cst_rect_slow():
    h, w = CST_RECT
    gb = list(zip(CST_GAIN, CST_BIAS))
    nodes, inits = block_pool("crop", "pooled", 2, gb, "pool")
    chain, last = slow_chain("crop", w, SLOW_LAYERS // 2)
    nodes += chain
    nodes += tie_to("pooled", last, "field", "t")
    return graph("cst_rect_slow", nodes, [value("crop", [1, 1, h, w])],
                 [value("field", [1, 3, h // 2, w // 2])], inits)


# A run that fails at run time on a bright crop: a Gather whose index is twice the
# crop's maximum (0 on a black crop, 2 on a bright one) reads a one-element table.
def fail_when_bright(x, base, out, prefix="fb"):
    nodes = [
        helper.make_node("ReduceMax", [x], [prefix + "_max"], keepdims=0),
        helper.make_node("Mul", [prefix + "_max", prefix + "_two"], [prefix + "_idxf"]),
        helper.make_node("Cast", [prefix + "_idxf"], [prefix + "_idx"], to=TensorProto.INT64),
        helper.make_node("Gather", [prefix + "_table", prefix + "_idx"], [prefix + "_pick"]),
        helper.make_node("Mul", [prefix + "_pick", prefix + "_zero"], [prefix + "_nil"]),
        helper.make_node("Add", [base, prefix + "_nil"], [out]),
    ]
    inits = [numpy_helper.from_array(np.float32(2.0), prefix + "_two"),
             numpy_helper.from_array(f32([1.0]), prefix + "_table"),
             numpy_helper.from_array(np.float32(0.0), prefix + "_zero")]
    return nodes, inits


@model("dec_square_fails_bright", "square pooling decoder whose run fails on a crop brighter than black")
def dec_square_fails_bright():
    nodes, inits = decoder_grid("input", "grid", DEC_SQUARE)
    fn, fi = fail_when_bright("input", "grid", "output")
    return graph("dec_square_fails_bright", nodes + fn, [value("input", [1, 1, 112, 112])],
                 [value("output", [1, 14, 14])], inits + fi)


@model("mu16_fails_bright", "16-module pooling decoder whose run fails on a crop brighter than black")
def mu16_fails_bright():
    nodes, inits = decoder_grid("input", "grid", DEC_16)
    fn, fi = fail_when_bright("input", "grid", "output")
    return graph("mu16_fails_bright", nodes + fn, [value("input", [1, 1, 128, 128])],
                 [value("output", [1, 16, 16])], inits + fi)


@model("cst_rect_fails_bright", "rect field whose run fails on a crop brighter than black")
def cst_rect_fails_bright():
    nodes, inits = block_pool("crop", "pooled", 2, list(zip(CST_GAIN, CST_BIAS)), "pool")
    fn, fi = fail_when_bright("crop", "pooled", "field")
    return graph("cst_rect_fails_bright", nodes + fn, [value("crop", [1, 1, 152, 360])],
                 [value("field", [1, 3, 76, 180])], inits + fi)


# ------------------------------------------------------------------------ main

def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("names", nargs="*", help="models to write (default: all)")
    ap.add_argument("--out", default=DEFAULT_OUT, help="output folder")
    ap.add_argument("--list", action="store_true", help="list the models and exit")
    args = ap.parse_args(argv)

    if args.list:
        for name, (_, note, ext) in sorted(MODELS.items()):
            print("%-32s %s" % (name + "." + ext, note))
        return 0
    unknown = [n for n in args.names if n not in MODELS]
    if unknown:
        print("unknown model(s): " + ", ".join(unknown), file=sys.stderr)
        return 2
    os.makedirs(args.out, exist_ok=True)
    for name in args.names or sorted(MODELS):
        fn, _, ext = MODELS[name]
        path = os.path.join(args.out, name + "." + ext)
        built = fn()
        if isinstance(built, (bytes, bytearray)):
            with open(path, "wb") as f:
                f.write(built)
        else:
            onnx.save(built, path)
        print("wrote %s (%d bytes)" % (os.path.relpath(path), os.path.getsize(path)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/python3
"""Makes an exported constellation field also look at its crop turned half round.

The aligned crop of either symbol may show it either way round, so a crop
turned by 180 degrees is one the field was trained on. The joined graph runs
the field on the crop and on the turned crop, turns the second answer back and
answers with the mean of the two logit maps. The file keeps the field's input
and output names and shapes.

Heatmap cell p stands for crop pixel 2p, so turning the crop about its centre
would put the turned answer half a cell off. The turned crop is therefore
shifted by one pixel (pixel x shows pixel W - 2 - x; the last row and column
repeat the edge), which lands its cells exactly on the plain answer's. No
shipped field is made this way: README.md has the figures.

    /usr/bin/python3 tools/train_front/mirror_field.py \\
        --in models/dm_aligned_constellation_x1nbq2_rect.onnx --out joined_rect.onnx
"""
import argparse

import numpy as np
import onnx
from onnx import helper, numpy_helper

LAST = np.iinfo(np.int64).min  # a reversed slice's end past index 0


def joined(model):
    g = model.graph
    if len(g.input) != 1 or len(g.output) != 1:
        raise SystemExit("a field has one input and one output")
    inp, out = g.input[0].name, g.output[0].name
    inits = {t.name for t in g.initializer}

    def ren(name):
        return name if (not name or name in inits) else "turned/" + name

    consts = [
        numpy_helper.from_array(np.array([-2, -2], np.int64), "turned/k_start"),
        numpy_helper.from_array(np.array([-1, -1], np.int64), "turned/k_start_all"),
        numpy_helper.from_array(np.array([LAST, LAST], np.int64), "turned/k_end"),
        numpy_helper.from_array(np.array([2, 3], np.int64), "turned/k_axes"),
        numpy_helper.from_array(np.array([-1, -1], np.int64), "turned/k_steps"),
        numpy_helper.from_array(np.array([0, 0, 0, 0, 0, 0, 1, 1], np.int64), "turned/k_pads"),
        numpy_helper.from_array(np.array(0.5, np.float32), "turned/k_half"),
    ]
    nodes = [
        helper.make_node("Slice", [inp, "turned/k_start", "turned/k_end", "turned/k_axes", "turned/k_steps"],
                         ["turned/in_short"], name="turned/in_slice"),
        helper.make_node("Pad", ["turned/in_short", "turned/k_pads"], ["turned/" + inp], mode="edge",
                         name="turned/in_pad"),
    ]
    for n in g.node:
        m = onnx.NodeProto()
        m.CopyFrom(n)
        m.name = "turned/" + n.name
        m.input[:] = [ren(i) for i in n.input]
        m.output[:] = [ren(o) for o in n.output]
        nodes.append(m)
    plain_out = "plain/" + out
    for n in g.node:
        n.output[:] = [plain_out if o == out else o for o in n.output]
        n.input[:] = [plain_out if i == out else i for i in n.input]
    nodes += [
        helper.make_node("Slice", ["turned/" + out, "turned/k_start_all", "turned/k_end", "turned/k_axes",
                                   "turned/k_steps"], ["turned/back"], name="turned/out_slice"),
        helper.make_node("Add", [plain_out, "turned/back"], ["turned/sum"], name="turned/add"),
        helper.make_node("Mul", ["turned/sum", "turned/k_half"], [out], name="turned/mean"),
    ]
    g.node.extend(nodes)
    g.initializer.extend(consts)
    del g.value_info[:]
    return model


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--in", dest="inp", required=True, help="exported (and calibrated) field")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    m = joined(onnx.load(args.inp))
    onnx.checker.check_model(m)
    onnx.save(m, args.out)


if __name__ == "__main__":
    main()

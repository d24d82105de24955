#!/usr/bin/python3
"""Joins exported detectors, and mirrored views of the input, into one detector.

Every member sees the letterboxed search region, or its mirror image (flipped
left to right, top to bottom, or both); its candidates are mapped back onto the
unflipped grid (cell, box corners and angle features), and the joined detector
answers each cell with the mean of the members' answers for it. The graph keeps
the detector's input and outputs, so the front runs it as it runs one network.

    /usr/bin/python3 tools/train_front/ensemble_detector.py \
        --member models/dm_aligned_detector_df3_a2.onnx \
        --member models/dm_aligned_detector_df3_a2.onnx:h --out DIR

A member is FILE or FILE:VIEW with VIEW one of id (default), h (left-right),
v (top-bottom), hv (both). --eval NAME[,NAME] prints each member's and the
joined detector's validation line on those shards (cache folder) first.
"""
import argparse
import os
import sys

import torch
from torch import nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import train_detector as td  # noqa: E402

GRID = td.GRID
VIEWS = {"id": (), "h": (3,), "v": (2,), "hv": (2, 3)}


class Mirrored(nn.Module):
    """One detector looking at a mirror image of the input; answers on the input's grid."""

    def __init__(self, net, view):
        super().__init__()
        self.net = net
        self.dims = VIEWS[view]
        lr, tb = 3 in self.dims, 2 in self.dims
        # Mirroring left to right turns the long axis' angle t into pi - t, top to
        # bottom into -t: either negates sin 2t and sin 4t; both leave them.
        sign = -1.0 if lr != tb else 1.0
        self.register_buffer("angle_sign", torch.tensor([sign, 1.0, 1.0, 1.0, sign, 1.0]))

    def forward(self, x):
        if not self.dims:
            return self.net(x)
        boxes, scores, angle = self.net(torch.flip(x, self.dims))
        grid_dims = tuple(d - 1 for d in self.dims)  # [B,16,16,C]: rows dim 1, columns dim 2
        b = boxes.shape[0]

        def unflip(t):
            return torch.flip(t.reshape(b, GRID, GRID, t.shape[2]), grid_dims).reshape(b, GRID * GRID, t.shape[2])

        boxes, scores, angle = unflip(boxes), unflip(scores), unflip(angle)
        x1, y1, x2, y2 = boxes.unbind(2)
        if 3 in self.dims:
            x1, x2 = 1.0 - x2, 1.0 - x1
        if 2 in self.dims:
            y1, y2 = 1.0 - y2, 1.0 - y1
        return torch.stack([x1, y1, x2, y2], 2), scores, angle * self.angle_sign


class Joined(nn.Module):
    def __init__(self, members):
        super().__init__()
        self.members = nn.ModuleList(members)

    def forward(self, x):
        outs = [m(x) for m in self.members]
        n = float(len(outs))
        return tuple(sum(o[k] for o in outs) / n for k in range(3))


def load_member(member, width):
    path, _, view = member.partition(":")
    view = view or "id"
    if view not in VIEWS:
        raise SystemExit("unknown view %r in %s (id, h, v, hv)" % (view, member))
    net = td.Detector(width)
    common.load_onnx(net, path)
    return Mirrored(net, view).eval()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--member", action="append", required=True, help="FILE[:VIEW], at least one")
    ap.add_argument("--width", default="12,24,48,96", help="the members' channels at strides 2, 4, 8 and 16")
    ap.add_argument("--cache", default=common.DEFAULT_CACHE)
    ap.add_argument("--eval", default="", help="shards to print validation lines on")
    ap.add_argument("--count", type=int, default=1000, help="frames per validation shard")
    ap.add_argument("--out", default="", help="folder to export the joined detector into")
    args = ap.parse_args()
    width = tuple(int(c) for c in args.width.split(","))
    members = [load_member(m, width) for m in args.member]
    joined = Joined(members).eval()
    if args.eval:
        for name in args.eval.split(","):
            xs, ys = common.load_shards(args.cache, [name], ["x", "y"])
            line = "  %s recall@0.5 %.3f  class %.3f  angle median %.2f deg  rect long-axis error median %.3f p90 %.3f"
            for given, m in zip(args.member, members):
                print(line % ((name + " " + given,) + td.evaluate(m, xs, ys, args.count)), flush=True)
            print(line % ((name + " joined",) + td.evaluate(joined, xs, ys, args.count)), flush=True)
    if args.out:
        td.export(joined, args.out)  # in eval mode, creating the folder


if __name__ == "__main__":
    main()

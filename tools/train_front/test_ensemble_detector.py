#!/usr/bin/python3
"""Tests of the detector join (run by CTest with Debian's python3 and python3-torch).

A stand-in network measures one bright bar exactly: its bounding box, the
direction of its long axis from the second moments, and a score peak on the cell
of its centroid. Such a network answers a mirrored picture with the mirrored
answer, so every mirrored view, once mapped back, must give the plain answer.
"""
import math
import os
import sys
import unittest

import torch
from torch import nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ensemble_detector as ens  # noqa: E402

SIZE = 256
GRID = ens.GRID


class BarMeter(nn.Module):
    def forward(self, x):
        w = (x.mean(1) > 0.5).float()                      # B, 256, 256
        b = x.shape[0]
        pos = torch.arange(SIZE, dtype=torch.float32) + 0.5
        px, py = pos.view(1, 1, SIZE), pos.view(1, SIZE, 1)
        n = w.sum((1, 2))
        cx, cy = (w * px).sum((1, 2)) / n, (w * py).sum((1, 2)) / n
        dx, dy = px - cx.view(b, 1, 1), py - cy.view(b, 1, 1)
        mxx, myy, mxy = (w * dx * dx).sum((1, 2)), (w * dy * dy).sum((1, 2)), (w * dx * dy).sum((1, 2))
        t = 0.5 * torch.atan2(2 * mxy, mxx - myy)
        cols, rows = w.amax(1) > 0, w.amax(2) > 0          # B, 256
        idx = torch.arange(SIZE, dtype=torch.float32)
        x0 = torch.where(cols, idx, float(SIZE)).amin(1)
        x1 = torch.where(cols, idx + 1, 0.0).amax(1)
        y0 = torch.where(rows, idx, float(SIZE)).amin(1)
        y1 = torch.where(rows, idx + 1, 0.0).amax(1)
        boxes = (torch.stack([x0, y0, x1, y1], 1) / SIZE).view(b, 1, 4).expand(b, GRID * GRID, 4)
        cell = (cy // (SIZE // GRID)) * GRID + cx // (SIZE // GRID)
        hot = (torch.arange(GRID * GRID).view(1, -1) == cell.view(b, 1)).float()
        scores = torch.stack([0.1 + 0.8 * hot, 0.2 + 0.0 * hot], 2)
        feats = torch.stack([torch.sin(2 * t), torch.cos(2 * t), 0.3 + 0 * t, -0.4 + 0 * t,
                             torch.sin(4 * t), torch.cos(4 * t)], 1)
        return boxes, scores, feats.view(b, 1, 6).expand(b, GRID * GRID, 6)


def bar(x0, y0, x1, y1, thickness=3.0):
    """A picture with one bright bar from (x0, y0) to (x1, y1), pixel centres."""
    pos = torch.arange(SIZE, dtype=torch.float32) + 0.5
    px, py = pos.view(1, SIZE), pos.view(SIZE, 1)
    vx, vy = x1 - x0, y1 - y0
    length = math.hypot(vx, vy)
    along = ((px - x0) * vx + (py - y0) * vy) / length
    across = ((px - x0) * vy - (py - y0) * vx) / length
    on = (along >= 0) & (along <= length) & (across.abs() <= thickness)
    return on.float().expand(1, 3, SIZE, SIZE).clone()


class MirroredViews(unittest.TestCase):
    # Bars at several angles and places, centroids well inside a cell.
    BARS = [(40.0, 60.0, 140.0, 90.0), (208.0, 30.0, 128.0, 180.0), (60.0, 200.0, 60.0, 100.0),
            (30.0, 128.0, 230.0, 144.0)]

    def test_every_view_maps_back_to_the_plain_answer(self):
        net = BarMeter()
        for coords in self.BARS:
            x = bar(*coords)
            plain = net(x)
            self.assertGreater(float(plain[1][0, :, 0].max()), 0.8)
            for view in ens.VIEWS:
                with self.subTest(bar=coords, view=view):
                    got = ens.Mirrored(net, view)(x)
                    for name, a, b in zip(("boxes", "scores", "angle"), got, plain):
                        self.assertTrue(torch.allclose(a, b, atol=1e-4), "%s differ" % name)

    def test_joined_views_average_each_cell(self):
        net = BarMeter()
        x = bar(*self.BARS[1])
        plain = net(x)
        joined = ens.Joined([ens.Mirrored(net, v) for v in ("id", "h", "hv")])(x)
        for a, b in zip(joined, plain):
            self.assertTrue(torch.allclose(a, b, atol=1e-4))
        # Two different answers for one cell give their mean.
        class Constant(nn.Module):
            def __init__(self, v):
                super().__init__()
                self.v = v

            def forward(self, x):
                full = torch.full((1, GRID * GRID, 1), self.v)
                return full.expand(1, GRID * GRID, 4), full.expand(1, GRID * GRID, 2), full.expand(1, GRID * GRID, 6)
        mean = ens.Joined([Constant(0.2), Constant(0.6)])(x)
        for t in mean:
            self.assertTrue(torch.allclose(t, torch.full_like(t, 0.4)))

    def test_unknown_view_is_refused(self):
        with self.assertRaises(SystemExit):
            ens.load_member("detector.onnx:sideways", (12, 24, 48, 96))


if __name__ == "__main__":
    unittest.main()

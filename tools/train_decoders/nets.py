"""The three decoder networks.

Each turns a grey crop (pixel / 255, 8 pixels a module) into one logit per
module. Only Conv, Relu, Concat and Squeeze appear in the graph, so the KNET
converter can carry the two micro U-Nets: the encoder goes down to one cell per
module with strided convolutions, a module-sized patch convolution of the input
joins it there, and dilated convolutions at module resolution let every cell
see the finder and timing edges (they decide polarity and which cells are
modules at all).
"""
import torch
from torch import nn

# name: (input h, input w, output h, output w)
SHAPES = {
    "square": (112, 112, 14, 14),
    "rect": (64, 256, 8, 32),
    "square16": (128, 128, 16, 16),
}


class MicroUNet(nn.Module):
    def __init__(self, arch="small"):
        super().__init__()
        r = nn.ReLU
        patch_c, head_c = 16, 24
        if arch in CONTEXTS or arch in WIDER:
            if arch in CONTEXTS:
                width, dilations = CONTEXTS[arch]
                stem_c, down_c = 16, 32
            else:
                stem_c, down_c, patch_c, width, head_c, base = WIDER[arch]
                dilations = CONTEXTS[base][1]
            self.down = nn.Sequential(
                nn.Conv2d(1, stem_c, 4, stride=4), r(),
                nn.Conv2d(stem_c, down_c, 3, stride=2, padding=1), r(),
            )
        elif arch == "medium":
            width, dilations, down_c = 40, (1, 2, 4, 8), 40
            self.down = nn.Sequential(
                nn.Conv2d(1, 16, 3, stride=2, padding=1), r(),
                nn.Conv2d(16, 32, 3, stride=2, padding=1), r(),
                nn.Conv2d(32, down_c, 3, stride=2, padding=1), r(),
            )
        else:
            raise ValueError(f"unknown architecture {arch}")
        self.patch = nn.Sequential(nn.Conv2d(1, patch_c, 8, stride=8), r())
        ctx = []
        c_in = down_c + patch_c
        for d in dilations:
            ctx.append(nn.Sequential(nn.Conv2d(c_in, width, 3, padding=d, dilation=d), r()))
            c_in = width
        self.ctx = nn.ModuleList(ctx)
        self.head = nn.Sequential(
            nn.Conv2d(width * len(dilations) + down_c + patch_c, head_c, 1), r(),
            nn.Conv2d(head_c, 1, 1),
        )

    def forward(self, x):
        base = torch.cat([self.down(x), self.patch(x)], dim=1)
        feats = [base]
        h = base
        for layer in self.ctx:
            h = layer(h)
            feats.append(h)
        return self.head(torch.cat(feats, dim=1)).squeeze(1)


# The architectures on the stride-8 down path, name: (context width, dilation of
# each context layer, a number or a (row, column) pair). rect_long is for the
# 8 x 32 symbol: its dilations grow along the length until a cell sees both ends
# (finder, alignment and timing columns) of the code.
CONTEXTS = {
    "small": (24, (1, 2, 4)),
    "wide": (32, (1, 2, 4, 8)),
    "rect_long": (32, ((1, 1), (2, 2), (4, 4), (2, 8), (1, 16))),
}

# Widened twins of a stride-8 architecture, name: (stem channels, down-path
# channels, patch channels, context width, head width, the architecture widened).
# widen() carries a trained network of the base into one of these unchanged.
WIDER = {
    "rect_long44": (16, 32, 16, 44, 32, "rect_long"),
    "rect_long_w40": (24, 48, 24, 40, 32, "rect_long"),
}

ARCHS = tuple(CONTEXTS) + tuple(WIDER) + ("medium",)


def _blocks(model):
    """The convolutions in order with, for each, how its input channels split
    into the outputs of earlier convolutions (index into the list, -1 the image)."""
    down0, down1 = model.down[0], model.down[2]
    convs = [down0, down1, model.patch[0]] + [c[0] for c in model.ctx] + [model.head[0], model.head[2]]
    sources = [[-1], [0], [-1], [1, 2]]
    for i in range(1, len(model.ctx)):
        sources.append([2 + i])
    sources.append([1, 2] + [3 + i for i in range(len(model.ctx))])
    sources.append([3 + len(model.ctx)])
    return convs, sources


def widen(small, wide):
    """Copies a trained network into a wider one of the same layout so that the
    wide one computes exactly the same output: every added channel gets small
    random input weights and zero weight into every later layer, so training
    grows it from there."""
    a, src_a = _blocks(small)
    b, src_b = _blocks(wide)
    assert len(a) == len(b) and src_a == src_b, "the two networks differ in layout"
    with torch.no_grad():
        for i, (ca, cb) in enumerate(zip(a, b)):
            assert ca.kernel_size == cb.kernel_size and ca.dilation == cb.dilation
            wb = cb.weight
            wb.mul_(0.25)  # the added outputs start small
            cb.bias.zero_()
            # input channel map: each source's channels sit at its own offset
            off_a = off_b = 0
            in_map = []
            for s in src_a[i]:
                n_a = 1 if s < 0 else a[s].out_channels
                n_b = 1 if s < 0 else b[s].out_channels
                in_map.append((off_a, off_b, n_a, n_b))
                off_a += n_a
                off_b += n_b
            out_a = ca.out_channels
            for (oa, ob, na, nb) in in_map:
                wb[:out_a, ob:ob + na] = ca.weight[:, oa:oa + na]
                wb[:out_a, ob + na:ob + nb] = 0.0  # the added inputs reach no old output
                # added outputs keep their random weights from every input
            cb.bias[:out_a] = ca.bias
            if i == len(a) - 1:
                assert cb.out_channels == out_a
            # the added outputs feed later layers only through zero weights
            # (set when those layers copy their inputs above); the last layer's
            # added inputs must be zero for every output:
        last_hidden = b[-2].out_channels - a[-2].out_channels
        if last_hidden:
            b[-1].weight[:, a[-2].out_channels:] = 0.0
    return wide


def make(name, arch="small"):
    return MicroUNet(arch)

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
        if arch in CONTEXTS:
            width, dilations = CONTEXTS[arch]
            down_c = 32
            self.down = nn.Sequential(
                nn.Conv2d(1, 16, 4, stride=4), r(),
                nn.Conv2d(16, down_c, 3, stride=2, padding=1), r(),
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
        self.patch = nn.Sequential(nn.Conv2d(1, 16, 8, stride=8), r())
        ctx = []
        c_in = down_c + 16
        for d in dilations:
            ctx.append(nn.Sequential(nn.Conv2d(c_in, width, 3, padding=d, dilation=d), r()))
            c_in = width
        self.ctx = nn.ModuleList(ctx)
        self.head = nn.Sequential(
            nn.Conv2d(width * len(dilations) + down_c + 16, 24, 1), r(),
            nn.Conv2d(24, 1, 1),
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

ARCHS = tuple(CONTEXTS) + ("medium",)


def make(name, arch="small"):
    return MicroUNet(arch)

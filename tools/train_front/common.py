"""Shared pieces of the aligned-front training scripts: seeding, shard loading,
the small building blocks of the networks and the ONNX export.

Run the scripts with Debian's /usr/bin/python3 (python3-torch, python3-onnx,
python3-numpy). The shards come from the C++ data tool (build/tools/front_data/
front_data), which cuts every network input with the scanner's own code.
"""
import os
import random
import time

import numpy as np
import onnx
import torch
from torch import nn

# ONNX Runtime 1.23 loads IR version 8; opset 13 has every operator used here.
OPSET = 13
IR_VERSION = 8
# Training threads (ORVEL_TRAIN_THREADS, default 2). On a machine shared with
# other work keep it at 3 or fewer: two trained faster than three here when the
# other cores were busy, because OpenMP threads wait on each other.
THREADS = max(1, int(os.environ.get("ORVEL_TRAIN_THREADS", "2")))
# Shards and checkpoints go here unless --cache says otherwise (build/ is not
# part of the repository).
DEFAULT_CACHE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "build", "train_cache",
                                             "front"))


def checkpoint_path(args, name):
    """--ckpt, or CACHE/name; its folder is made."""
    path = args.ckpt or os.path.join(args.cache, name)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    return path


def setup(seed):
    torch.set_num_threads(THREADS)
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)


def load_shards(cache, names, suffixes):
    """Memory-maps <cache>/<name>_<suffix>.npy for every name; returns one list per suffix."""
    out = {s: [] for s in suffixes}
    for n in names:
        for s in suffixes:
            out[s].append(np.load(os.path.join(cache, n + "_" + s + ".npy"), mmap_mode="r"))
    return [out[s] for s in suffixes]


class Index:
    """A shuffled index over several memory-mapped shards."""

    def __init__(self, arrays, rng):
        self.pairs = [(a, i) for a, arr in enumerate(arrays) for i in range(len(arr))]
        self.rng = rng

    def batches(self, size):
        order = self.rng.permutation(len(self.pairs))
        for k in range(0, len(order) - size + 1, size):
            idx = [self.pairs[j] for j in order[k:k + size]]
            # Sorted reads keep the memory-mapped access sequential.
            yield sorted(idx)


def cbr(cin, cout, k=3, stride=1, dilation=1):
    pad = dilation * (k // 2)
    return nn.Sequential(nn.Conv2d(cin, cout, k, stride, pad, dilation=dilation, bias=False),
                         nn.BatchNorm2d(cout), nn.ReLU(inplace=True))


class DWBlock(nn.Module):
    """Depthwise 3 x 3 (dilated) then pointwise, with a residual path."""

    def __init__(self, c, dilation=1):
        super().__init__()
        self.dw = nn.Sequential(nn.Conv2d(c, c, 3, 1, dilation, dilation=dilation, groups=c, bias=False),
                                nn.BatchNorm2d(c), nn.ReLU(inplace=True))
        self.pw = nn.Sequential(nn.Conv2d(c, c, 1, bias=False), nn.BatchNorm2d(c))
        self.act = nn.ReLU(inplace=True)

    def forward(self, x):
        return self.act(x + self.pw(self.dw(x)))


class GlobalContext(nn.Module):
    """Adds a feature of the whole image to every position (polarity, contrast)."""

    def __init__(self, c):
        super().__init__()
        self.fc = nn.Sequential(nn.Conv2d(c, c, 1), nn.ReLU(inplace=True))

    def forward(self, x):
        return x + self.fc(torch.mean(x, dim=(2, 3), keepdim=True))


def load_widened(model, state, transposed=(), special=None):
    """Loads a checkpoint into a network at least as wide as the one that wrote it.

    Every tensor's old block is copied and the weights from added input channels
    into old output channels are zeroed, so the wider network starts out
    computing exactly what the narrow one did (in eval mode); the added channels
    start from their own initialisation and learn from there. `transposed` names
    the transposed convolutions (weights [in, out, ...]); `special` maps a
    tensor's name to a function(new, old) for layers that concatenate."""
    own = model.state_dict()
    with torch.no_grad():
        for name, old in state.items():
            new = own[name]
            if new.shape == old.shape:
                new.copy_(old)
                continue
            if special and name in special:
                special[name](new, old)
                continue
            if old.dim() == 4 and name in transposed:
                new[old.shape[0]:, :old.shape[1]] = 0
            elif old.dim() == 4 and new.shape[1] > old.shape[1]:
                new[:old.shape[0], old.shape[1]:] = 0
            new[tuple(slice(0, n) for n in old.shape)] = old
    model.load_state_dict(own)


def load_onnx(model, path):
    """Loads an exported network (its batch norms folded into the convolutions)
    into the network: every convolution takes the exported weights and bias, and
    each batch norm after one holds the identity with the bias as its shift. A
    layer that the export left unfolded (a batch norm after a transposed
    convolution) keeps its own name in the file and is copied by it. Train such
    a network with frozen batch norms (freeze_bn), since batch statistics would
    no longer match the folded weights."""
    from onnx import numpy_helper
    m = onnx.load(path)
    init = {t.name: numpy_helper.to_array(t) for t in m.graph.initializer}
    convs = [n for n in m.graph.node if n.op_type == "Conv"]
    mods = [(name, mod) for name, mod in model.named_modules() if isinstance(mod, nn.Conv2d)]
    assert len(convs) == len(mods), "the exported graph has %d convolutions, the network %d" % (len(convs), len(mods))
    owners = {}
    for name, mod in model.named_modules():
        if isinstance(mod, nn.Sequential):
            for a, b in zip(list(mod)[:-1], list(mod)[1:]):
                if isinstance(a, nn.Conv2d) and isinstance(b, nn.BatchNorm2d):
                    owners[id(a)] = b
    with torch.no_grad():
        for node, (name, conv) in zip(convs, mods):
            w = torch.from_numpy(init[node.input[1]].copy())
            assert w.shape == conv.weight.shape, "%s: %s against %s" % (name, tuple(w.shape), tuple(conv.weight.shape))
            conv.weight.copy_(w)
            bias = torch.from_numpy(init[node.input[2]].copy()) if len(node.input) > 2 else torch.zeros(w.shape[0])
            bn = owners.get(id(conv))
            if bn is not None:
                bn.running_mean.zero_()
                bn.running_var.fill_(1.0 - bn.eps)
                bn.weight.fill_(1.0)
                bn.bias.copy_(bias)
            else:
                conv.bias.copy_(bias)
        folded = {id(b) for b in owners.values()}
        for name, mod in model.named_modules():
            if isinstance(mod, nn.Conv2d) or id(mod) in folded:
                continue
            for key, t in list(mod.named_parameters(recurse=False)) + list(mod.named_buffers(recurse=False)):
                full = name + "." + key
                if full in init:
                    v = torch.from_numpy(init[full].copy())
                    assert v.shape == t.shape, "%s: %s against %s" % (full, tuple(v.shape), tuple(t.shape))
                    t.copy_(v)


def freeze_bn(model):
    """Batch norms keep their running statistics (eval mode) while the rest trains."""
    for m in model.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.eval()


def export_onnx(model, dummy, path, input_names, output_names):
    """Exports in eval mode, pins the IR version and checks the file."""
    model.eval()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with torch.no_grad():
        torch.onnx.export(model, dummy, tmp, opset_version=OPSET, input_names=input_names,
                          output_names=output_names, do_constant_folding=True)
    m = onnx.load(tmp)
    m.ir_version = IR_VERSION
    m.producer_name = "orvel-train"
    onnx.checker.check_model(m)
    onnx.save(m, path)
    os.remove(tmp)
    return os.path.getsize(path)


class Clock:
    def __init__(self):
        self.t0 = time.time()

    def __call__(self):
        return time.time() - self.t0

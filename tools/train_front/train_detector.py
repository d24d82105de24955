#!/usr/bin/python3
"""Trains the aligned-front angle detector and exports
models/dm_aligned_detector_df3_a2.onnx.

Input "input" [1,3,256,256]: the letterboxed search region, planar RGB / 255.
Outputs, one candidate per cell of a 16 x 16 grid (N = 256):
  "boxes_norm" [1,N,4]  x1, y1, x2, y2 as fractions of the input
  "scores"     [1,N,2]  sigmoid class scores, class 0 the 8 x 32 symbol
  "angle"      [1,N,6]  sin 2t, cos 2t, (unused), (unused), sin 4t, cos 4t
The box and angle conventions are in README.md.
"""
import argparse
import math
import os
import sys

import numpy as np
import torch
from torch import nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
GRID = 16            # cells per side (stride 16 on the 256-pixel input)
BASE_SIZE = 0.25     # box side (fraction of the input) at a zero size logit
MAX_SHIFT = 2.0      # cells a candidate's centre may move from its cell
GATE = 0.52986       # the front's default confidence gate


class Detector(nn.Module):
    def __init__(self, c=(8, 16, 32, 64)):
        super().__init__()
        self.body = nn.Sequential(
            common.cbr(3, c[0], 3, 2), common.cbr(c[0], c[1], 3, 2), common.cbr(c[1], c[2], 3, 2),
            common.cbr(c[2], c[3], 3, 2),
            common.DWBlock(c[3], 1), common.DWBlock(c[3], 2), common.GlobalContext(c[3]),
            common.DWBlock(c[3], 4), common.DWBlock(c[3], 1))
        self.head = nn.Conv2d(c[3], 4 + 2 + 6, 1)
        gy, gx = torch.meshgrid(torch.arange(GRID, dtype=torch.float32),
                                torch.arange(GRID, dtype=torch.float32), indexing="ij")
        self.register_buffer("gx", gx.reshape(1, -1, 1) + 0.5)
        self.register_buffer("gy", gy.reshape(1, -1, 1) + 0.5)

    def raw(self, x):
        p = self.head(self.body(x))                      # B, 12, 16, 16
        return p.flatten(2).transpose(1, 2)              # B, 256, 12

    def decode(self, p):
        cx = (self.gx + MAX_SHIFT * torch.tanh(p[:, :, 0:1])) / GRID
        cy = (self.gy + MAX_SHIFT * torch.tanh(p[:, :, 1:2])) / GRID
        w = BASE_SIZE * torch.exp(torch.clamp(p[:, :, 2:3], -4.0, 1.5))
        h = BASE_SIZE * torch.exp(torch.clamp(p[:, :, 3:4], -4.0, 1.5))
        boxes = torch.cat([cx - 0.5 * w, cy - 0.5 * h, cx + 0.5 * w, cy + 0.5 * h], 2)
        return boxes, torch.sigmoid(p[:, :, 4:6]), torch.tanh(p[:, :, 6:12])

    def forward(self, x):
        return self.decode(self.raw(x))


PAD = 114.0 / 255.0  # the letterbox bars' grey


def unfold_bn(model, xs, ys, it, rng, batches):
    """Turns the identity batch norms that common.load_onnx leaves into ones that can
    learn: each convolution's output statistics are measured over many batches
    with the network computing the exported function (eval mode), and every
    batch norm then takes them as running statistics with a scale and shift that
    give back exactly the exported function in eval mode (and nearly so with
    batch statistics in training)."""
    pairs = []
    for mod in model.modules():
        if isinstance(mod, nn.Sequential):
            for a, b in zip(list(mod)[:-1], list(mod)[1:]):
                if isinstance(a, nn.Conv2d) and isinstance(b, nn.BatchNorm2d):
                    pairs.append((a, b))
    sums = {id(b): [0.0, 0.0, 0] for _, b in pairs}

    def hook_for(bn):
        def hook(_, __, out):
            y = out.detach().double()
            acc = sums[id(bn)]
            acc[0] = acc[0] + y.sum((0, 2, 3))
            acc[1] = acc[1] + (y * y).sum((0, 2, 3))
            acc[2] += y.shape[0] * y.shape[2] * y.shape[3]
        return hook

    hooks = [conv.register_forward_hook(hook_for(bn)) for conv, bn in pairs]
    model.eval()
    with torch.no_grad():
        for _ in range(batches):
            x, _ = load_batch(xs, ys, next(it), rng, True)
            model.raw(x)
    for h in hooks:
        h.remove()
    with torch.no_grad():
        for _, bn in pairs:
            s, ss, n = sums[id(bn)]
            mean = s / n
            var = (ss / n - mean * mean).clamp(min=0.0)
            shift = bn.bias.detach().double().clone()  # the exported bias
            bn.running_mean.copy_(mean.float())
            bn.running_var.copy_(var.float())
            bn.weight.copy_(torch.sqrt(var + bn.eps).float())
            bn.bias.copy_((shift + mean).float())
    model.train()


def load_batch(xs, ys, idx, rng, augment, low_contrast=0.0):
    x = np.stack([xs[a][i] for a, i in idx]).astype(np.float32) / 255.0
    y = np.stack([ys[a][i] for a, i in idx]).astype(np.float32).copy()
    if augment:
        for k in range(len(x)):
            if rng.random() < low_contrast:
                # Flatter picture around the bars' grey (the bars stay exact), back on
                # the byte grid: the faint symbols are the ones the detector misses.
                c = rng.uniform(0.4, 1.0)
                x[k] = np.round((PAD + (x[k] - PAD) * c) * 255.0) / 255.0
            if rng.random() < 0.5:  # mirror left-right: the angle changes sign
                x[k] = x[k][:, :, ::-1]
                y[k, 1], y[k, 3] = 1.0 - y[k, 3], 1.0 - y[k, 1]
                y[k, 6] = -y[k, 6]
                y[k, 8] = -y[k, 8]
            if rng.random() < 0.5:  # mirror top-bottom
                x[k] = x[k][:, ::-1, :]
                y[k, 2], y[k, 4] = 1.0 - y[k, 4], 1.0 - y[k, 2]
                y[k, 6] = -y[k, 6]
                y[k, 8] = -y[k, 8]
    return torch.from_numpy(np.ascontiguousarray(x)), torch.from_numpy(y)


def weighted_batches(arrays, weights, size, rng):
    """Endless batches drawing each frame's shard by weight (shards of hard or
    medium frames can outweigh their size); sorted reads keep memory maps sequential."""
    w = np.asarray(weights, dtype=np.float64)
    w = w / w.sum()
    while True:
        shard = rng.choice(len(arrays), size=size, p=w)
        yield sorted((int(a), int(rng.integers(len(arrays[a])))) for a in shard)


def recalibrate_bn(model, xs, ys, it, rng, batches):
    """Batch-norm statistics averaged over many batches instead of the last few
    (momentum 0.1 over batches of 16 mixed frames leaves them noisy)."""
    if batches <= 0:
        return
    for m in model.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.reset_running_stats()
            m.momentum = None  # cumulative average
    model.train()
    with torch.no_grad():
        for _ in range(batches):
            x, _ = load_batch(xs, ys, next(it), rng, True)
            model.raw(x)
    for m in model.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.momentum = 0.1


def box_iou(a, b):
    iw = (torch.min(a[..., 2], b[..., 2]) - torch.max(a[..., 0], b[..., 0])).clamp(min=0)
    ih = (torch.min(a[..., 3], b[..., 3]) - torch.max(a[..., 1], b[..., 1])).clamp(min=0)
    inter = iw * ih
    ua = (a[..., 2] - a[..., 0]) * (a[..., 3] - a[..., 1]) + (b[..., 2] - b[..., 0]) * (b[..., 3] - b[..., 1])
    return inter / (ua - inter + 1e-9)


def targets(y):
    """Positive cells: those within one cell (each axis) of the box centre."""
    B = y.shape[0]
    present = y[:, 0] > 0.5
    cx = (y[:, 1] + y[:, 3]) * 0.5 * GRID
    cy = (y[:, 2] + y[:, 4]) * 0.5 * GRID
    g = torch.arange(GRID, dtype=torch.float32) + 0.5
    gx = g.view(1, 1, GRID).expand(B, GRID, GRID).reshape(B, -1)
    gy = g.view(1, GRID, 1).expand(B, GRID, GRID).reshape(B, -1)
    pos = ((gx - cx[:, None]).abs() <= 1.0) & ((gy - cy[:, None]).abs() <= 1.0) & present[:, None]
    return pos


RECT_ASPECT = 0.423


def code_length(w, h, s2, c2, aspect):
    """The code length that the front reads from an axis-aligned box (its
    codeLengthFromBox), the long axis given by sin 2t and cos 2t."""
    t = 0.5 * torch.atan2(s2, c2)
    c, s = torch.cos(t).abs(), torch.sin(t).abs()
    a = c + aspect * s
    b = s + aspect * c
    return (w * a + h * b) / (a * a + b * b)


def long_axis_error(pb, tb, ta):
    """A rect box's error along the symbol's long axis, in parts of the label's
    code length: the centre's shift along the axis plus how much shorter the
    box's code length is than the label's. Either cuts modules off one end of
    the aligned crop; a box a little too long only shrinks the symbol in it."""
    t = 0.5 * torch.atan2(ta[:, 0], ta[:, 1])
    ux, uy = torch.cos(t), torch.sin(t)
    dx = (pb[:, 0] + pb[:, 2] - tb[:, 0] - tb[:, 2]) * 0.5
    dy = (pb[:, 1] + pb[:, 3] - tb[:, 1] - tb[:, 3]) * 0.5
    lt = code_length(tb[:, 2] - tb[:, 0], tb[:, 3] - tb[:, 1], ta[:, 0], ta[:, 1], RECT_ASPECT).clamp(min=1e-3)
    lp = code_length(pb[:, 2] - pb[:, 0], pb[:, 3] - pb[:, 1], ta[:, 0], ta[:, 1], RECT_ASPECT)
    return ((dx * ux + dy * uy).abs() + F.relu(lt - lp)) / lt


def loss_fn(model, x, y, undersize=0.0, square_angle=1.0, rect_axis=0.0):
    """undersize adds that much again to the size error of a square's box smaller
    than its label: a short box cuts the symbol's corners out of the aligned crop,
    a long one only shrinks it a little. square_angle weighs the squares' 4t
    features: a turned crop cuts a square's corners too. rect_axis weighs a rect
    box's error along the symbol's long axis (long_axis_error)."""
    p = model.raw(x)
    boxes, _, angle = model.decode(p)
    pos = targets(y)                                       # B, N
    cls = y[:, 5].long()
    t_cls = torch.zeros_like(p[:, :, 4:6])
    t_cls[pos] = F.one_hot(cls, 2).float()[:, None, :].expand(-1, pos.shape[1], -1)[pos]
    npos = max(1, int(pos.sum()))
    l_cls = F.binary_cross_entropy_with_logits(p[:, :, 4:6], t_cls, reduction="sum") / npos
    if pos.any():
        tb = y[:, None, 1:5].expand(-1, pos.shape[1], -1)[pos]
        pb = boxes[pos]
        l_box = (pb - tb).abs().sum(1).mean() * GRID * 0.25 + (1.0 - box_iou(pb, tb)).mean() * 2.0
        rect = (cls[:, None].expand(-1, pos.shape[1])[pos] == 0).float()
        if undersize > 0:
            short = F.relu((tb[:, 2:4] - tb[:, 0:2]) - (pb[:, 2:4] - pb[:, 0:2])).sum(1)
            l_box = l_box + (short * (1.0 - rect)).mean() * GRID * 0.25 * undersize
        ta = y[:, None, 6:10].expand(-1, pos.shape[1], -1)[pos]
        if rect_axis > 0 and rect.sum() > 0:
            along = long_axis_error(pb, tb, ta)
            l_box = l_box + (along * rect).sum() / rect.sum() * rect_axis
        pa = angle[pos][:, [0, 1, 4, 5]]
        err = (pa - ta) ** 2
        l_ang = ((err[:, 0] + err[:, 1]) * rect
                 + (err[:, 2] + err[:, 3]) * (rect + (1.0 - rect) * square_angle)).mean() * 2.0
    else:
        l_box = l_ang = torch.zeros(())
    return l_cls + l_box + l_ang, (float(l_cls), float(l_box), float(l_ang))


def postprocess(boxes, scores, angles):
    """The engine's postprocess for one image (numpy), in network fractions."""
    best = scores.max(1)
    d = int(np.argmax(best))
    bb = boxes * 256.0
    iw = np.clip(np.minimum(bb[:, 2], bb[d, 2]) - np.maximum(bb[:, 0], bb[d, 0]), 0, None)
    ih = np.clip(np.minimum(bb[:, 3], bb[d, 3]) - np.maximum(bb[:, 1], bb[d, 1]), 0, None)
    inter = iw * ih
    area = (bb[:, 2] - bb[:, 0]) * (bb[:, 3] - bb[:, 1])
    iou = inter / (area + area[d] - inter + 1e-9)
    m = (iou >= 0.5) & (best >= 0.05)
    acc = (angles[m] * best[m, None]).sum(0) / max(best[m].sum(), 1e-9)
    cls = int(np.argmax(scores[d]))
    ang = math.atan2(acc[0], acc[1]) * 0.5 if cls == 0 else math.atan2(acc[4], acc[5]) * 0.25
    return best[d], cls, ang, boxes[d]


def evaluate(model, xs, ys, count=300):
    model.eval()
    n = hit = clsok = 0
    errs, along = [], []
    with torch.no_grad():
        for s in range(0, min(count, len(xs[0])), 25):
            idx = [(0, i) for i in range(s, min(s + 25, len(xs[0])))]
            x, y = load_batch(xs, ys, idx, None, False)
            b, sc, an = model(x)
            for k in range(len(idx)):
                if y[k, 0] < 0.5:
                    continue
                n += 1
                score, cls, ang, box = postprocess(b[k].numpy(), sc[k].numpy(), an[k].numpy())
                iou = float(box_iou(torch.tensor(box), y[k, 1:5]))
                if score >= GATE and iou >= 0.5:
                    hit += 1
                if int(y[k, 5]) == 0:
                    along.append(float(long_axis_error(torch.tensor(box)[None].float(), y[k:k + 1, 1:5],
                                                       y[k:k + 1, 6:8])[0]))
                if cls == int(y[k, 5]):
                    clsok += 1
                    period = math.pi if cls == 0 else math.pi / 2
                    t = math.atan2(y[k, 6], y[k, 7]) * 0.5 if cls == 0 else math.atan2(y[k, 8], y[k, 9]) * 0.25
                    dlt = (ang - t + period / 2) % period - period / 2
                    errs.append(abs(dlt) * 180 / math.pi)
    model.train()
    return (hit / max(n, 1), clsok / max(n, 1), float(np.median(errs)) if errs else -1.0,
            float(np.median(along)) if along else -1.0, float(np.quantile(along, 0.9)) if along else -1.0)


def export(model, out):
    path = os.path.join(out, "dm_aligned_detector_df3_a2.onnx")
    size = common.export_onnx(model, torch.zeros(1, 3, 256, 256), path, ["input"],
                              ["boxes_norm", "scores", "angle"])
    print("exported", path, size, "bytes", flush=True)


def main():
    ap = argparse.ArgumentParser()
    # The defaults are the shipped detector's configuration (its last stage).
    ap.add_argument("--cache", default=common.DEFAULT_CACHE, help="folder of the shards and checkpoints")
    ap.add_argument("--data", default="det_det1")
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--seed", type=int, default=16)
    ap.add_argument("--init", default="", help="checkpoint, or several (comma-separated) to average")
    ap.add_argument("--width", default="12,24,48,96", help="channels at strides 2, 4, 8 and 16")
    ap.add_argument("--low-contrast", type=float, default=0.2, help="share of frames flattened")
    ap.add_argument("--weights", default="", help="sampling weight per shard (default: by size)")
    ap.add_argument("--undersize", type=float, default=1.0, help="extra weight on square boxes smaller than the label")
    ap.add_argument("--square-angle", type=float, default=2.0, help="weight of the squares' angle features")
    ap.add_argument("--rect-axis", type=float, default=0.0,
                    help="weight of a rect box's error along the long axis (centre shift and shortfall)")
    ap.add_argument("--init-onnx", default="", help="start from an exported detector; batch norms stay frozen")
    ap.add_argument("--unfold-bn", type=int, default=0,
                    help="with --init-onnx: measure the batch norms' statistics over this many batches and let them learn")
    ap.add_argument("--export-every", type=int, default=1500)
    ap.add_argument("--bn-batches", type=int, default=0, help="batches for the final batch-norm statistics")
    ap.add_argument("--ckpt", default="", help="checkpoint file (default: CACHE/detector.pt)")
    ap.add_argument("--out", default=os.path.join(ROOT, "models"))
    args = ap.parse_args()
    args.ckpt = common.checkpoint_path(args, "detector.pt")
    common.setup(args.seed)
    rng = np.random.default_rng(args.seed)
    xs, ys = common.load_shards(args.cache, args.data.split(","), ["x", "y"])
    hold = 300
    xv, yv = [xs[0][-hold:]], [ys[0][-hold:]]
    xs[0], ys[0] = xs[0][:-hold], ys[0][:-hold]
    print("train frames", sum(len(a) for a in xs), flush=True)
    model = Detector(tuple(int(c) for c in args.width.split(",")))
    if args.init:
        # Several checkpoints of runs from one start are averaged weight by weight; a
        # narrower checkpoint is copied into the wider network.
        states = [torch.load(f) for f in args.init.split(",")]
        common.load_widened(model, {k: sum(st[k] for st in states) / len(states) if states[0][k].is_floating_point()
                                    else states[0][k] for k in states[0]})
    frozen = bool(args.init_onnx) and args.unfold_bn <= 0
    if args.unfold_bn > 0 and not args.init_onnx:
        ap.error("--unfold-bn unfolds the batch norms of --init-onnx")
    if frozen and args.bn_batches > 0:
        ap.error("--bn-batches needs batch norms that learn: not with --init-onnx alone (add --unfold-bn)")
    if args.init_onnx:
        common.load_onnx(model, args.init_onnx)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    clock = common.Clock()
    budget = args.minutes * 60
    index = common.Index(xs, rng)
    it = index.batches(args.batch)
    if args.weights:
        weights = [float(v) for v in args.weights.split(",")]
        assert len(weights) == len(xs), "one weight per shard"
        it = weighted_batches(xs, weights, args.batch, rng)
    if args.unfold_bn > 0:
        unfold_bn(model, xs, ys, it, rng, args.unfold_bn)
        print("batch norms unfolded over %d batches" % args.unfold_bn, flush=True)
        print("  val recall@0.5 %.3f  class %.3f  angle median %.2f deg  rect long-axis error median %.3f p90 %.3f"
              % evaluate(model, xv, yv), flush=True)
    step, run = 0, None
    while clock() < budget:
        frac = min(clock() / budget, 1.0)
        for g in opt.param_groups:
            g["lr"] = args.lr * (0.02 + 0.98 * 0.5 * (1 + np.cos(np.pi * frac)))
        idx = next(it, None)
        if idx is None:
            it = index.batches(args.batch)
            idx = next(it)
        x, y = load_batch(xs, ys, idx, rng, True, args.low_contrast)
        if frozen:
            common.freeze_bn(model)
        loss, parts = loss_fn(model, x, y, args.undersize, args.square_angle, args.rect_axis)
        opt.zero_grad()
        loss.backward()
        opt.step()
        v = np.array(parts)
        run = v if run is None else 0.98 * run + 0.02 * v
        step += 1
        if step % 100 == 0:
            print("step %d  %.1f min  cls %.4f box %.4f ang %.4f" % (step, clock() / 60, *run), flush=True)
        if step % 500 == 0:
            torch.save(model.state_dict(), args.ckpt)
            print("  val recall@0.5 %.3f  class %.3f  angle median %.2f deg  rect long-axis error median %.3f p90 %.3f"
                  % evaluate(model, xv, yv), flush=True)
        if step % args.export_every == 0:
            export(model, args.out)
            model.train()
            if frozen:
                common.freeze_bn(model)
    if args.bn_batches > 0:
        if not args.weights:
            it = index.batches(args.batch)
        recalibrate_bn(model, xs, ys, it, rng, args.bn_batches)
    torch.save(model.state_dict(), args.ckpt)
    print("done: %d steps in %.1f min" % (step, clock() / 60), flush=True)
    print("  val recall@0.5 %.3f  class %.3f  angle median %.2f deg  rect long-axis error median %.3f p90 %.3f"
                  % evaluate(model, xv, yv), flush=True)
    export(model, args.out)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Trains the constellation field network (one fully convolutional network for
both symbols) and exports the rect [1,1,152,360] and square [1,1,152,152] files.

Input: gray band / 255. Output: 3 logit maps at stride 2 (see README.md).
"""
import argparse
import copy
import os
import sys

import numpy as np
import torch
from torch import nn
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import calibrate_fields  # noqa: E402
import common  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


class FieldNet(nn.Module):
    """Encoder to stride 8 with dilated context and a whole-image feature, one
    skip at stride 4, and a pixel shuffle to the stride-2 output."""

    def __init__(self, c1=8, c2=24, c3=32):
        super().__init__()
        self.stem = common.cbr(1, c1, 3, 2)
        self.down1 = common.cbr(c1, c2, 3, 2)
        self.down2 = common.cbr(c2, c3, 3, 2)
        self.ctx = nn.Sequential(common.DWBlock(c3, 1), common.DWBlock(c3, 2), common.DWBlock(c3, 4),
                                 common.GlobalContext(c3), common.DWBlock(c3, 8))
        self.up = nn.Sequential(nn.ConvTranspose2d(c3, c2, 2, 2, bias=False), nn.BatchNorm2d(c2),
                                nn.ReLU(inplace=True))
        self.fuse = nn.Sequential(common.cbr(2 * c2, c2, 1), common.DWBlock(c2, 1))
        self.head = nn.Conv2d(c2, 3 * 4, 1)
        self.shuffle = nn.PixelShuffle(2)

    def forward(self, x):
        s2 = self.stem(x)
        s4 = self.down1(s2)
        s8 = self.ctx(self.down2(s4))
        y = self.fuse(torch.cat([self.up(s8), s4], 1))
        return self.shuffle(self.head(y))


CHANNEL_WEIGHT = torch.tensor([1.0, 0.5, 0.5]).view(1, 3, 1, 1)


def widen_fuse(new, old, c2_new):
    """fuse's input is cat(up, skip): the skip block moves up by the added width."""
    c2_old = old.shape[1] // 2
    new[:, :] = 0
    for src, dst in ((0, 0), (c2_old, c2_new)):
        new[:old.shape[0], dst:dst + c2_old] = old[:, src:src + c2_old]
    torch.nn.init.normal_(new[old.shape[0]:], std=0.05)


def beside_symbol(target, reach):
    """Cells within `reach` cells of the symbol's modules but outside the box
    around them: the quiet zone and the metal next to it ([B, H, W], bool)."""
    def span(any_ink):  # from the first to the last row (or column) with ink
        return (any_ink.cumsum(1) > 0) & (any_ink.flip(1).cumsum(1).flip(1) > 0)

    ink = target.amax(dim=1) > 0.05
    near = F.max_pool2d(ink[:, None].float(), 2 * reach + 1, 1, reach)[:, 0] > 0
    inside = span(ink.any(dim=1))[:, None, :] & span(ink.any(dim=2))[:, :, None]
    return near & ~inside


def loss_fn(logits, target, bare_weight=1.0, beside_weight=1.0, reach=12):
    # Positive cells are rare: weigh them up so the peaks reach well above the thresholds.
    w = (1.0 + 6.0 * target) * CHANNEL_WEIGHT
    if bare_weight != 1.0:
        # Crops of bare metal (no target anywhere): a lattice drawn there is the costly error.
        bare = (target.amax(dim=(1, 2, 3), keepdim=True) == 0).float()
        w = w * (1.0 + (bare_weight - 1.0) * bare)
    if beside_weight != 1.0:
        # A channel-0 peak next to the symbol widens the box that registration
        # starts from, and the side there loses its modules.
        w0 = w[:, 0] * (1.0 + (beside_weight - 1.0) * beside_symbol(target, reach).float())
        w = torch.cat([w0[:, None], w[:, 1:]], 1)
    return (F.binary_cross_entropy_with_logits(logits, target, reduction="none") * w).mean()


def keep_loss(logits, start_logits, weight):
    """Holds the line channels (1 and 2) to what the starting field answers on
    the same crop: a fine-tune aimed at channel 0 must not teach them new
    habits, such as drawing a finder on bare metal where a faint one might be."""
    if weight <= 0.0:
        return logits.new_zeros(())
    keep = torch.sigmoid(start_logits[:, 1:]).detach()
    return weight * F.binary_cross_entropy_with_logits(logits[:, 1:], keep)


def uncalibrate(model, as_prob, peak_thr=0.3):
    """Undoes calibrate_fields.py on a loaded network: channel 0's head bias
    (the first group of entries that the pixel shuffle takes) rises back by
    what the calibration took off."""
    delta = calibrate_fields.logit(as_prob) - calibrate_fields.logit(peak_thr)
    with torch.no_grad():
        model.head.bias[:model.shuffle.upscale_factor ** 2] += delta


def batch(xs, ts, idx, rng, augment):
    x = np.stack([xs[a][i] for a, i in idx]).astype(np.float32) / 255.0
    t = np.stack([ts[a][i] for a, i in idx]).astype(np.float32) / 255.0
    if augment:
        for k in range(len(x)):
            if rng.random() < 0.5:  # the ink is the finder's colour, so inverting keeps the labels
                x[k] = 1.0 - x[k]
            if rng.random() < 0.5:  # a half turn is just another symbol angle
                x[k] = x[k][::-1, ::-1]
                t[k] = t[k][:, ::-1, ::-1]
            a = np.exp(rng.normal(0, 0.15))
            b = rng.normal(0, 0.05)
            x[k] = np.clip((x[k] - 0.5) * a + 0.5 + b, 0, 1)
            # Round to bytes: the engine feeds byte / 255.
            x[k] = np.round(x[k] * 255.0) / 255.0
    return torch.from_numpy(np.ascontiguousarray(x[:, None])), torch.from_numpy(np.ascontiguousarray(t))


def evaluate(model, xs, ts, count=200):
    model.eval()
    tot, hit, false, peaks, beside = 0, 0, 0, 0, 0
    loss = 0.0
    with torch.no_grad():
        for start in range(0, min(count, len(xs[0])), 20):
            idx = [(0, i) for i in range(start, min(start + 20, len(xs[0])))]
            x, t = batch(xs, ts, idx, None, False)
            y = model(x)
            loss += float(loss_fn(y, t)) * len(idx)
            p = torch.sigmoid(y[:, 0])
            mx = F.max_pool2d(p[:, None], 3, 1, 1)[:, 0]
            pk = (p > 0.3) & (p >= mx)
            tmx = F.max_pool2d(t[:, None, 0], 3, 1, 1)[:, 0]
            tk = (t[:, 0] > 0.5) & (t[:, 0] >= tmx)  # cells at a module centre
            near_pk = F.max_pool2d(pk[:, None].float(), 3, 1, 1)[:, 0] > 0
            near_tk = F.max_pool2d(tk[:, None].float(), 5, 1, 2)[:, 0] > 0
            beside += int((pk & beside_symbol(t, 12)).sum())
            tot += int(tk.sum())
            hit += int((tk & near_pk).sum())
            peaks += int(pk.sum())
            false += int((pk & ~near_tk).sum())
    model.train()
    n = min(count, len(xs[0]))
    return loss / n, hit / max(tot, 1), false / max(peaks, 1), beside / max(n, 1)


VAL_LINE = "loss %.4f hit %.4f false %.4f beside %.3f"


def export(model, out):
    for name, w in (("rect", 360), ("square", 152)):
        path = os.path.join(out, "dm_aligned_constellation_x1nbq2_%s.onnx" % name)
        size = common.export_onnx(model, torch.zeros(1, 1, 152, w), path, ["input"], ["output"])
        print("exported", path, size, "bytes", flush=True)


def main():
    ap = argparse.ArgumentParser()
    # The defaults are the shipped square field's configuration; the shipped
    # rect field is the wider copy (--width 12,32,48 --symbols rect), see make_front.sh.
    ap.add_argument("--cache", default=common.DEFAULT_CACHE, help="folder of the shards and checkpoints")
    ap.add_argument("--rect", default="fld_rect1")
    ap.add_argument("--square", default="fld_square1")
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--batch", type=int, default=16)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--seed", type=int, default=16)
    ap.add_argument("--init", default="")
    ap.add_argument("--init-onnx", default="", help="start from an exported field (batch norms then stay frozen)")
    ap.add_argument("--init-as", type=float, default=0.0,
                    help="the calibration of --init-onnx (calibrate_fields.py --as), undone before training")
    ap.add_argument("--beside-weight", type=float, default=1.0,
                    help="loss weight of channel 0 in the cells beside the symbol (see beside_symbol)")
    ap.add_argument("--keep-weight", type=float, default=0.0,
                    help="with --init-onnx: loss weight that holds channels 1 and 2 to the starting field (keep_loss)")
    ap.add_argument("--width", default="8,24,32", help="channels at stride 2, 4 and 8")
    ap.add_argument("--symbols", default="rect,square", help="which crops to train on")
    ap.add_argument("--bare-weight", type=float, default=3.0, help="loss weight of crops without a symbol")
    ap.add_argument("--export-every", type=int, default=2000)
    ap.add_argument("--ckpt", default="", help="checkpoint file (default: CACHE/fields.pt)")
    ap.add_argument("--out", default=os.path.join(ROOT, "models"))
    args = ap.parse_args()
    if args.init and args.init_onnx:
        ap.error("--init and --init-onnx exclude each other")
    if args.init_as > 0 and not args.init_onnx:
        ap.error("--init-as undoes the calibration of --init-onnx")
    if args.keep_weight > 0 and not args.init_onnx:
        ap.error("--keep-weight holds the channels of --init-onnx")
    args.ckpt = common.checkpoint_path(args, "fields.pt")
    common.setup(args.seed)
    rng = np.random.default_rng(args.seed)

    rx, rt = common.load_shards(args.cache, args.rect.split(","), ["x", "t"])
    sx, st = common.load_shards(args.cache, args.square.split(","), ["x", "t"])
    # The last 200 crops of the first shard of each symbol are kept for validation.
    hold = 200
    rx_val, rt_val = [rx[0][-hold:]], [rt[0][-hold:]]
    sx_val, st_val = [sx[0][-hold:]], [st[0][-hold:]]
    rx[0], rt[0], sx[0], st[0] = rx[0][:-hold], rt[0][:-hold], sx[0][:-hold], st[0][:-hold]
    print("train crops: rect", sum(len(a) for a in rx), "square", sum(len(a) for a in sx), flush=True)

    model = FieldNet(*(int(c) for c in args.width.split(",")))
    if args.init:
        c2 = model.fuse[0][0].weight.shape[0]
        common.load_widened(model, torch.load(args.init), transposed={"up.0.weight"},
                            special={"fuse.0.0.weight": lambda new, old: widen_fuse(new, old, c2)})
    frozen = bool(args.init_onnx)
    if args.init_onnx:
        common.load_onnx(model, args.init_onnx)
        if args.init_as > 0:
            uncalibrate(model, args.init_as)
    start = None
    if args.keep_weight > 0:
        start = copy.deepcopy(model).eval()
        for p in start.parameters():
            p.requires_grad_(False)
    # Batches alternate between the kinds asked for, in this order.
    kinds = [k for k in ("rect", "square") if k in args.symbols.split(",")]
    assert kinds, "--symbols names rect, square or both"
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    clock = common.Clock()
    budget = args.minutes * 60
    step = 0
    ri, si = common.Index(rx, rng), common.Index(sx, rng)
    rit, sit = ri.batches(args.batch), si.batches(args.batch)
    run = 0.0
    while clock() < budget:
        frac = clock() / budget
        for g in opt.param_groups:  # cosine decay over the time budget
            g["lr"] = args.lr * (0.02 + 0.98 * 0.5 * (1 + np.cos(np.pi * min(frac, 1.0))))
        if kinds[step % len(kinds)] == "rect":
            idx = next(rit, None)
            if idx is None:
                rit = ri.batches(args.batch)
                idx = next(rit)
            x, t = batch(rx, rt, idx, rng, True)
        else:
            idx = next(sit, None)
            if idx is None:
                sit = si.batches(args.batch)
                idx = next(sit)
            x, t = batch(sx, st, idx, rng, True)
        if frozen:
            common.freeze_bn(model)
        y = model(x)
        loss = loss_fn(y, t, args.bare_weight, args.beside_weight)
        if start is not None:
            with torch.no_grad():
                y0 = start(x)
            loss = loss + keep_loss(y, y0, args.keep_weight)
        opt.zero_grad()
        loss.backward()
        opt.step()
        run = 0.98 * run + 0.02 * float(loss) if step else float(loss)
        step += 1
        if step % 200 == 0:
            print("step %d  %.1f min  loss %.4f  lr %.5f" % (step, clock() / 60, run, opt.param_groups[0]["lr"]),
                  flush=True)
        if step % 1000 == 0:
            torch.save(model.state_dict(), args.ckpt)
            print("  val rect  " + VAL_LINE % evaluate(model, rx_val, rt_val), flush=True)
            print("  val square " + VAL_LINE % evaluate(model, sx_val, st_val), flush=True)
        if step % args.export_every == 0:
            export(model, args.out)
            model.train()
    torch.save(model.state_dict(), args.ckpt)
    export(model, args.out)
    print("done: %d steps in %.1f min" % (step, clock() / 60), flush=True)
    print("  val rect  " + VAL_LINE % evaluate(model, rx_val, rt_val), flush=True)
    print("  val square " + VAL_LINE % evaluate(model, sx_val, st_val), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Trains one decoder network on sample shards and exports it to ONNX.

    /usr/bin/python3 tools/train_decoders/train.py --net square \
        --train 'build/train_cache/decoders/train/square_*.ods' \
        --val 'build/train_cache/decoders/val/square_*.ods' \
        --out models/dm_decoder_square_microunet.onnx --epochs 12

CPU only, seeded; --threads 3 or fewer on a machine shared with other work.
The architecture and raw-box share default to the shipped network's for --net
(make_models.sh gives every stage's full command). Needs
Debian's python3-torch, python3-onnx and python3-numpy (/usr/bin/python3).
"""
import argparse
import math
import os
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data  # noqa: E402
import export  # noqa: E402
import nets  # noqa: E402


HARD = 2  # facts[0]: scene difficulty 0 easy, 1 medium, 2 hard


def to_input(batch):
    """uint8 crops to the engines' scaling (pixel / 255); channels-last runs the
    convolutions several times faster on the CPU."""
    x = torch.from_numpy(batch).float().unsqueeze(1) * (1.0 / 255.0)
    return x.contiguous(memory_format=torch.channels_last)


def lower_contrast(batch, share, rng):
    """The rectangle reader feeds raw grey levels (no background normalisation),
    so faint marks reach the network with a few grey levels of contrast: squeeze
    a share of the crops towards their mean, shift their brightness and round
    back to whole grey levels. The label is unchanged."""
    pick = np.flatnonzero(rng.random(len(batch)) < share)
    if len(pick) == 0:
        return batch
    out = batch.copy()
    x = batch[pick].astype(np.float32)
    n = len(pick)
    gain = np.exp(rng.uniform(math.log(0.12), 0.0, n)).astype(np.float32)[:, None, None]
    shift = rng.uniform(-30.0, 30.0, n).astype(np.float32)[:, None, None]
    sigma = rng.uniform(0.0, 2.5, n).astype(np.float32)[:, None, None]
    m = x.mean(axis=(1, 2), keepdims=True)
    x = m + (x - m) * gain + shift + sigma * rng.standard_normal(x.shape, dtype=np.float32)
    out[pick] = np.clip(np.rint(x), 0, 255).astype(np.uint8)
    return out


def load_onnx_state(path):
    """The state dict of an exported network: its initialisers carry the
    parameter names of nets.MicroUNet."""
    import onnx
    from onnx import numpy_helper
    m = onnx.load(path)
    return {i.name: torch.from_numpy(numpy_helper.to_array(i).copy()) for i in m.graph.initializer}


def evaluate(model, images, labels, batch=256):
    model.eval()
    errs = []
    with torch.no_grad():
        for i in range(0, len(images), batch):
            x = to_input(images[i:i + batch])
            y = torch.from_numpy(labels[i:i + batch]).bool()
            pred = model(x) > 0
            errs.append((pred != y).flatten(1).sum(1).numpy())
    model.train()
    e = np.concatenate(errs)
    return {"module_err": float(e.mean()) / labels[0].size, "zero": float((e == 0).mean()),
            "le4": float((e <= 4).mean()), "le8": float((e <= 8).mean())}


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--net", required=True, choices=sorted(nets.SHAPES))
    p.add_argument("--train", required=True)
    p.add_argument("--val", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--epochs", type=int, default=10)
    p.add_argument("--batch", type=int, default=64)
    p.add_argument("--lr", type=float, default=3e-3)
    p.add_argument("--seed", type=int, default=15)
    p.add_argument("--threads", type=int, default=3)
    p.add_argument("--arch", default="", choices=[""] + list(nets.ARCHS),
                   help="default: the shipped network's (rect_long for rect, else wide)")
    p.add_argument("--init", default="", help="state dict (.pt) or exported network (.onnx) to start from")
    p.add_argument("--init-arch", default="",
                   help="architecture of --init when it differs from --arch: the network is widened "
                        "into --arch unchanged (nets.widen) before training")
    p.add_argument("--init-scale", type=float, default=1.0,
                   help="multiplies the last convolution of --init (4 undoes a shipped network's temper.py --divide 4)")
    p.add_argument("--raw-keep", type=float, default=None,
                   help="share of raw-box samples kept (their box errors make many unreadable); "
                        "default: the shipped network's (0 for rect, else 0.35)")
    p.add_argument("--hard-repeat", type=int, default=1,
                   help="times each hard-scene sample appears per epoch")
    p.add_argument("--contrast-aug", type=float, default=0.0,
                   help="share of samples whose contrast is lowered (and brightness shifted)")
    p.add_argument("--checkpoint", default="", help="where to keep the state dict")
    args = p.parse_args(argv)
    if not args.arch:
        args.arch = "rect_long" if args.net == "rect" else "wide"
    if args.raw_keep is None:
        args.raw_keep = 0.0 if args.net == "rect" else 0.35

    torch.set_num_threads(max(1, args.threads))
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    in_h, in_w, out_h, out_w = nets.SHAPES[args.net]

    t0 = time.time()
    if args.raw_keep == 0.0:  # drop the raw-box samples while reading (a large pool fits once)
        rng.random(data.count(args.train))  # the draw the share below makes, so seeds shuffle as before
        images, labels, facts = data.read_dir(args.train, keep=lambda f: f[:, 2] != 2)
    else:
        images, labels, facts = data.read_dir(args.train)
    if 0.0 < args.raw_keep < 1.0:
        keep = (facts[:, 2] != 2) | (rng.random(len(facts)) < args.raw_keep)
        images, labels, facts = images[keep], labels[keep], facts[keep]
    v_images, v_labels, v_facts = data.read_dir(args.val)
    if args.raw_keep == 0.0:  # judge the network on the warps it is trained for
        v_images, v_labels = v_images[v_facts[:, 2] != 2], v_labels[v_facts[:, 2] != 2]
    epoch_pool = np.arange(len(images))
    if args.hard_repeat > 1:
        hard = np.flatnonzero(facts[:, 0] == HARD)
        epoch_pool = np.concatenate([epoch_pool] + [hard] * (args.hard_repeat - 1))
    assert images.shape[1:] == (in_h, in_w) and labels.shape[1:] == (out_h, out_w)
    print(f"[{args.net}] {len(images)} training, {len(v_images)} validation samples "
          f"({time.time() - t0:.0f} s to load)", flush=True)

    model = nets.make(args.net, args.arch)
    if args.init:
        state = load_onnx_state(args.init) if args.init.endswith(".onnx") else torch.load(args.init)
        if args.init_scale != 1.0:
            last = [k for k in state if k.startswith("head.")][-2:]  # the last convolution's weight and bias
            for k in last:
                state[k] = state[k] * args.init_scale
        if args.init_arch and args.init_arch != args.arch:
            small = nets.make(args.net, args.init_arch)
            small.load_state_dict(state)
            nets.widen(small, model)
        else:
            model.load_state_dict(state)
    model = model.to(memory_format=torch.channels_last)
    n_params = sum(p.numel() for p in model.parameters())
    print(f"[{args.net}] {n_params} parameters", flush=True)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=1e-4)
    steps_per_epoch = len(epoch_pool) // args.batch
    total = steps_per_epoch * args.epochs
    sched = torch.optim.lr_scheduler.LambdaLR(
        opt, lambda s: min(1.0, (s + 1) / 200) * 0.5 * (1 + math.cos(math.pi * min(s, total) / total)))

    t_train = time.time()
    step = 0
    for epoch in range(args.epochs):
        order = epoch_pool[rng.permutation(len(epoch_pool))]
        running = 0.0
        for b in range(steps_per_epoch):
            idx = np.sort(order[b * args.batch:(b + 1) * args.batch])
            batch = images[idx]
            if args.contrast_aug > 0.0:
                batch = lower_contrast(batch, args.contrast_aug, rng)
            x = to_input(batch)
            y = torch.from_numpy(labels[idx]).float()
            loss = F.binary_cross_entropy_with_logits(model(x), y)
            opt.zero_grad()
            loss.backward()
            opt.step()
            sched.step()
            step += 1
            running += loss.item()
            if step % 100 == 0:
                print(f"[{args.net}] epoch {epoch} step {step}/{total} loss {running / 100:.4f} "
                      f"{time.time() - t_train:.0f} s", flush=True)
                running = 0.0
        m = evaluate(model, v_images, v_labels)
        print(f"[{args.net}] epoch {epoch} val module_err {m['module_err']:.5f} zero {m['zero']:.4f} "
              f"<=4 {m['le4']:.4f} <=8 {m['le8']:.4f} {time.time() - t_train:.0f} s", flush=True)
        if args.checkpoint:
            torch.save(model.state_dict(), args.checkpoint)

    print(f"[{args.net}] training took {time.time() - t_train:.0f} s", flush=True)
    export.export(model.to(memory_format=torch.contiguous_format), args.net, args.out)
    print(f"[{args.net}] exported {args.out}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

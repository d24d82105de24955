"""Reads the sample shards the decoder_data tool writes (see shards.h there)."""
import glob
import struct

import numpy as np

FACTS = 24


def read_shard(path):
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:4] != b"ODS1":
        raise ValueError(f"{path}: not a sample shard")
    in_h, in_w, out_h, out_w, count = struct.unpack("<5I", raw[4:24])
    rec = FACTS + in_h * in_w + out_h * out_w
    body = np.frombuffer(raw, dtype=np.uint8, offset=24, count=rec * count).reshape(count, rec)
    facts = body[:, :8].copy()
    images = body[:, FACTS:FACTS + in_h * in_w].reshape(count, in_h, in_w).copy()
    labels = body[:, FACTS + in_h * in_w:].reshape(count, out_h, out_w).copy()
    return images, labels, facts


def _paths_and_heads(patterns):
    paths = sorted({p for pattern in patterns.split(",") for p in glob.glob(pattern)})
    if not paths:
        raise FileNotFoundError(patterns)
    heads = []
    for path in paths:
        with open(path, "rb") as f:
            head = f.read(24)
        if head[:4] != b"ODS1":
            raise ValueError(f"{path}: not a sample shard")
        heads.append(struct.unpack("<5I", head[4:24]))
    return paths, heads


def count(patterns):
    """The number of samples in the shards, from their headers."""
    return sum(h[4] for h in _paths_and_heads(patterns)[1])


def read_dir(patterns, keep=None):
    """Reads every shard matching one of the comma-separated glob patterns into
    one set of arrays (filled shard by shard, so a large pool needs its own size
    in memory, not twice that). keep(facts) -> bool mask drops samples as each
    shard is read."""
    paths, heads = _paths_and_heads(patterns)
    dims = {h[:4] for h in heads}
    if len(dims) != 1:
        raise ValueError(f"{patterns}: shards of different shapes")
    in_h, in_w, out_h, out_w = dims.pop()
    total = sum(h[4] for h in heads)
    images = np.empty((total, in_h, in_w), np.uint8)
    labels = np.empty((total, out_h, out_w), np.uint8)
    facts = np.empty((total, 8), np.uint8)
    at = 0
    for path in paths:
        i, l, f = read_shard(path)
        if keep is not None:
            m = keep(f)
            i, l, f = i[m], l[m], f[m]
        n = len(i)
        images[at:at + n], labels[at:at + n], facts[at:at + n] = i, l, f
        at += n
    if at < total:  # shrink in place: the kept samples are at the front
        images = images[:at]
        labels, facts = labels[:at], facts[:at]
    return images, labels, facts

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


def read_dir(patterns):
    """Reads every shard matching one of the comma-separated glob patterns."""
    paths = sorted({p for pattern in patterns.split(",") for p in glob.glob(pattern)})
    parts = [read_shard(p) for p in paths]
    if not parts:
        raise FileNotFoundError(patterns)
    return tuple(np.concatenate([p[i] for p in parts]) for i in range(3))

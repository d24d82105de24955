#!/usr/bin/python3
"""Why registered quadrilaterals miss: each corner of the quadrilateral that
core_eval --trace --quads wrote, taken back into the symbol's module space
through the scene's true module-to-frame map, and the frames sorted by cause.

    /usr/bin/python3 tools/core_eval/reg_causes.py --truth DIR/truth.csv --quads quads.csv \
        --out trace.txt [--ref ref.txt] [--only-stop decoders]

--out is core_eval's per-image file of the same run (reg_error column), --ref
reference_read's (with it, the causes are listed for the frames only the
reference reads). Prints the registered quadrilateral's worst-corner error in
modules (median and 90th percentile) per level and symbol, then one line per
selected frame: how far each side lies outside (+) or inside (-) the symbol in
modules, whether the L corner is right, and the cause. Where the quads file
holds the detector's box (d_x0.. d_angle), each line also shows the box centre's
shift along the symbol's long axis (modules, + towards the alternating end),
the box's code length in modules (the label's is 34 or 16) and how many
modules the aligned crop cuts off the finder and the alternating end.
Sides: "finder" sides run along the solid L (column 0 and the last row), "edge"
sides along the alternating modules.
"""
import argparse
import csv
import sys

import numpy as np

SIDE = 0.5  # a side this many modules off counts as a row or column off


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def quantiles(v):
    v = np.sort(np.asarray(v, dtype=float))
    if len(v) == 0:
        return "-"
    return f"n {len(v):3d}  median {np.median(v):5.2f}  p90 {np.quantile(v, 0.9):5.2f}"


def to_modules(h_inv, x, y):
    p = h_inv @ np.array([x, y, 1.0])
    return p[0] / p[2], p[1] / p[2]


def sides(truth, quad, l_corner):
    """Side offsets (outward positive, modules) and whether the L corner lands
    on the finder corner, for a frame-pixel quadrilateral."""
    h = np.array([float(truth[f"h{i}{j}"]) for i in range(3) for j in range(3)]).reshape(3, 3)
    h_inv = np.linalg.inv(h)
    rows, cols = int(truth["rows"]), int(truth["cols"])
    corners = np.array([(0, 0), (cols, 0), (cols, rows), (0, rows)], dtype=float)  # matrix order; 3 = finder
    uv = np.array([to_modules(h_inv, quad[2 * i], quad[2 * i + 1]) for i in range(4)])
    # Each registered corner belongs to the true corner of the same place in
    # the cyclic order that fits best (over the four turns and both directions).
    best = None
    for turn in range(4):
        for step in (1, -1):
            idx = [(turn + step * i) % 4 for i in range(4)]
            cost = np.sum(np.hypot(*(uv - corners[idx]).T))
            if best is None or cost < best[0]:
                best = (cost, idx)
    idx = best[1]
    at = {idx[i]: uv[i] for i in range(4)}
    left = -np.mean([at[0][0], at[3][0]])                 # u = 0: finder column
    right = np.mean([at[1][0], at[2][0]]) - cols          # u = cols: alternating column
    top = -np.mean([at[0][1], at[1][1]])                  # v = 0: alternating row
    bottom = np.mean([at[2][1], at[3][1]]) - rows         # v = rows: finder row
    worst = max(np.hypot(*(uv[i] - corners[idx[i]])) for i in range(4))
    l_right = None if l_corner < 0 else idx[l_corner] == 3
    return {"finder_col": left, "edge_col": right, "edge_row": top, "finder_row": bottom}, worst, l_right


def box_along(truth, q):
    """The detector box along the symbol's long axis, in modules: centre shift
    (+ towards the alternating column), code length as the front reads it from
    the box and the detector's angle, and the modules the crop cuts off the
    finder end and the alternating end; None without a box."""
    if q.get("d_x0", "") == "":
        return None
    h = np.array([float(truth[f"h{i}{j}"]) for i in range(3) for j in range(3)]).reshape(3, 3)
    rows, cols = int(truth["rows"]), int(truth["cols"])

    def at(u, v):
        p = h @ np.array([u, v, 1.0])
        return p[:2] / p[2]

    a, b = at(0, rows / 2), at(cols, rows / 2)
    pitch = np.hypot(*(b - a)) / cols
    axis = (b - a) / np.hypot(*(b - a))
    x0, y0, x1, y1 = (float(q[k]) for k in ("d_x0", "d_y0", "d_x1", "d_y1"))
    along = np.dot(np.array([(x0 + x1) / 2, (y0 + y1) / 2]) - at(cols / 2, rows / 2), axis) / pitch
    t = np.radians(float(q["d_angle"]))
    aspect = 0.423 if cols != rows else 1.0
    c, s = abs(np.cos(t)), abs(np.sin(t))
    ka, kb = c + aspect * s, s + aspect * c
    length = ((x1 - x0) * ka + (y1 - y0) * kb) / (ka * ka + kb * kb) / pitch
    half = length / 2
    return along, length, max(0.0, along - half + cols / 2), max(0.0, cols / 2 - along - half)


def box_text(truth, q):
    b = box_along(truth, q)
    if b is None:
        return ""
    return f"  box along {b[0]:+5.2f} length {b[1]:5.1f} cuts finder {b[2]:4.1f} alternating {b[3]:4.1f}"


def cause(off, worst, l_right):
    outs = [k for k, v in off.items() if v >= SIDE]
    ins = [k for k, v in off.items() if v <= -SIDE]
    if worst < SIDE:
        return "L corner wrong" if l_right is False else "within half a module"
    if ({"finder_col", "edge_col"} <= set(outs + ins) and np.sign(off["finder_col"]) != np.sign(off["edge_col"])) or \
       ({"finder_row", "edge_row"} <= set(outs + ins) and np.sign(off["finder_row"]) != np.sign(off["edge_row"])):
        return "lattice shifted by whole modules"
    if outs and not ins:
        far = max(off[k] for k in outs)
        what = "extra row/column (quiet zone)" if far < 1.5 else "side on texture/scratch outside"
        return what + " at " + "+".join(sorted(outs))
    if ins and not outs:
        return "missing row/column at " + "+".join(sorted(ins))
    if outs and ins:
        return "sides out and in (turned or skewed fit)"
    return "corner off (skew), sides within half a module"


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--truth", required=True)
    p.add_argument("--quads", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--ref", default="")
    p.add_argument("--only-stop", default="decoders")
    args = p.parse_args(argv)
    truth = {r["file"]: r for r in read_csv(args.truth)}
    quads = {r["file"]: r for r in read_csv(args.quads)}
    outs = read_csv(args.out)
    ref = {r["file"]: r["read"] == "1" for r in read_csv(args.ref)} if args.ref else {}

    groups = {}
    for o in outs:
        e = float(o["reg_error"])
        q = quads[o["file"]]
        if e < 0 or q["r0x"] == "":
            continue
        off, _, _ = sides(truth[o["file"]], [float(q[f"r{i}{a}"]) for i in range(4) for a in "xy"], -1)
        side = max(abs(v) for v in off.values())
        for g in (o["level"] + "/" + o["symbol"], o["level"] + "/all"):
            groups.setdefault(g, {})
            for what in ("all", o["stop"]):
                groups[g].setdefault(what, ([], []))
                groups[g][what][0].append(e)
                groups[g][what][1].append(side)
    shifts = {}
    for o in outs:
        b = box_along(truth[o["file"]], quads[o["file"]])
        if b is not None:
            for g in (o["level"] + "/" + o["symbol"], o["level"] + "/all"):
                shifts.setdefault(g, []).append(abs(b[0]))
    if shifts:
        print("detector box centre off the symbol's centre along its long axis, modules:")
        for g in sorted(shifts):
            print(f"  {g:16s} {quantiles(shifts[g])}")
    for k, title in ((0, "worst corner (core_eval reg_error)"), (1, "worst side, mean of its two corners")):
        print(f"registered quadrilateral off the truth in modules, {title}; registered frames:")
        for g in sorted(groups):
            cols = "   ".join(f"{w}: {quantiles(groups[g][w][k])}" for w in ("all", "read", "decoders")
                               if w in groups[g])
            print(f"  {g:16s} {cols}")

    print(f"\nframes that stopped at {args.only_stop}" + (" and that the reference reads" if ref else "") + ":")
    tally = {}
    for o in outs:
        if o["stop"] != args.only_stop or (ref and not ref.get(o["file"], False)):
            continue
        q = quads[o["file"]]
        t = truth[o["file"]]
        if q["r0x"] == "":
            print(f"  {o['file']} {o['symbol']}: no registered quadrilateral{box_text(t, q)}")
            tally["no registered quadrilateral"] = tally.get("no registered quadrilateral", 0) + 1
            continue
        reg = [float(q[f"r{i}{a}"]) for i in range(4) for a in "xy"]
        off, worst, _ = sides(t, reg, -1)
        l_right = None
        if q["l0x"] != "":
            loc = [float(q[f"l{i}{a}"]) for i in range(4) for a in "xy"]
            _, _, l_right = sides(t, loc, int(q["l_corner"]))
        c = cause(off, worst, l_right)
        tally[c] = tally.get(c, 0) + 1
        sides_text = " ".join(f"{k} {v:+5.2f}" for k, v in off.items())
        print(f"  {o['file']} {o['symbol']:8s} pitch {float(t['pitch_px']):4.1f} worst {worst:5.2f}  {sides_text}"
              f"  L {'-' if l_right is None else ('right' if l_right else 'WRONG')}  {c}{box_text(t, q)}")
    print("\ncauses:")
    for c, n in sorted(tally.items(), key=lambda kv: -kv[1]):
        print(f"  {n:3d}  {c}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

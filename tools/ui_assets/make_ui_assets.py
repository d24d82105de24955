#!/usr/bin/python3
"""Makes the UI's embedded assets under assets/: the two Inter text subsets,
the Lucide icon subset and the logo PNG, with the fonts' licences.

Inputs: Debian's fonts-inter and the npm package lucide-static 1.87.0 that
scripts/setup.sh fetches into the dependency cache. Run with Debian's
/usr/bin/python3 (python3-fonttools):

    /usr/bin/python3 tools/ui_assets/make_ui_assets.py [--lucide DIR] [--out DIR]

The outputs are committed; the build only embeds them.
"""

import argparse
import os
import struct
import sys
import zlib

from fontTools import subset
from fontTools.pens.basePen import BasePen
from fontTools.ttLib import TTFont

INTER_DIR = "/usr/share/fonts/opentype/inter"
INTER_COPYRIGHT = "/usr/share/doc/fonts-inter/copyright"
LUCIDE_VERSION = "1.87.0"

# What the screens show: Latin-1 without the soft hyphen, Russian and
# Ukrainian Cyrillic, general punctuation, the rouble sign, the numero sign,
# arrows and the check mark. The private use area stays out: Inter has glyphs
# of its own there that would shadow the merged icons.
TEXT_RANGES = [
    (0x0020, 0x007E),
    (0x00A0, 0x00AC), (0x00AE, 0x00FF),
    (0x0400, 0x045F), (0x0490, 0x0491),
    (0x2010, 0x2027), (0x2030, 0x203A),
    (0x20BD, 0x20BD), (0x2116, 0x2116),
    (0x2190, 0x2193), (0x2713, 0x2713),
]

# The icons the kit and the screens draw, by their Lucide code points.
ICONS = [
    0xE064, 0xE06C, 0xE06D, 0xE076, 0xE098, 0xE09E, 0xE0C0, 0xE0F9,
    0xE10A, 0xE11C, 0xE13D, 0xE144, 0xE193, 0xE1AB, 0xE1B2, 0xE3D0,
    0xE3D1, 0xE5FB, 0xE626, 0xE685, 0xE702, 0xE703,
]

LOGO_TEXT = "Орвел ZEZ Сканер"
LOGO_SIZE = (553, 97)  # its aspect ratio sets the splash's logo box
LOGO_FONT = "Inter-SemiBold.otf"


def text_codepoints():
    out = []
    for lo, hi in TEXT_RANGES:
        out.extend(range(lo, hi + 1))
    return out


def make_subset(src, dst, unicodes, layout_features):
    opts = subset.Options()
    opts.layout_features = layout_features
    opts.hinting = False
    opts.desubroutinize = True
    opts.notdef_outline = True
    opts.name_IDs = ["*"]
    opts.name_languages = ["*"]
    if not layout_features:
        # Without features the layout tables are dead weight, and dropping
        # them keeps fontTools from parsing them at all.
        opts.drop_tables += ["GSUB", "GPOS", "GDEF"]
    # Keep the source's timestamps so that a second run gives the same bytes.
    font = TTFont(src, recalcTimestamp=False)
    sub = subset.Subsetter(options=opts)
    sub.populate(unicodes=unicodes)
    sub.subset(font)
    cmap = font.getBestCmap()
    missing = [hex(c) for c in unicodes if c not in cmap]
    if missing:
        sys.exit(f"{src}: no glyph for {', '.join(missing)}")
    font.save(dst)
    print(f"{dst}: {os.path.getsize(dst)} bytes, {len(cmap)} code points")


class FlattenPen(BasePen):
    """Collects glyph outlines as closed polygons, curves cut into segments."""

    def __init__(self, glyphset, steps=12):
        super().__init__(glyphset)
        self.polys = []
        self.cur = []
        self.steps = steps

    def _moveTo(self, p):
        self.cur = [p]

    def _lineTo(self, p):
        self.cur.append(p)

    def _curveToOne(self, p1, p2, p3):
        p0 = self.cur[-1]
        for i in range(1, self.steps + 1):
            t = i / self.steps
            u = 1 - t
            x = u * u * u * p0[0] + 3 * u * u * t * p1[0] + 3 * u * t * t * p2[0] + t * t * t * p3[0]
            y = u * u * u * p0[1] + 3 * u * u * t * p1[1] + 3 * u * t * t * p2[1] + t * t * t * p3[1]
            self.cur.append((x, y))

    def _qCurveToOne(self, p1, p2):
        p0 = self.cur[-1]
        for i in range(1, self.steps + 1):
            t = i / self.steps
            u = 1 - t
            self.cur.append((u * u * p0[0] + 2 * u * t * p1[0] + t * t * p2[0],
                             u * u * p0[1] + 2 * u * t * p1[1] + t * t * p2[1]))

    def _closePath(self):
        if len(self.cur) > 2:
            self.polys.append(self.cur)
        self.cur = []

    _endPath = _closePath


def rasterise(polys, width, height, sub=4):
    """Coverage 0..1 per pixel with the non-zero winding rule, sub x sub
    samples per pixel (exact horizontal span coverage on each sub-row)."""
    cov = [[0.0] * width for _ in range(height)]
    edges = []
    for poly in polys:
        n = len(poly)
        for i in range(n):
            (x0, y0), (x1, y1) = poly[i], poly[(i + 1) % n]
            if y0 != y1:
                edges.append((x0, y0, x1, y1))
    for row in range(height * sub):
        y = (row + 0.5) / sub
        xs = []
        for x0, y0, x1, y1 in edges:
            if (y0 <= y < y1) or (y1 <= y < y0):
                x = x0 + (y - y0) * (x1 - x0) / (y1 - y0)
                xs.append((x, 1 if y1 > y0 else -1))
        if not xs:
            continue
        xs.sort()
        line = cov[row // sub]
        wind = 0
        for i in range(len(xs) - 1):
            wind += xs[i][1]
            if wind == 0:
                continue
            a, b = max(xs[i][0], 0.0), min(xs[i + 1][0], float(width))
            if b <= a:
                continue
            ia, ib = int(a), int(b)
            if ia == ib:
                line[ia] += (b - a) / sub
                continue
            line[ia] += (ia + 1 - a) / sub
            for px in range(ia + 1, min(ib, width)):
                line[px] += 1.0 / sub
            if ib < width:
                line[ib] += (b - ib) / sub
    return cov


def write_png(path, width, height, rgba_rows):
    raw = b"".join(b"\x00" + bytes(r) for r in rgba_rows)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def make_logo(dst):
    width, height = LOGO_SIZE
    font = TTFont(os.path.join(INTER_DIR, LOGO_FONT))
    cmap = font.getBestCmap()
    gs = font.getGlyphSet()
    upem = font["head"].unitsPerEm
    cap = font["OS/2"].sCapHeight
    advance = sum(font["hmtx"][cmap[ord(c)]][0] for c in LOGO_TEXT)
    # Fit the line with a margin of 2 pixels each side; cap height centred.
    scale = (width - 4) / advance
    if cap * scale > height * 0.62:
        scale = height * 0.62 / cap
    left = (width - advance * scale) / 2
    baseline = (height + cap * scale) / 2
    polys = []
    x = 0
    for ch in LOGO_TEXT:
        name = cmap[ord(ch)]
        pen = FlattenPen(gs)
        gs[name].draw(pen)
        for poly in pen.polys:
            polys.append([(left + (x + px) * scale, baseline - py * scale) for px, py in poly])
        x += font["hmtx"][name][0]
    cov = rasterise(polys, width, height)
    rows = []
    for line in cov:
        row = bytearray()
        for c in line:
            a = int(min(max(c, 0.0), 1.0) * 255 + 0.5)
            row += bytes((255, 255, 255, a))
        rows.append(row)
    write_png(dst, width, height, rows)
    print(f"{dst}: {os.path.getsize(dst)} bytes, {width} x {height} RGBA")
    del upem


def ofl_text():
    out, inside = [], False
    with open(INTER_COPYRIGHT, encoding="utf-8") as f:
        for line in f:
            if line.startswith("License: OFL-1.1") and not line.strip().endswith("Apache-2.0"):
                inside = True
                continue
            if inside:
                if not line.startswith(" "):
                    break
                body = line[1:].rstrip("\n")
                out.append("" if body == "." else body)
    if not out:
        sys.exit(f"{INTER_COPYRIGHT}: no OFL-1.1 text found")
    head = ["Inter fonts (assets/fonts/Inter*-subset.otf), subsets of Debian's fonts-inter.",
            "Copyright 2016-2022 The Inter Project Authors (https://github.com/rsms/inter)",
            "", "SIL OPEN FONT LICENSE Version 1.1", ""]
    return "\n".join(head + out) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    cache = os.environ.get("ORVEL_DEPS_DIR", os.path.expanduser("~/.cache/orvel-deps"))
    ap = argparse.ArgumentParser()
    ap.add_argument("--lucide", default=os.path.join(cache, f"lucide-static-{LUCIDE_VERSION}"))
    ap.add_argument("--out", default=os.path.join(root, "assets"))
    args = ap.parse_args()

    fonts = os.path.join(args.out, "fonts")
    os.makedirs(fonts, exist_ok=True)
    text = text_codepoints()
    make_subset(os.path.join(INTER_DIR, "Inter-Medium.otf"),
                os.path.join(fonts, "InterMedium-subset.otf"), text, [])
    make_subset(os.path.join(INTER_DIR, "Inter-SemiBold.otf"),
                os.path.join(fonts, "InterSemiBold-subset.otf"), text, [])
    # Lucide's ligature table trips Debian 12's fontTools: keep no layout.
    make_subset(os.path.join(args.lucide, "lucide.ttf"),
                os.path.join(fonts, "lucide-subset.ttf"), ICONS, [])
    make_logo(os.path.join(args.out, "logo.png"))

    with open(os.path.join(args.out, "LICENSE-Inter-OFL.txt"), "w", encoding="utf-8") as f:
        f.write(ofl_text())
    with open(os.path.join(args.lucide, "LICENSE"), encoding="utf-8") as f:
        lucide_licence = f.read()
    with open(os.path.join(args.out, "LICENSE-Lucide-ISC.txt"), "w", encoding="utf-8") as f:
        f.write(f"Lucide icons (assets/fonts/lucide-subset.ttf), a subset of lucide-static "
                f"{LUCIDE_VERSION}.\n\n" + lucide_licence)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Draws the application's icon at the window and desktop icon sizes and writes one PNG per size.

    config/icons/make_icons.py [OUT_DIR]   (default: the folder of this script)

The design: a microphone in white on a rounded teal square. Plain Python (zlib, no imaging library);
each pixel is the mean of 8 x 8 samples, so the edges come out smooth. The PNGs are committed; run
this again only when the design changes.
"""
import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
SAMPLES = 8
TOP = (0x2D, 0xD4, 0xBF)     # the square's colour at its top...
BOTTOM = (0x0E, 0x6E, 0x8C)  # ...and at its bottom
WHITE = (0xFF, 0xFF, 0xFF)


def rounded_rect(x, y, x0, y0, x1, y1, r):
    """Whether (x, y) lies inside the rectangle with corners rounded by r."""
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def microphone(x, y, stroke):
    """Whether (x, y), in units of the icon's side, is part of the white microphone."""
    if rounded_rect(x, y, 0.38, 0.17, 0.62, 0.60, 0.12):  # the capsule
        return True
    # The holder: the lower half of a ring around the capsule's lower end.
    cx, cy, radius = 0.5, 0.46, 0.205
    d = math.hypot(x - cx, y - cy)
    if y >= cy and abs(d - radius) <= stroke / 2:
        return True
    # Its two upper ends, rounded.
    for ex in (cx - radius, cx + radius):
        if math.hypot(x - ex, y - cy) <= stroke / 2:
            return True
    if abs(x - 0.5) <= stroke / 2 and cy + radius <= y <= 0.80:  # the stem
        return True
    return rounded_rect(x, y, 0.34, 0.78, 0.66, 0.78 + stroke, stroke / 2)  # the foot


def pixel(size, px, py):
    # Small icons get thicker lines, so that they stay at least a pixel wide.
    stroke = max(0.065, 1.25 / size)
    back = white = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if not rounded_rect(x, y, 0.03, 0.03, 0.97, 0.97, 0.22):
                continue
            if microphone(x, y, stroke):
                white += 1
            else:
                back += 1
    total = SAMPLES * SAMPLES
    covered = back + white
    if covered == 0:
        return (0, 0, 0, 0)
    t = (py + 0.5) / size
    square = tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM))
    rgb = tuple(round((c * back + w * white) / covered) for c, w in zip(square, WHITE))
    return rgb + (round(255 * covered / total),)


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for size in SIZES:
        rows = [[pixel(size, x, y) for x in range(size)] for y in range(size)]
        path = os.path.join(out, "%dx%d.png" % (size, size))
        with open(path, "wb") as f:
            f.write(png(size, rows))
        print(path)


if __name__ == "__main__":
    main()

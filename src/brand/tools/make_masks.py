#!/usr/bin/env python3
"""Draws the two greyscale masks of the brand art and writes them as PNG files.

    python3 make_masks.py <output directory>

mark.png (488 x 488): the emblem, a letter "t" whose cross-bar turns into a heartbeat,
drawn as thick white strokes with soft edges on black, about 230 x 245 pixels in the
middle of the square.

wordmark.png (384 x 80): the product name in lower-case letters drawn from strokes,
white with soft edges on black.

Only the standard library is used (zlib for the PNG data), so the images can be drawn
again on any machine; the output is the same byte for byte on every run.
"""

import math
import os
import struct
import sys
import zlib


def png_grey(width, height, rows):
    """An 8-bit greyscale, non-interlaced PNG of the given rows (lists of 0..255)."""

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = bytearray()
    previous = bytes(width)
    for row in rows:
        row = bytes(row)
        # The "up" filter compresses these smooth images far better than none.
        raw.append(2)
        raw.extend((row[i] - previous[i]) & 0xFF for i in range(width))
        previous = row
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def arc(cx, cy, rx, ry, start, end, steps=24):
    """Points of an elliptical arc; angles in degrees, counter-clockwise on screen."""
    pts = []
    for k in range(steps + 1):
        t = math.radians(start + (end - start) * k / steps)
        pts.append((cx + rx * math.cos(t), cy - ry * math.sin(t)))
    return pts


def segments(polylines):
    segs = []
    for line in polylines:
        if len(line) == 1:
            segs.append((line[0], line[0]))
        for a, b in zip(line, line[1:]):
            segs.append((a, b))
    return segs


def seg_dist(px, py, a, b):
    dx, dy = b[0] - a[0], b[1] - a[1]
    length = dx * dx + dy * dy
    t = 0.0
    if length > 0:
        t = max(0.0, min(1.0, ((px - a[0]) * dx + (py - a[1]) * dy) / length))
    ex, ey = a[0] + t * dx - px, a[1] + t * dy - py
    return math.sqrt(ex * ex + ey * ey)


def draw(width, height, polylines, radius, soft):
    """Round-capped strokes of the given radius; the edge fades over `soft` pixels."""
    grid = [[0] * width for _ in range(height)]
    reach = radius + soft
    for a, b in segments(polylines):
        x0 = max(0, int(math.floor(min(a[0], b[0]) - reach)))
        x1 = min(width - 1, int(math.ceil(max(a[0], b[0]) + reach)))
        y0 = max(0, int(math.floor(min(a[1], b[1]) - reach)))
        y1 = min(height - 1, int(math.ceil(max(a[1], b[1]) + reach)))
        for y in range(y0, y1 + 1):
            row = grid[y]
            for x in range(x0, x1 + 1):
                d = seg_dist(x + 0.5, y + 0.5, a, b)
                t = (radius + soft / 2 - d) / soft
                if t <= 0:
                    continue
                t = min(1.0, t)
                v = int(math.floor(255 * t * t * (3 - 2 * t) + 0.5))
                if v > row[x]:
                    row[x] = v
    return grid


def mark():
    stem = [(222, 138)] + [(222, 300)] + arc(262, 300, 40, 50, 180, 270, 12)[1:]
    beat = [(146, 205), (262, 205), (284, 160), (306, 250), (326, 205), (342, 205)]
    return draw(488, 488, [stem, beat], 17, 3)


def wordmark():
    # Each letter: its advance and its strokes, in pixels from the letter's left edge,
    # with the x-height between y 30 and 62 and the ascender at 14.
    letters = {
        "t": (24, [[(8, 14), (8, 52)] + arc(20, 52, 12, 10, 180, 270, 8)[1:], [(0, 30), (20, 30)]]),
        "e": (32, [[(2, 46), (30, 46)] + arc(16, 46, 14, 16, 0, 310)[1:]]),
        "s": (26, [arc(13, 38, 11, 8, 25, 270), arc(13, 54, 11, 8, 90, -155)]),
        "a": (34, [arc(16, 46, 15, 15, 0, 360, 32), [(31, 30), (31, 62)]]),
        "r": (24, [[(4, 30), (4, 62)], arc(18, 46, 14, 14, 180, 70, 10)]),
        "i": (8, [[(4, 30), (4, 62)], [(4, 16)]]),
        "n": (32, [[(4, 30), (4, 62)], arc(16, 44, 12, 13, 180, 0, 16) + [(28, 62)]]),
    }
    word = "tessarin"
    stretch, gap = 1.2, 12
    total = sum(letters[c][0] * stretch for c in word) + gap * (len(word) - 1)
    x = (384 - total) / 2
    lines = []
    for c in word:
        advance, strokes = letters[c]
        for s in strokes:
            lines.append([(x + px * stretch, py) for px, py in s])
        x += advance * stretch + gap
    return draw(384, 80, lines, 5, 2)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "assets")
    for name, grid in (("mark.png", mark()), ("wordmark.png", wordmark())):
        data = png_grey(len(grid[0]), len(grid), grid)
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        print(f"{name}: {len(grid[0])} x {len(grid)}, {len(data)} bytes")


if __name__ == "__main__":
    main()

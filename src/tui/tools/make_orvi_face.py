#!/usr/bin/env python3
"""Draws Orvi's portrait for the chat's welcome card and writes it into
src/tui/orviface_picture.cpp as base64 PNG text.

The picture is our own: a round grey-green face on a white backdrop, two dark eyes,
a small nose on the middle line and a smile, drawn without smoothing so that the
backdrop is plain white up to the face. Run it from the repository root; it checks
the picture the way the interface reduces it before writing anything.
"""
import base64
import struct
import sys
import zlib

W, H = 254, 231
CX, CY, R = 127, 122, 84

WHITE = (255, 255, 255)
FACE = (190, 206, 188)
RIM = (122, 150, 128)
EYE = (24, 28, 34)
NOSE = (36, 32, 34)
MOUTH = (78, 96, 86)
CHEEK = (226, 172, 160)


def inside_ellipse(x, y, cx, cy, rx, ry):
    return ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1.0


def draw():
    px = [[WHITE for _ in range(W)] for _ in range(H)]
    for y in range(H):
        for x in range(W):
            d2 = (x - CX) ** 2 + (y - CY) ** 2
            if d2 <= R * R:
                px[y][x] = RIM if d2 >= (R - 5) ** 2 else FACE
    # Crop square of the interface: the content box padded by 4, side 177, from 39 / 34.
    left, top = CX - R - 4, CY - R - 4
    for ex in (left + 58.5, left + 118):  # the eyes, even about the middle column
        for y in range(top + 52, top + 86):
            for x in range(int(ex) - 16, int(ex) + 17):
                if inside_ellipse(x, y, ex, top + 68.5, 15.5, 16):
                    px[y][x] = EYE
    for y in range(top + 85, top + 93):  # the nose: the middle column only
        for x in range(left + 85, left + 93):
            px[y][x] = NOSE
    for cx in (left + 42, left + 136):  # cheeks
        for y in range(top + 100, top + 112):
            for x in range(cx - 8, cx + 9):
                if inside_ellipse(x, y, cx, top + 106, 8.5, 6):
                    px[y][x] = CHEEK
    for y in range(top + 110, top + 132):  # the smile: a thick arc
        for x in range(left + 60, left + 118):
            d = ((x - (left + 89)) ** 2 + (y - (top + 96)) ** 2) ** 0.5
            if 26 <= d <= 33 and y >= top + 114:
                px[y][x] = MOUTH
    return px


def png(px):
    raw = b"".join(b"\x00" + b"".join(bytes((r, g, b, 255)) for (r, g, b) in row) for row in px)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", W, H, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def backdrop(r, g, b, a):
    return a <= 39 or (r >= 236 and g >= 236 and b >= 236) or (max(r, g, b) > 220 and max(r, g, b) - min(r, g, b) < 28)


def check(px):
    """The interface's pipeline in short: backdrop fill, crop, 18x18 reduction, eyes."""
    rgba = [[(*p, 255) for p in row] for row in px]
    seen = [[False] * W for _ in range(H)]
    work = []

    def tryp(x, y):
        if 0 <= x < W and 0 <= y < H and not seen[y][x] and backdrop(*rgba[y][x]):
            seen[y][x] = True
            work.append((x, y))

    for x in range(W):
        tryp(x, 0)
        tryp(x, H - 1)
    for y in range(H):
        tryp(0, y)
        tryp(W - 1, y)
    i = 0
    while i < len(work):
        x, y = work[i]
        i += 1
        rgba[y][x] = (0, 0, 0, 0)
        tryp(x + 1, y)
        tryp(x - 1, y)
        tryp(x, y + 1)
        tryp(x, y - 1)
    xs = [x for y in range(H) for x in range(W) if rgba[y][x][3] >= 40]
    ys = [y for y in range(H) for x in range(W) if rgba[y][x][3] >= 40]
    l, r = max(0, min(xs) - 4), min(W - 1, max(xs) + 4)
    t, b = max(0, min(ys) - 4), min(H - 1, max(ys) + 4)
    side = max(r - l + 1, b - t + 1)

    def axis(lo, hi, n):
        s = (lo + hi) // 2 - side // 2
        s = max(s, 0)
        e = s + side - 1
        if e > n - 1:
            s -= e - (n - 1)
            e = n - 1
        return max(s, 0), e

    sx, ex = axis(l, r, W)
    sy, ey = axis(t, b, H)
    cw, ch = ex - sx + 1, ey - sy + 1
    cells = [[rgba[sy + min(i * ch // 18, ch - 1)][sx + min(j * cw // 18, cw - 1)] for j in range(18)] for i in range(18)]
    dark = [(j, i) for i in range(2, 10) for j in range(3, 15)
            if cells[i][j][3] > 150 and sum(cells[i][j][:3]) // 3 < 110]
    cols = sorted(j for j, _ in dark)
    median = cols[len(cols) // 2]
    left = [(j, i) for j, i in dark if abs(j - median) >= 1 and j < median]
    right = [(j, i) for j, i in dark if abs(j - median) >= 1 and j >= median]
    box = lambda pts: (min(j for j, _ in pts), max(j for j, _ in pts), min(i for _, i in pts), max(i for _, i in pts))
    print(f"cleared {len(work)} of {W * H}; crop {sx}..{ex} x {sy}..{ey}; dark {len(dark)}, median {median}; "
          f"eyes {box(left)} {box(right)}", file=sys.stderr)
    assert box(left) == (5, 7, 6, 8) and box(right) == (11, 13, 6, 8), "the eyes must reduce to two 3x3 boxes"


def main():
    px = draw()
    check(px)
    text = base64.b64encode(png(px)).decode()
    lines = [text[i:i + 100] for i in range(0, len(text), 100)]
    with open("src/tui/orviface_picture.cpp", "w") as f:
        f.write("// Orvi's portrait as base64 PNG text, written by tools/make_orvi_face.py: a picture\n")
        f.write("// made for this program. Regenerate it with that script rather than by hand.\n")
        f.write('#include "tui/orviface.h"\n\nnamespace tui {\n\nstd::string_view orviFacePicture() {\n')
        f.write("  static constexpr char kText[] =\n")
        for ln in lines:
            f.write(f'      "{ln}\\n"\n')
        f.write("      ;\n  return {kText, sizeof kText - 1};\n}\n\n}  // namespace tui\n")


if __name__ == "__main__":
    main()

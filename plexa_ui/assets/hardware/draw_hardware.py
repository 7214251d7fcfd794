#!/usr/bin/python3
"""Draws the product pictures of the hardware cards: one 1242x864 PNG per model, flat drawings of our
own on white (the card's image area is white). NumPy and the standard library only."""
import math
import struct
import zlib
from pathlib import Path

import numpy as np

W, H = 1242, 864
OUT = Path(__file__).resolve().parent
YY, XX = np.mgrid[0:H, 0:W].astype(np.float32) + 0.5

INK = (38, 50, 56)
SHELL = (228, 233, 236)
TEAL = (0, 137, 123)
TEAL_SOFT = (178, 223, 219)
GOLD = (214, 160, 40)
GREY = (120, 132, 140)


def canvas():
    return np.full((H, W, 3), 255.0, dtype=np.float32)


def paint(im, dist, colour):
    """Fills where the signed distance is below 0, with a one-pixel soft edge."""
    a = np.clip(0.5 - dist, 0.0, 1.0)[..., None]
    im[:] = im * (1.0 - a) + np.array(colour, dtype=np.float32) * a


def circle(cx, cy, r):
    return np.hypot(XX - cx, YY - cy) - r


def ring(cx, cy, r, width):
    return np.abs(np.hypot(XX - cx, YY - cy) - r) - width / 2


def ellipse(cx, cy, rx, ry):
    # Good enough near the edge for drawing.
    k = np.hypot((XX - cx) / rx, (YY - cy) / ry)
    return (k - 1.0) * min(rx, ry)


def box(x0, y0, x1, y1, r):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    qx, qy = np.abs(XX - cx) - hx, np.abs(YY - cy) - hy
    return np.hypot(np.maximum(qx, 0), np.maximum(qy, 0)) + np.minimum(np.maximum(qx, qy), 0) - r


def segment(x0, y0, x1, y1, width):
    dx, dy = x1 - x0, y1 - y0
    t = np.clip(((XX - x0) * dx + (YY - y0) * dy) / (dx * dx + dy * dy), 0, 1)
    return np.hypot(XX - (x0 + t * dx), YY - (y0 + t * dy)) - width / 2


def cable(im, pts, width, colour):
    for (a, b) in zip(pts, pts[1:]):
        paint(im, segment(a[0], a[1], b[0], b[1], width), colour)


def electrode(im, x, y, r=22):
    paint(im, circle(x, y, r + 6), INK)
    paint(im, circle(x, y, r), GOLD)
    paint(im, circle(x, y, r * 0.4), (250, 236, 200))


def shadow(im, cx, cy, rx, ry):
    d = ellipse(cx, cy, rx, ry)
    a = np.clip(-d / 40.0, 0, 1)[..., None] * 0.18
    im[:] = im * (1 - a)


def amplifier(im, x0, y0, x1, y1, leds):
    paint(im, box(x0 + 6, y0 + 10, x1 + 6, y1 + 10, 28), (210, 214, 216))
    paint(im, box(x0, y0, x1, y1, 28), INK)
    paint(im, box(x0 + 10, y0 + 10, x1 - 10, y1 - 10, 20), (58, 72, 80))
    for i in range(leds):
        paint(im, circle(x0 + 44 + i * 34, y0 + 40, 9), TEAL if i else (120, 220, 140))
    paint(im, box(x1 - 110, y1 - 54, x1 - 34, y1 - 30, 10), GREY)


def head_top(im, cx, cy, r):
    """A head seen from above: outline, nose and ears."""
    paint(im, ellipse(cx - r - 8, cy, 26, 64), SHELL)
    paint(im, ellipse(cx + r + 8, cy, 26, 64), SHELL)
    paint(im, np.minimum(circle(cx, cy, r), box(cx - 34, cy - r - 40, cx + 34, cy - r + 30, 30)), SHELL)
    paint(im, ring(cx, cy, r, 8), (196, 204, 208))


def cap_positions(cx, cy, r, n):
    """Electrode sites on rings over the head, evenly spread, front first."""
    pts = [(cx, cy)]
    rings = [(0.36, 6), (0.62, 10), (0.86, 16)]
    for frac, k in rings:
        for i in range(k):
            a = -math.pi / 2 + 2 * math.pi * (i + 0.5 * (k % 2)) / k
            pts.append((cx + frac * r * math.cos(a), cy + frac * r * math.sin(a)))
    return pts[:n]


def orven():
    im = canvas()
    shadow(im, 621, 700, 420, 40)
    # A headband seen at an angle: a thick elliptical band with a pod at each side.
    paint(im, np.maximum(ellipse(621, 430, 420, 250), -ellipse(621, 430, 360, 196)), TEAL)
    paint(im, np.maximum(ellipse(621, 430, 404, 236), -ellipse(621, 430, 376, 210)), (0, 160, 143))
    for i, a in enumerate(np.linspace(math.pi * 0.15, math.pi * 0.85, 8)):
        x, y = 621 + 390 * math.cos(a), 430 + 223 * math.sin(a)
        electrode(im, x, y, 18)
    for side in (-1, 1):
        x = 621 + side * 400
        paint(im, box(x - 54, 330, x + 54, 470, 40), INK)
        paint(im, circle(x, 370, 10), (120, 220, 140) if side < 0 else TEAL_SOFT)
    return im


def talen():
    im = canvas()
    shadow(im, 621, 760, 440, 34)
    head_top(im, 480, 430, 290)
    for (x, y) in cap_positions(480, 430, 290, 16):
        electrode(im, x, y)
    cable(im, [(480, 720), (560, 780), (820, 780), (900, 700)], 14, INK)
    amplifier(im, 860, 430, 1160, 700, 4)
    return im


def meris():
    im = canvas()
    shadow(im, 621, 780, 460, 30)
    head_top(im, 470, 420, 330)
    paint(im, ring(470, 420, 312, 20), TEAL)
    for (x, y) in cap_positions(470, 420, 330, 33)[1:33]:
        electrode(im, x, y, 16)
    for k in range(4):
        cable(im, [(470 + 40 * k - 60, 750), (700, 800 - 12 * k), (900, 790 - 12 * k), (940, 700)], 10,
              (58, 72, 80))
    amplifier(im, 900, 340, 1190, 720, 6)
    return im


def piko():
    im = canvas()
    shadow(im, 621, 740, 430, 34)
    # A small board with four leads ending in snap electrodes.
    paint(im, box(250, 360, 700, 660, 36), (0, 110, 98))
    paint(im, box(270, 380, 680, 640, 26), TEAL)
    for i in range(6):
        paint(im, box(300 + i * 60, 560, 330 + i * 60, 610, 6), (250, 236, 200))
    paint(im, box(460, 420, 640, 520, 14), INK)
    paint(im, circle(320, 430, 14), (120, 220, 140))
    colours = [(229, 57, 53), (30, 136, 229), (253, 216, 53), (67, 160, 71)]
    ends = [(900, 260), (1010, 380), (1050, 540), (960, 690)]
    for i, ((x, y), c) in enumerate(zip(ends, colours)):
        y0 = 420 + i * 60
        cable(im, [(690, y0), (780, y0), (x, y)], 12, c)
        electrode(im, x, y, 30)
    return im


def png(im):
    rgb = np.clip(np.rint(im), 0, 255).astype(np.uint8)
    raw = b"".join(b"\x00" + row.tobytes() for row in rgb)
    chunk = lambda tag, data: (struct.pack(">I", len(data)) + tag + data +
                               struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    for name, draw in (("orven", orven), ("talen", talen), ("meris", meris), ("piko", piko)):
        (OUT / f"{name}.png").write_bytes(png(draw()))


if __name__ == "__main__":
    main()

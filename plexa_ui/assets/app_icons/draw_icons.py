#!/usr/bin/python3
"""Draws the built-in app icons: white shapes on transparent 64x64 PNGs (the card tints them)."""
import math
from pathlib import Path

from PIL import Image, ImageDraw

S = 64
W = (255, 255, 255, 255)
OUT = Path(__file__).resolve().parent


def canvas():
    im = Image.new("RGBA", (S, S), (0, 0, 0, 0))
    return im, ImageDraw.Draw(im)


def wave(d, y, amp, periods, width=4):
    pts = [(x, y + amp * math.sin(2 * math.pi * periods * (x - 6) / 52)) for x in range(6, 59)]
    d.line(pts, fill=W, width=width, joint="curve")


def viewer(d):
    d.rounded_rectangle((4, 8, 60, 56), 8, outline=W, width=4)
    wave(d, 26, 6, 2, 3)
    wave(d, 42, 5, 3, 3)


def chatbot(d):
    d.rounded_rectangle((6, 8, 58, 46), 10, outline=W, width=4)
    d.polygon([(16, 44), (16, 58), (30, 44)], fill=W)
    for x in (20, 32, 44):
        d.ellipse((x - 4, 23, x + 4, 31), fill=W)


def converter(d):
    d.rectangle((8, 6, 30, 36), outline=W, width=4)
    d.rectangle((34, 28, 56, 58), outline=W, width=4)
    d.line([(38, 14), (50, 14), (50, 22)], fill=W, width=4)
    d.polygon([(44, 20), (56, 20), (50, 27)], fill=W)


def neurofeedback(d):
    d.ellipse((8, 8, 56, 56), outline=W, width=4)
    d.ellipse((22, 22, 42, 42), fill=W)


def lsl_bridge(d):
    d.line([(6, 40), (58, 40)], fill=W, width=4)
    d.arc((10, 14, 54, 66), 180, 360, fill=W, width=4)
    for x in (18, 32, 46):
        d.line([(x, 22 if x == 32 else 28), (x, 40)], fill=W, width=3)


def oddball(d):
    for i, x in enumerate((10, 24, 38, 52)):
        r = 8 if i != 2 else 5
        d.ellipse((x - r, 32 - r, x + r, 32 + r), outline=W, width=3 if i != 2 else 0, fill=None if i != 2 else W)


def ssvep(d):
    for i in range(4):
        for j in range(4):
            if (i + j) % 2 == 0:
                d.rectangle((6 + i * 13, 6 + j * 13, 17 + i * 13, 17 + j * 13), fill=W)


def spectrum(d):
    for i, h in enumerate((14, 40, 28, 48, 20, 10)):
        x = 6 + i * 9
        d.rectangle((x, 58 - h, x + 6, 58), fill=W)


def topomap(d):
    d.ellipse((8, 10, 56, 58), outline=W, width=4)
    d.polygon([(26, 12), (32, 2), (38, 12)], fill=W)
    for x, y in ((22, 26), (42, 26), (32, 36), (22, 46), (42, 46)):
        d.ellipse((x - 3, y - 3, x + 3, y + 3), fill=W)


def markers(d):
    d.line([(6, 52), (58, 52)], fill=W, width=4)
    for x, h in ((16, 30), (32, 40), (48, 22)):
        d.line([(x, 52), (x, 52 - h)], fill=W, width=4)
        d.polygon([(x, 52 - h), (x + 10, 56 - h), (x, 60 - h)], fill=W)


ICONS = {f.__name__: f for f in (viewer, chatbot, converter, neurofeedback, lsl_bridge, oddball, ssvep,
                                 spectrum, topomap, markers)}

if __name__ == "__main__":
    for name, draw in ICONS.items():
        im, d = canvas()
        draw(d)
        im.save(OUT / f"{name}.png", optimize=True)

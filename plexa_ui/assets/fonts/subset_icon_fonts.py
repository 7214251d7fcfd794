#!/usr/bin/env python3
"""Builds the two small icon fonts that the program embeds; run once, commit the results.

  tabler-icons-subset.ttf  the Tabler icons of the Apps route and the viewer (TABLER_GLYPHS), from the npm package
                           @tabler/icons-webfont (dist/fonts/tabler-icons.ttf)
  symbol-icons-subset.ttf  the symbol and emoji glyphs of the side bar, banners, chat panel, connect
                           and convert pages that the text faces lack, from Symbola
                           (Debian fonts-symbola). The toolkit keeps 16-bit code points, so glyphs
                           above U+FFFF move to private-use code points (ASTRAL_TO_BMP, mirrored in
                           src/ui/icons.hpp).

usage: subset_icon_fonts.py TABLER_TTF SYMBOLA_TTF OUT_DIR
"""
import sys
from pathlib import Path

from fontTools import subset
from fontTools.ttLib import TTFont

# layout-grid (Apps route); the viewer's settings, map-pin, camera, trash and plus icons.
TABLER_GLYPHS = [0xEDBA, 0xEB20, 0xEAE8, 0xEA54, 0xEB41, 0xEB0B]
BMP_SYMBOLS = [0x2191, 0x2192, 0x2600, 0x2630, 0x2709, 0x23FA, 0x25CF,
               0x2715, 0x2610, 0x2611,  # chat: close, task-list boxes
               0x23F6, 0x23F7, 0x26A0,  # connect: template list open/closed, warning
               0x27F3]  # convert: refresh
ASTRAL_TO_BMP = {
    0x1F50C: 0xE801,  # plug: Connect
    0x1F441: 0xE802,  # eye: View
    0x1F4C1: 0xE803,  # folder: Folders
    0x1F504: 0xE804,  # arrows: Convert
    0x1F4DA: 0xE805,  # books: Resources
    0x1F319: 0xE806,  # crescent moon: Dark Mode
    0x1F4AC: 0xE807,  # speech balloon: Ask Mirel
    0x1F5D1: 0xE808,  # wastebasket: delete chat
    0x1F4CE: 0xE809,  # paperclip: attach file
}


def subset_font(src, unicodes, out, remap=None):
    font = TTFont(src)
    options = subset.Options()
    options.layout_features = []
    options.name_IDs = [0, 1, 2, 3, 4, 5, 6]
    options.hinting = False
    options.notdef_outline = True
    sub = subset.Subsetter(options)
    sub.populate(unicodes=unicodes)
    sub.subset(font)
    if remap:
        best = dict(font.getBestCmap())
        for astral, bmp in remap.items():
            if astral in best:
                best[bmp] = best.pop(astral)
        bmp_map = {cp: g for cp, g in best.items() if cp <= 0xFFFF}
        # Only BMP subtables remain, so 16-bit readers see every glyph.
        tables = [t for t in font["cmap"].tables if t.format == 4]
        for t in tables:
            t.cmap = dict(bmp_map)
        font["cmap"].tables = tables
    font.save(out)
    print(f"{out}: {Path(out).stat().st_size} bytes")


def main():
    tabler, symbola, out_dir = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    subset_font(tabler, TABLER_GLYPHS, out_dir / "tabler-icons-subset.ttf")
    subset_font(symbola, BMP_SYMBOLS + list(ASTRAL_TO_BMP), out_dir / "symbol-icons-subset.ttf", ASTRAL_TO_BMP)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Builds the display faces embedded in the runtime and the font fixtures of the tests.

builtin: two CFF-outline display faces converted from TrueType sources, one TrueType face
with an SVG table of colour glyphs, and a C file that embeds all six built-in fonts.
fixtures: small fonts with COLR/CPAL and SVG tables (one document gzip-compressed) and a
font collection.

Every font this script changes is renamed, as the SIL Open Font License asks of modified
versions. Output is deterministic: the same sources give the same bytes.
"""
import argparse
import gzip
import io
import os
import sys

from fontTools import subset
from fontTools.colorLib.builder import buildCOLR, buildCPAL
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.boundsPen import BoundsPen
from fontTools.pens.svgPathPen import SVGPathPen
from fontTools.pens.t2CharStringPen import T2CharStringPen
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.tables.S_V_G_ import SVGDocument
from fontTools.ttLib.ttCollection import TTCollection

# Printable ASCII and Latin-1: what mods write in their menus and scores.
DISPLAY_UNICODES = list(range(0x20, 0x7F)) + list(range(0xA0, 0x100))
ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def subset_font(path, unicodes):
    font = TTFont(path, recalcTimestamp=False)
    options = subset.Options()
    options.layout_features = ["kern"]
    options.name_IDs = ["*"]
    options.notdef_outline = True
    options.glyph_names = True
    options.recalc_timestamp = False
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=unicodes)
    subsetter.subset(font)
    return font


def rename(font, family):
    name = font["name"]
    keep = {0, 7, 8, 9, 11, 12, 13, 14}
    name.names = [n for n in name.names if n.nameID in keep]
    ps = family.replace(" ", "") + "-Regular"
    for name_id, text in ((1, family), (2, "Regular"), (3, ps), (4, family + " Regular"),
                          (5, "Version 1.000"), (6, ps)):
        name.setName(text, name_id, 3, 1, 0x409)


def to_cff(src, family):
    """TrueType outlines converted to cubic CFF outlines, in a font that begins with OTTO."""
    font = subset_font(src, DISPLAY_UNICODES)
    order = font.getGlyphOrder()
    glyphs = font.getGlyphSet()
    hmtx = font["hmtx"]
    charstrings = {}
    metrics = {}
    for glyph_name in order:
        advance = hmtx[glyph_name][0]
        pen = T2CharStringPen(advance, glyphs)
        glyphs[glyph_name].draw(pen)
        charstrings[glyph_name] = pen.getCharString()
        bounds = BoundsPen(glyphs)
        glyphs[glyph_name].draw(bounds)
        lsb = int(round(bounds.bounds[0])) if bounds.bounds else 0
        metrics[glyph_name] = (advance, lsb)
    ps = family.replace(" ", "") + "-Regular"
    upm = font["head"].unitsPerEm
    builder = FontBuilder(upm, isTTF=False)
    builder.setupGlyphOrder(order)
    builder.setupCharacterMap(font.getBestCmap())
    builder.setupCFF(ps, {"FullName": family + " Regular", "FamilyName": family}, charstrings, {})
    builder.setupHorizontalMetrics(metrics)
    hhea = font["hhea"]
    builder.setupHorizontalHeader(ascent=hhea.ascent, descent=hhea.descent, lineGap=hhea.lineGap)
    os2 = font["OS/2"]
    builder.setupOS2(sTypoAscender=os2.sTypoAscender, sTypoDescender=os2.sTypoDescender,
                     sTypoLineGap=os2.sTypoLineGap, usWinAscent=os2.usWinAscent,
                     usWinDescent=os2.usWinDescent, achVendID="QRVN",
                     fsType=0, usWeightClass=os2.usWeightClass)
    builder.setupPost()
    builder.font["name"] = font["name"]
    rename(builder.font, family)
    builder.font["head"].created = font["head"].created
    builder.font["head"].modified = font["head"].created
    builder.font.recalcTimestamp = False
    return builder.font


def glyph_svg(font, glyph_name, glyph_id, fill_top, fill_bottom, stroke):
    glyphs = font.getGlyphSet()
    pen = SVGPathPen(glyphs)
    glyphs[glyph_name].draw(pen)
    path = pen.getCommands()
    ascent = font["hhea"].ascent
    descent = font["hhea"].descent
    # SVG glyph documents use a y-down system with the baseline at y = 0.
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" version="1.1">'
        f'<defs><linearGradient id="g{glyph_id}" x1="0" y1="{-ascent}" x2="0" y2="{-descent}" '
        'gradientUnits="userSpaceOnUse">'
        f'<stop offset="0" stop-color="{fill_top}"/><stop offset="1" stop-color="{fill_bottom}"/>'
        '</linearGradient></defs>'
        f'<g id="glyph{glyph_id}" transform="scale(1,-1)">'
        f'<path d="{path}" fill="url(#g{glyph_id})" stroke="{stroke}" stroke-width="24"/>'
        '</g></svg>'
    )


def with_svg_glyphs(src, family):
    """A TrueType face whose letters and digits each have an SVG document of their own."""
    font = subset_font(src, DISPLAY_UNICODES)
    rename(font, family)
    cmap = font.getBestCmap()
    order = font.getGlyphOrder()
    docs = []
    for ch in ALNUM:
        glyph_name = cmap[ord(ch)]
        glyph_id = order.index(glyph_name)
        docs.append(SVGDocument(glyph_svg(font, glyph_name, glyph_id, "#ffd23f", "#ee4266", "#3b1f2b"),
                                glyph_id, glyph_id, False))
    docs.sort(key=lambda d: d.startGlyphID)
    table = newTable("SVG ")
    table.docList = docs
    font["SVG "] = table
    return font


def save(font, path):
    font.recalcTimestamp = False
    buffer = io.BytesIO()
    font.save(buffer)
    write_file(path, buffer.getvalue())


def write_file(path, data):
    if isinstance(data, str):
        data = data.encode()
    tmp = path + ".tmp"
    with open(tmp, "wb") as out:
        out.write(data)
    os.replace(tmp, path)


def embed_c(paths):
    lines = ["/* Generated by tools/make_fonts.py: the six built-in fonts, byte for byte. */",
             "__asm__("]
    lines.append('    ".section .rodata\\n"')
    for i, path in enumerate(paths):
        sym = f"quorvane_builtin_font_{i}"
        escaped = os.path.abspath(path).replace("\\", "\\\\").replace('"', '\\\\\\"')
        lines.append(f'    ".global {sym}\\n.global {sym}_end\\n.balign 16\\n"')
        lines.append(f'    "{sym}:\\n.incbin \\"{escaped}\\"\\n{sym}_end:\\n"')
    lines.append('    ".previous\\n");')
    return "\n".join(lines) + "\n"


def cmd_builtin(args):
    os.makedirs(args.out_dir, exist_ok=True)
    display_a = os.path.join(args.out_dir, "display_a.otf")
    display_b = os.path.join(args.out_dir, "display_b.otf")
    display_colour = os.path.join(args.out_dir, "display_colour.ttf")
    save(to_cff(args.display_a, "Quorvane Display A"), display_a)
    save(to_cff(args.display_b, "Quorvane Display B"), display_b)
    save(with_svg_glyphs(args.display_colour, "Quorvane Display Colour"), display_colour)
    write_file(args.c_file, embed_c([args.mono, args.chunky, args.body,
                                           display_a, display_b, display_colour]))


def cmd_fixtures(args):
    os.makedirs(args.out_dir, exist_ok=True)
    # COLR v0: "A" is drawn as its own outline in palette entry 0 under "B" in entry 1.
    colr = subset_font(args.source, [ord(c) for c in " AB"])
    rename(colr, "Quorvane Fixture Colr")
    colr["COLR"] = buildCOLR({"A": [("A", 0), ("B", 1)]}, version=0)
    colr["CPAL"] = buildCPAL([[(1.0, 0.0, 0.0, 1.0), (0.0, 0.0, 1.0, 0.5), (0.0, 1.0, 0.0, 1.0)]])
    save(colr, os.path.join(args.out_dir, "colr.ttf"))

    # SVG: "A" stored gzip-compressed, "B" stored plain.
    svg = subset_font(args.source, [ord(c) for c in " AB"])
    rename(svg, "Quorvane Fixture Svg")
    cmap = svg.getBestCmap()
    order = svg.getGlyphOrder()
    a, b = order.index(cmap[ord("A")]), order.index(cmap[ord("B")])
    doc_a = glyph_svg(svg, cmap[ord("A")], a, "#ff0000", "#00ff00", "#0000ff")
    doc_b = glyph_svg(svg, cmap[ord("B")], b, "#AABBCC", "#aabbcc", "#112233")
    table = newTable("SVG ")
    table.docList = [SVGDocument(doc_a, a, a, True), SVGDocument(doc_b, b, b, False)]
    svg["SVG "] = table
    save(svg, os.path.join(args.out_dir, "svg_gzip.ttf"))
    write_file(os.path.join(args.out_dir, "svg_gzip_a.svg"), doc_a)

    plain = subset_font(args.source, [ord(c) for c in " AB"])
    rename(plain, "Quorvane Fixture Plain")
    save(plain, os.path.join(args.out_dir, "plain.ttf"))
    collection = TTCollection()
    second = subset_font(args.source, [ord(c) for c in " ABC"])
    rename(second, "Quorvane Fixture Second")
    collection.fonts = [plain, second]
    buffer = io.BytesIO()
    collection.save(buffer)
    write_file(os.path.join(args.out_dir, "collection.ttc"), buffer.getvalue())


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    builtin = sub.add_parser("builtin")
    builtin.add_argument("--out-dir", required=True)
    builtin.add_argument("--c-file", required=True)
    for name in ("mono", "chunky", "body", "display-a", "display-b", "display-colour"):
        builtin.add_argument("--" + name, required=True)
    fixtures = sub.add_parser("fixtures")
    fixtures.add_argument("--out-dir", required=True)
    fixtures.add_argument("--source", required=True)
    args = parser.parse_args()
    {"builtin": cmd_builtin, "fixtures": cmd_fixtures}[args.command](args)
    return 0


if __name__ == "__main__":
    sys.exit(main())

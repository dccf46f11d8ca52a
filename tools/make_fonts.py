#!/usr/bin/env python3
"""Builds the display faces embedded in the runtime and the font fixtures of the tests.

builtin: two CFF-outline display faces converted from TrueType sources, one TrueType face
with an SVG table of colour glyphs, and a C file that embeds all six built-in fonts.
fixtures: small fonts with COLR/CPAL and SVG tables (one document gzip-compressed), a font
collection, and fonts built from boxes for the text tests: SVG documents that stop or stall
their renderer, the OT-SVG document shapes fonts use (no viewBox, a viewBox, a document shared
by several glyphs), a COLR glyph of 65,535 layers and one of 4,096 costly layers, a map of
every code point, 3,000 distinct glyphs, 5,000 SVG glyphs each with its own small document,
1,040 glyphs sharing one SVG document of nearly 8 MiB, and 200 sharing one that does not parse.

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
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable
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

    save(hostile_svg_font(), os.path.join(args.out_dir, "svg_hostile.ttf"))
    save(svg_shapes_font(), os.path.join(args.out_dir, "svg_shapes.ttf"))
    save(colr_layers_font(), os.path.join(args.out_dir, "colr_layers.ttf"))
    save(every_code_point_font(), os.path.join(args.out_dir, "cmap_every.ttf"))
    save(many_glyphs_font(), os.path.join(args.out_dir, "many_glyphs.ttf"))
    save(colr_heavy_font(), os.path.join(args.out_dir, "colr_heavy.ttf"))
    save(svg_many_font(), os.path.join(args.out_dir, "svg_many.ttf"))
    save(svg_shared_big_font(), os.path.join(args.out_dir, "svg_shared_big.ttf"))
    save(svg_shared_broken_font(), os.path.join(args.out_dir, "svg_shared_broken.ttf"))


BOX_UPM = 1000
BOX_ASCENT = 800
BOX_DESCENT = -200
# One box that covers most of the em above the baseline, and one that covers all of it.
EM_BOX = (100, 0, 900, 700)
FULL_BOX = (0, BOX_DESCENT, BOX_UPM, BOX_ASCENT)


def box_glyph(boxes):
    pen = TTGlyphPen(None)
    for x0, y0, x1, y1 in boxes:
        # Clockwise, as TrueType fills outer contours.
        pen.moveTo((x0, y0))
        pen.lineTo((x0, y1))
        pen.lineTo((x1, y1))
        pen.lineTo((x1, y0))
        pen.closePath()
    return pen.glyph()


def box_font(family, glyphs, cmap):
    """A TrueType face of box glyphs: `glyphs` maps names, in glyph order, to their boxes; the
    space is mapped too."""
    builder = FontBuilder(BOX_UPM, isTTF=True)
    names = [".notdef", "space"] + [name for name in glyphs if name not in (".notdef", "space")]
    builder.setupGlyphOrder(names)
    builder.setupCharacterMap({0x20: "space", **cmap})
    outlines = {".notdef": box_glyph([(50, 0, 450, 700)]), "space": box_glyph([])}
    metrics = {".notdef": (500, 50), "space": (500, 0)}
    for name, boxes in glyphs.items():
        outlines[name] = box_glyph(boxes)
        metrics[name] = (BOX_UPM, min((b[0] for b in boxes), default=0))
    builder.setupGlyf(outlines)
    builder.setupHorizontalMetrics(metrics)
    builder.setupHorizontalHeader(ascent=BOX_ASCENT, descent=BOX_DESCENT)
    builder.setupNameTable({"familyName": family, "styleName": "Regular"})
    builder.setupOS2(sTypoAscender=BOX_ASCENT, sTypoDescender=BOX_DESCENT, usWinAscent=BOX_ASCENT,
                     usWinDescent=-BOX_DESCENT, achVendID="QRVN")
    builder.setupPost()
    builder.updateHead(created=0x7C259DC0, modified=0x7C259DC0)
    return builder.font


def add_svg(font, docs):
    """docs: (first glyph name, last glyph name, document text)."""
    order = font.getGlyphOrder()
    table = newTable("SVG ")
    table.docList = [SVGDocument(doc, order.index(first), order.index(last), False) for first, last, doc in docs]
    table.docList.sort(key=lambda d: d.startGlyphID)
    font["SVG "] = table


SVG_NS = 'xmlns="http://www.w3.org/2000/svg"'
# The em box drawn in font units: y down, the baseline at y = 0.
EM_RECT = 'x="100" y="-700" width="800" height="700"'


def hostile_svg_font():
    """A: a convolution of order 30 (librsvg panics); B: 100,000 octaves of turbulence (librsvg
    works for a minute); C: an ordinary box."""
    kernel = " ".join(["1"] * 900)
    font = box_font("Quorvane Fixture Svg Hostile", {c: [EM_BOX] for c in "ABC"}, {ord(c): c for c in "ABC"})
    add_svg(font, [
        ("A", "A", f'<svg {SVG_NS}><filter id="f"><feConvolveMatrix order="30" kernelMatrix="{kernel}"/></filter>'
                   f'<rect {EM_RECT} fill="#ff0000" filter="url(#f)"/></svg>'),
        ("B", "B", f'<svg {SVG_NS}><filter id="f"><feTurbulence baseFrequency="0.05" numOctaves="100000"/></filter>'
                   f'<rect {EM_RECT} filter="url(#f)"/></svg>'),
        ("C", "C", f'<svg {SVG_NS}><rect {EM_RECT} fill="#0000ff"/></svg>'),
    ])
    return font


def svg_shapes_font():
    """Document shapes of real OT-SVG fonts, each drawing the em box in its own colour:
    A as nanoemoji writes it (no viewBox, an xlink use of a shared path); B with "viewBox" only
    in a comment and a desc; C, D and E in one document, each its own element; F with a
    1000-unit viewBox of its own that the box fills."""
    font = box_font("Quorvane Fixture Svg Shapes", {c: [EM_BOX] for c in "ABCDEF"}, {ord(c): c for c in "ABCDEF"})
    order = font.getGlyphOrder()
    gid = {c: order.index(c) for c in "ABCDEF"}
    shared = "".join(f'<g id="glyph{gid[c]}"><rect {EM_RECT} fill="{colour}"/></g>'
                     for c, colour in (("C", "#ff0000"), ("D", "#00ff00"), ("E", "#0000ff")))
    add_svg(font, [
        ("A", "A", f'<svg {SVG_NS} xmlns:xlink="http://www.w3.org/1999/xlink"><defs>'
                   '<path id="p0" d="M100,-700 L900,-700 L900,0 L100,0 Z"/></defs>'
                   f'<g id="glyph{gid["A"]}"><use xlink:href="#p0" fill="#ff0000"/></g></svg>'),
        ("B", "B", '<?xml version="1.0" encoding="UTF-8"?>\n<!-- drawn without a viewBox="0 0 36 36" -->\n'
                   f'<svg {SVG_NS}><desc>no viewBox here</desc><rect {EM_RECT} fill="#00ff00"/></svg>'),
        ("C", "E", f'<svg {SVG_NS}>{shared}</svg>'),
        ("F", "F", f'<svg {SVG_NS} viewBox="0 0 1000 1000"><rect width="1000" height="1000" fill="#ffff00"/></svg>'),
    ])
    return font


def colr_layers_font():
    """A: 65,535 COLR layers, each the whole em."""
    font = box_font("Quorvane Fixture Colr Layers", {"A": [EM_BOX], "B": [FULL_BOX]}, {ord(c): c for c in "AB"})
    font["COLR"] = buildCOLR({"A": [("B", 0)] * 65535}, version=0)
    font["CPAL"] = buildCPAL([[(1.0, 0.0, 0.0, 1.0)]])
    return font


def every_code_point_font():
    """One glyph that a format 13 cmap subtable gives to every code point."""
    font = box_font("Quorvane Fixture Every Code Point", {"A": [EM_BOX]}, {ord("A"): "A"})
    every = CmapSubtable.newSubtable(13)
    every.platformID, every.platEncID, every.language = 3, 10, 0
    every.cmap = dict.fromkeys(range(0x110000), "A")
    font["cmap"].tables.append(every)
    return font


MANY_GLYPHS = 3000
MANY_FIRST_CODE_POINT = 0x4E00


def many_glyphs_font():
    """3,000 glyphs at U+4E00 on, each a different pattern of a 4 x 4 grid of squares: the four
    corners always, then glyph i's number in binary on the twelve others."""
    cells = [(r, c) for r in range(4) for c in range(4)]
    corners = {(0, 0), (0, 3), (3, 0), (3, 3)}
    inner = [cell for cell in cells if cell not in corners]

    def square(r, c):
        x, y = 50 + c * 225, -150 + r * 225
        return (x, y, x + 200, y + 200)

    glyphs, cmap = {}, {}
    for i in range(MANY_GLYPHS):
        name = f"g{i:04d}"
        on = sorted(corners) + [cell for bit, cell in enumerate(inner) if (i + 1) >> bit & 1]
        glyphs[name] = [square(r, c) for r, c in on]
        cmap[MANY_FIRST_CODE_POINT + i] = name
    return box_font("Quorvane Fixture Many Glyphs", glyphs, cmap)


HEAVY_LAYERS = 4096
HEAVY_POINTS = 30000


def heavy_glyph():
    """30,000 points in 100 contours, each a zigzag of 300 points inside a 300-unit square
    above the baseline: cheap in pixels, costly in the points FreeType reads and fills."""
    pen = TTGlyphPen(None)
    contours, per_contour = 100, HEAVY_POINTS // 100
    for k in range(contours):
        x0, y0 = 300 + (k % 10) * 30, 100 + (k // 10) * 30
        pen.moveTo((x0, y0))
        for i in range(1, per_contour // 2):
            pen.lineTo((x0 + i % 2 * 25, y0 + i * 25 // (per_contour // 2)))
        for i in range(per_contour // 2, 0, -1):
            pen.lineTo((x0 + 25 + i % 2 * 3, y0 + i * 25 // (per_contour // 2)))
        pen.closePath()
    return pen.glyph()


def colr_heavy_font():
    """A: 4,096 COLR layers, each the same 30,000-point outline (the font stays small, the
    layers cost seconds to fill); its own outline is the em box. B and C are plain boxes."""
    font = box_font("Quorvane Fixture Colr Heavy", {"A": [EM_BOX], "B": [EM_BOX], "C": [EM_BOX], "H": [EM_BOX]},
                    {ord(c): c for c in "ABC"})
    font["glyf"]["H"] = heavy_glyph()
    font["glyf"]["H"].recalcBounds(font["glyf"])
    font["COLR"] = buildCOLR({"A": [("H", 0)] * HEAVY_LAYERS}, version=0)
    font["CPAL"] = buildCPAL([[(1.0, 0.0, 0.0, 1.0)]])
    return font


SVG_MANY = 5000
SVG_MANY_FIRST_CODE_POINT = 0x4E00


def svg_many_font():
    """5,000 glyphs at U+4E00 on, each with a document of its own: a bar one, two or eight
    pixels tall at 12 px (in turn), in a colour of its own. Their outlines are the em box."""
    glyphs = {f"s{i:04d}": [EM_BOX] for i in range(SVG_MANY)}
    cmap = {SVG_MANY_FIRST_CODE_POINT + i: f"s{i:04d}" for i in range(SVG_MANY)}
    font = box_font("Quorvane Fixture Svg Many", glyphs, cmap)
    # At 12 px a unit is 0.012 px: the bars start on a pixel row, 6 px below the ascent line.
    heights = (1000 / 12, 2000 / 12, 8000 / 12)
    docs = []
    for i in range(SVG_MANY):
        h = heights[i % 3]
        # A colour of its own keeps the documents apart: fontTools stores equal ones once.
        colour = f"#ff{i % 256:02x}{i // 256:02x}"
        docs.append((f"s{i:04d}", f"s{i:04d}",
                     f'<svg {SVG_NS}><rect x="100" y="{-300 - h:.3f}" width="800" height="{h:.3f}" '
                     f'fill="{colour}"/></svg>'))
    add_svg(font, docs)
    return font


SVG_SHARED_GLYPHS = 1040
SVG_SHARED_BYTES = 8 * 1024 * 1024 - 4096


def svg_shared_big_font():
    """1,040 glyphs at U+4E00 on, all drawn by one SVG document just under 8 MiB: each its own
    element glyph<N>, then a comment up to the size (bytes to carry, cheap to parse)."""
    glyphs = {f"b{i:04d}": [EM_BOX] for i in range(SVG_SHARED_GLYPHS)}
    cmap = {MANY_FIRST_CODE_POINT + i: f"b{i:04d}" for i in range(SVG_SHARED_GLYPHS)}
    font = box_font("Quorvane Fixture Svg Shared Big", glyphs, cmap)
    order = font.getGlyphOrder()
    first, last = order.index("b0000"), order.index(f"b{SVG_SHARED_GLYPHS - 1:04d}")
    parts = [f'<svg {SVG_NS}>']
    for gid in range(first, last + 1):
        parts.append(f'<g id="glyph{gid}"><rect {EM_RECT} fill="#{gid * 53 % 256:02x}80ff"/></g>')
    size = sum(len(p) for p in parts) + len("<!---->") + len("</svg>")
    parts.append("<!--" + "x" * (SVG_SHARED_BYTES - size) + "-->")
    parts.append("</svg>")
    table = newTable("SVG ")
    table.docList = [SVGDocument("".join(parts), first, last, False)]
    font["SVG "] = table
    return font


SVG_BROKEN_GLYPHS = 200


def svg_shared_broken_font():
    """200 glyphs at U+4E00 on, all drawn by one SVG document that does not parse (a closing
    tag that closes nothing): each glyph's element is there, the document is not."""
    glyphs = {f"x{i:03d}": [EM_BOX] for i in range(SVG_BROKEN_GLYPHS)}
    cmap = {MANY_FIRST_CODE_POINT + i: f"x{i:03d}" for i in range(SVG_BROKEN_GLYPHS)}
    font = box_font("Quorvane Fixture Svg Shared Broken", glyphs, cmap)
    order = font.getGlyphOrder()
    first, last = order.index("x000"), order.index(f"x{SVG_BROKEN_GLYPHS - 1:03d}")
    elements = "".join(f'<g id="glyph{gid}"><rect {EM_RECT} fill="#00ff00"/></g>' for gid in range(first, last + 1))
    table = newTable("SVG ")
    table.docList = [SVGDocument(f"<svg {SVG_NS}>{elements}</h></svg>", first, last, False)]
    font["SVG "] = table
    return font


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

#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// An OT-SVG glyph document made ready for the glyph canvas: 3 em wide and 1 em high, the pen
// one em from its left edge and the font's ascent line at its top. Frame thread or any other.
namespace quorvane::gpu {

// The root element's own viewBox, when it has a usable one (four numbers, width and height
// above 0). Only the root start tag is read: the word in a comment, a <desc> or a <symbol> is
// not the root's.
std::optional<std::array<double, 4>> svg_root_view_box(std::string_view document);

// `document` with its root start tag given the viewBox, width and height of the canvas
// (`width` × `height` pixels), every other attribute (its namespaces among them) kept. The
// em square maps onto the canvas's middle third, the ascent line at its top: a root viewBox
// is scaled (uniformly, centred) onto the em; without one, a user unit is a font unit with
// the glyph's origin at (0, 0). None when the document's root is no svg element.
std::optional<std::string> glyph_svg_document(std::string_view document, float units_per_em, float ascent,
                                              uint32_t width, uint32_t height);

}  // namespace quorvane::gpu

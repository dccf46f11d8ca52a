#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// COLR version 0 colour glyphs with their CPAL palette: each colour glyph is a stack of
// ordinary glyph outlines, each filled with one palette colour.
namespace quorvane::gpu {

struct ColrBaseGlyph {
    uint16_t glyph_id = 0;
    uint16_t first_layer = 0;
    uint16_t layer_count = 0;
};

struct ColrLayer {
    uint16_t glyph_id = 0;       // the glyph whose outline forms the layer
    uint16_t palette_index = 0;  // into `palette`; may be out of range (0xFFFF is the text colour)
};

using Rgba8 = std::array<uint8_t, 4>;  // red, green, blue, alpha; sRGB-encoded, not premultiplied

struct ColrGlyphs {
    std::vector<ColrBaseGlyph> base_glyphs;  // sorted by glyph_id; equal ids keep file order
    std::vector<ColrLayer> layers;           // file order
    std::vector<Rgba8> palette;              // the first palette entries of the colour records

    // The first base glyph record of `glyph`, by binary search; none when it has no colour layers.
    const ColrBaseGlyph* find_base_glyph(uint16_t glyph) const;
    // The layers of a base glyph; empty when its range reaches past the layer records.
    std::span<const ColrLayer> layers_of(const ColrBaseGlyph&) const;
};

// Reads the COLR (version 0 only) and CPAL tables of a whole font file. A table that fails
// any check gives none: no partial record is kept. Only an unsupported version is logged.
std::optional<ColrGlyphs> parse_colr_table(std::span<const uint8_t> font_file);

}  // namespace quorvane::gpu

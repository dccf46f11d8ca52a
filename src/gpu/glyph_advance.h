#pragma once
#include <cstdint>

// The one width measure of text outside the renderer: the advance of one character.
namespace quorvane::gpu {

class FontTable;
struct GlyphAtlas;

// Pixels per em in hundredths, rounded to the nearest quarter pixel: 12.12 → 1200, 12.13 → 1225.
// Negative sizes and NaN give 0.
uint32_t glyph_size_bucket(float size);

// The advance in pixels of `code_point` in `font` at `size` pixels per em: from the glyph cache
// when the renderer has drawn it, else from the font at the bucketed size (glyph 0 for a
// character the font lacks). A handle that does not resolve gives size × 0.5. Changes nothing.
float glyph_advance(const FontTable&, const GlyphAtlas&, uint32_t font, uint32_t code_point, float size);

}  // namespace quorvane::gpu

#pragma once
// Text records laid out into glyph instances, glyphs rasterised into the atlas on first use.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/glyph_atlas.h"
#include "gpu/render_plan.h"

namespace quorvane::gpu {

// The rasterisation size in hundredths of a pixel for text of `logical_size` drawn at
// `raster_scale` surface pixels per unit, snapped to quarter pixels. Measuring uses the same.
uint32_t text_size_bucket(float logical_size, float raster_scale);

// Appends one instance per visible glyph of `text` under `transform`; returns how many. Texture
// coordinates are in atlas pixels until `normalise_glyph_uvs`.
uint32_t layout_text(const gpu::draw::Text& text, const Transform2x3& transform, float raster_scale,
                     const TextResources&, std::vector<QuadInstance>& out);

// Rasterises a missing glyph into the atlas and caches it; none when it can't be made this frame
// (unknown font, no atlas room).
std::optional<GlyphRecord> make_glyph(FontTable&, GlyphAtlas&, const GlyphKey&);

// An OT-SVG glyph document ready for a canvas 3 em wide and 1 em high, pen one em from the left
// and the ascent line at the top: its root tag gets that viewBox unless it brings its own.
std::string glyph_svg_document(std::string doc, float units, float ascent, uint32_t width, uint32_t height);

void normalise_glyph_uvs(std::span<QuadInstance> glyphs, uint32_t atlas_width, uint32_t atlas_height);

}  // namespace quorvane::gpu

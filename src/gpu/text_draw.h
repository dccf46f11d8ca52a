#pragma once
// Text records laid out into glyph instances, glyphs rasterised into the atlas on first use.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gpu/glyph_atlas.h"
#include "gpu/render_plan.h"

namespace quorvane::gpu {

// The rasterisation size in hundredths of a pixel for text of `logical_size` drawn at
// `raster_scale` surface pixels per unit, snapped to quarter pixels. Measuring uses the same.
uint32_t text_size_bucket(float logical_size, float raster_scale);

// Appends one instance per visible glyph of `text` under `transform`; returns how many. Texture
// coordinates are in atlas pixels until `normalise_glyph_uvs`.
uint32_t layout_text(const host::draw::Text& text, const Transform2x3& transform, float raster_scale,
                     const TextResources&, std::vector<QuadInstance>& out);

// Rasterises a missing glyph into the atlas and caches it; none when it can't be made this frame
// (unknown font, no atlas room).
std::optional<GlyphRecord> make_glyph(FontTable&, GlyphAtlas&, const GlyphKey&);

void normalise_glyph_uvs(std::span<QuadInstance> glyphs, uint32_t atlas_width, uint32_t atlas_height);

}  // namespace quorvane::gpu

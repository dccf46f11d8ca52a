#pragma once
// Text records laid out into glyph instances, glyphs rasterised into the atlas on first use.
#include <chrono>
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

// Rasterises a missing glyph into the atlas and caches it. A colour glyph that cannot be drawn
// (its document fails or runs out of its limits, its layers pass their caps) is drawn from
// its outline instead, and one whose outline fails too is an empty glyph that still advances:
// either way the failure is logged once and remembered for the font's life. None when the
// glyph can't be made this frame (unknown font, no atlas room, no colour glyph drawing time left).
std::optional<GlyphRecord> make_glyph(FontTable&, GlyphAtlas&, const GlyphKey&);

// Most COLR layers one glyph may have, and most layer pixels (the sum of their boxes) it may
// cover at its size; past either it is drawn from its outline.
constexpr size_t max_colr_layers = 4096;
constexpr uint64_t max_colr_layer_pixels = uint64_t{32} << 20;
// How long one colour glyph's COLR layers may take to draw, in processor time and on the clock
// (for a thread the machine keeps waiting), and how much layer drawing all glyphs together may
// take in any second: past the first two the glyph is drawn from its outline; without time
// left it waits for a later frame, and the frame goes on.
constexpr std::chrono::milliseconds colr_glyph_cpu_time_ms{400};
constexpr std::chrono::milliseconds colr_glyph_wall_time_ms{2000};
constexpr std::chrono::milliseconds colr_work_per_second_ms{400};
// Failed glyphs remembered per font; past this many, further failures are retried whenever
// the atlas has been recycled.
constexpr size_t max_failed_glyphs_per_font = size_t{1} << 16;

void normalise_glyph_uvs(std::span<QuadInstance> glyphs, uint32_t atlas_width, uint32_t atlas_height);

}  // namespace quorvane::gpu

/*
 * Measures text by the same size buckets that key the glyph cache: a size is rounded to its bucket
 * and looked up, and the font is asked only on a miss. Neither function writes to the atlas or the
 * fonts.
 */
#include "gpu/glyph_advance.h"

#include <cmath>

#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"

namespace quorvane::gpu {

namespace {
// Keeps the bucket arithmetic inside u32 for absurd sizes.
constexpr double max_size_hundredths = 4'000'000'000.0;
}  // namespace

uint32_t glyph_size_bucket(float size) {
    const double s = std::round(static_cast<double>(size) * 100.0);
    if (!(s > 0)) return 0;  // NaN and negatives
    const uint64_t hundredths = static_cast<uint64_t>(std::min(s, max_size_hundredths));
    // Adding 12 lets a remainder of 13 or more reach the next multiple of 25: 1213 + 12 = 1225.
    return static_cast<uint32_t>((hundredths + 12) / 25 * 25);
}

float glyph_advance(const FontTable& fonts, const GlyphAtlas& atlas, uint32_t font, uint32_t code_point, float size) {
    const uint32_t bucket = glyph_size_bucket(size);
    if (auto it = atlas.cache.find(GlyphKey{font, code_point, bucket}); it != atlas.cache.end())
        return it->second.advance_width;
    const LoadedFont* loaded = fonts.get(font);
    if (!loaded) return size * 0.5f;
    const float px = static_cast<float>(bucket) / 100.0f;
    return loaded->font->advance_width(loaded->font->glyph_index(code_point), px);
}

}  // namespace quorvane::gpu

#include "gpu/text_draw.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"
#include "gpu/font_table.h"
#include "gpu/glyph_advance.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::text";

constexpr float alpha_mask_mode = 1.0f;
constexpr float rgb_texture_mode = 2.0f;

// Decodes one code point; malformed bytes become U+FFFD and consume one byte.
uint32_t next_code_point(std::string_view s, size_t& i) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F); };
    if (b0 < 0x80) {
        i += 1;
        return b0;
    }
    if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2 && cont(1)) {
        const uint32_t cp = (static_cast<uint32_t>(b0 & 0x1F) << 6) | byte(1);
        i += 2;
        return cp;
    }
    if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
        const uint32_t cp = (static_cast<uint32_t>(b0 & 0x0F) << 12) | (byte(1) << 6) | byte(2);
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
            i += 3;
            return cp;
        }
    }
    if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
        const uint32_t cp = (static_cast<uint32_t>(b0 & 0x07) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            i += 4;
            return cp;
        }
    }
    i += 1;
    return 0xFFFD;
}

std::optional<GlyphRecord> outline_glyph(const LoadedFont& font, GlyphAtlas& atlas, const GlyphKey& key, uint16_t glyph,
                                         float px) {
    auto bitmap = font.font.rasterize(glyph, px);
    if (!bitmap.ok()) {
        log::debug(log_target, "glyph {} of font {} not rasterised: {}", glyph, key.font, bitmap.error().to_string());
        return std::nullopt;
    }
    const GlyphBitmap& bm = bitmap.value();
    GlyphRecord rec;
    rec.width = bm.width;
    rec.height = bm.height;
    rec.xmin = bm.xmin;
    rec.ymin = bm.ymin;
    rec.advance_width = bm.advance_width;
    rec.advance_height = bm.advance_height;
    if (bm.width == 0 || bm.height == 0) {
        glyph_cache_insert(atlas.cache, key, rec);
        return rec;
    }
    if (bm.coverage.size() < static_cast<uint64_t>(bm.width) * bm.height) return std::nullopt;
    const auto placed = update_glyph_atlas(atlas, bm.width, bm.height);
    if (!placed) return std::nullopt;
    std::vector<uint8_t> rgba(static_cast<size_t>(bm.width) * bm.height * 4);
    for (size_t p = 0; p < static_cast<size_t>(bm.width) * bm.height; ++p) {
        rgba[p * 4 + 0] = 255;
        rgba[p * 4 + 1] = 255;
        rgba[p * 4 + 2] = 255;
        rgba[p * 4 + 3] = bm.coverage[p];
    }
    if (!write_glyph_pixels(atlas, placed->x, placed->y, bm.width, bm.height, rgba)) return std::nullopt;
    commit_glyph_placement(atlas, placed->x, placed->y, bm.width, bm.height);
    rec.atlas_x = placed->x;
    rec.atlas_y = placed->y;
    rec.atlas_w = bm.width;
    rec.atlas_h = bm.height;
    rec.is_colour = false;
    glyph_cache_insert(atlas.cache, key, rec);
    return rec;
}

}  // namespace

uint32_t text_size_bucket(float logical_size, float raster_scale) { return glyph_size_bucket(raster_scale * logical_size); }

std::optional<GlyphRecord> make_glyph(FontTable& fonts, GlyphAtlas& atlas, const GlyphKey& key) {
    const LoadedFont* font = fonts.get(key.font);
    if (!font) return std::nullopt;
    const uint16_t glyph = font->font.glyph_index(key.code_point);
    const float px = static_cast<float>(key.size_bucket) / 100.0f;
    // FIXME: SVG and COLR glyphs are drawn from their plain outlines for now.
    return outline_glyph(*font, atlas, key, glyph, px);
}

uint32_t layout_text(const host::draw::Text& text, const Transform2x3& t, float k, const TextResources& res,
                     std::vector<QuadInstance>& out) {
    if (!res.atlas || text.text.empty()) return 0;
    if (!(k > 0.0f) || !std::isfinite(k)) k = 1.0f;
    const uint32_t font = text.font ? text.font : res.default_font;
    const auto origin = t.apply(text.x, text.y);
    const float s = std::max((std::sqrt(t.a * t.a + t.b * t.b) + std::sqrt(t.c * t.c + t.d * t.d)) / 2, 0.001f);
    const float theta = (t.b != 0.0f || t.c != 0.0f) ? std::atan2(t.b, t.a) : 0.0f;
    const float big_s = s * text.size;
    const uint32_t bucket = text_size_bucket(big_s, k);
    const float cos_t = std::cos(theta), sin_t = std::sin(theta);

    const size_t before = out.size();
    float pen = origin[0];
    bool spaced = false;  // the first glyph of a record gets no letter spacing
    size_t i = 0;
    const std::string_view str = text.text;
    while (i < str.size()) {
        const uint32_t cp = next_code_point(str, i);
        if (cp == '\r' || cp == '\n') {
            spaced = false;  // text draws on one line; the glyph after a break is not spaced
            continue;
        }
        if (spaced) pen += s * text.letter_spacing;
        spaced = true;
        const GlyphKey key{font, cp, bucket};
        std::optional<GlyphRecord> rec;
        if (auto it = res.atlas->cache.find(key); it != res.atlas->cache.end()) rec = it->second;
        else if (res.fonts) rec = make_glyph(*res.fonts, *res.atlas, key);
        if (!rec) continue;
        if (rec->width > 0 && rec->height > 0) {
            const float w = static_cast<float>(rec->width) / k;
            const float h = static_cast<float>(rec->height) / k;
            const float left = static_cast<float>(rec->xmin) / k;
            const float top = big_s - h - static_cast<float>(rec->ymin) / k;
            QuadInstance q{};
            if (theta == 0.0f) {
                q.quad_pos[0] = std::round(k * (pen + left)) / k;
                q.quad_pos[1] = std::round(k * (origin[1] + top)) / k;
            } else {
                const float u = left + (pen - origin[0]) + w / 2;
                const float v = top + h / 2;
                q.quad_pos[0] = origin[0] + u * cos_t - v * sin_t - w / 2;
                q.quad_pos[1] = origin[1] + u * sin_t + v * cos_t - h / 2;
                q.rotation = theta;
            }
            q.quad_size[0] = w;
            q.quad_size[1] = h;
            q.color[0] = text.r;
            q.color[1] = text.g;
            q.color[2] = text.b;
            q.color[3] = text.a;
            q.uv_pos[0] = static_cast<float>(rec->atlas_x);
            q.uv_pos[1] = static_cast<float>(rec->atlas_y);
            q.uv_size[0] = static_cast<float>(rec->atlas_w);
            q.uv_size[1] = static_cast<float>(rec->atlas_h);
            q.mode = rec->is_colour ? rgb_texture_mode : alpha_mask_mode;
            out.push_back(q);
        }
        pen += rec->advance_width / k;
    }
    return static_cast<uint32_t>(out.size() - before);
}

void normalise_glyph_uvs(std::span<QuadInstance> glyphs, uint32_t atlas_width, uint32_t atlas_height) {
    const float w = static_cast<float>(std::max<uint32_t>(1, atlas_width));
    const float h = static_cast<float>(std::max<uint32_t>(1, atlas_height));
    for (auto& g : glyphs) {
        g.uv_pos[0] /= w;
        g.uv_size[0] /= w;
        g.uv_pos[1] /= h;
        g.uv_size[1] /= h;
    }
}

}  // namespace quorvane::gpu

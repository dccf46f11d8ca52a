#include "gpu/text_draw.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "core/bytes.h"
#include "core/log.h"
#include "core/utf8.h"
#include "gpu/font_table.h"
#include "gpu/glyph_advance.h"
#include "gpu/glyph_outline.h"
#include "gpu/svg_rasterizer.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::text";

constexpr float alpha_mask_mode = 1.0f;
constexpr float rgb_texture_mode = 2.0f;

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


uint8_t linearise(uint32_t c) {
    const double v = std::pow(static_cast<double>(c) / 255.0, 2.2) * 255.0;
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

GlyphRecord zero_colour_glyph(float advance) {
    GlyphRecord rec;
    rec.advance_width = advance;
    rec.is_colour = true;
    return rec;
}

// Writes a finished RGBA bitmap into the atlas and caches it; false when it found no room.
bool place_bitmap(GlyphAtlas& atlas, const GlyphKey& key, GlyphRecord rec, std::span<const uint8_t> rgba) {
    const auto w = static_cast<uint32_t>(rec.width), h = static_cast<uint32_t>(rec.height);
    const auto placed = update_glyph_atlas(atlas, w, h);
    if (!placed) return false;
    if (!write_glyph_pixels(atlas, placed->x, placed->y, w, h, rgba)) return false;
    commit_glyph_placement(atlas, placed->x, placed->y, w, h);
    rec.atlas_x = placed->x;
    rec.atlas_y = placed->y;
    rec.atlas_w = w;
    rec.atlas_h = h;
    glyph_cache_insert(atlas.cache, key, rec);
    return true;
}

std::optional<GlyphRecord> svg_glyph(const LoadedFont& font, GlyphAtlas& atlas, const GlyphKey& key, uint16_t glyph,
                                     float px, std::span<const uint8_t> document) {
    const float units = font.font.units_per_em() > 0 ? font.font.units_per_em() : font.units_per_em;
    const auto at_units = font.font.horizontal_line_metrics(units);
    const float ascent = at_units ? at_units->ascent : 0.8f * units;
    const float q = px / units;
    const auto cw = static_cast<uint32_t>(std::max(1.0f, std::round(3 * units * q)));
    const auto ch = static_cast<uint32_t>(std::max(1.0f, std::round(units * q)));
    const std::string doc = glyph_svg_document(std::string(document.begin(), document.end()), units, ascent, cw, ch);
    auto canvas = rasterize_svg_document(core::text_bytes(doc), cw, ch);
    if (!canvas.ok()) {
        log::warn(log_target, "OT-SVG parse failed: {}", canvas.error().to_string());
        return std::nullopt;
    }
    const SvgCanvas& c = canvas.value();
    uint32_t x0 = c.width, y0 = c.height, x1 = 0, y1 = 0;
    for (uint32_t y = 0; y < c.height; ++y)
        for (uint32_t x = 0; x < c.width; ++x)
            if (c.rgba[(size_t{y} * c.width + x) * 4 + 3] != 0) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x + 1);
                y1 = std::max(y1, y + 1);
            }
    const float advance = font.font.advance_width(glyph, px);
    if (x1 <= x0 || y1 <= y0) {
        const GlyphRecord rec = zero_colour_glyph(advance);
        glyph_cache_insert(atlas.cache, key, rec);
        return rec;
    }
    const uint32_t bw = x1 - x0, bh = y1 - y0;
    std::vector<uint8_t> rgba(size_t{bw} * bh * 4);
    for (uint32_t y = 0; y < bh; ++y)
        for (uint32_t x = 0; x < bw; ++x) {
            const uint8_t* src = &c.rgba[(size_t{y + y0} * c.width + x + x0) * 4];
            uint8_t* dst = &rgba[(size_t{y} * bw + x) * 4];
            const uint32_t alpha = src[3];
            for (int k = 0; k < 3; ++k) {
                uint32_t v = src[k];
                if (alpha > 0 && alpha < 255) v = std::min<uint32_t>(255, (v * 255 + alpha / 2) / alpha);
                dst[k] = linearise(v);
            }
            dst[3] = src[3];
        }
    const auto at_px = font.font.horizontal_line_metrics(px);
    const float ascent_px = at_px ? at_px->ascent : 0.8f * px;
    GlyphRecord rec;
    rec.width = bw;
    rec.height = bh;
    rec.xmin = static_cast<int32_t>(x0) - static_cast<int32_t>(std::lround(c.width / 3.0));
    rec.ymin = static_cast<int32_t>(std::lround(ascent_px - static_cast<float>(y1)));
    rec.advance_width = advance;
    rec.is_colour = true;
    if (!place_bitmap(atlas, key, rec, rgba)) return std::nullopt;
    return atlas.cache.at(key);
}

std::string svg_path_data(const std::vector<PathCommand>& commands) {
    std::string d;
    for (const auto& c : commands) {
        const auto& v = c.values;
        switch (c.verb) {
            case PathVerb::MoveTo: d += fmt::format("M{} {}", v[0], v[1]); break;
            case PathVerb::LineTo: d += fmt::format("L{} {}", v[0], v[1]); break;
            case PathVerb::QuadTo: d += fmt::format("Q{} {} {} {}", v[0], v[1], v[2], v[3]); break;
            case PathVerb::CurveTo: d += fmt::format("C{} {} {} {} {} {}", v[0], v[1], v[2], v[3], v[4], v[5]); break;
            case PathVerb::Close: d += "Z"; break;
        }
    }
    return d;
}

struct ColrLayerMask {
    int32_t x0 = 0, top = 0;  // left edge, and the top edge above the baseline
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> coverage;
    Rgba8 colour{};
};

// Layers are filled through the SVG rasteriser: one white path, non-zero winding.
std::optional<ColrLayerMask> colr_layer_mask(const LoadedFont& font, const ColrLayer& layer, float q,
                                             const ColrGlyphs& colr) {
    GlyphPathBuilder path;
    auto bounds = font.font.outline(layer.glyph_id, path);
    if (!bounds.ok() || path.commands().empty()) return std::nullopt;
    const GlyphBounds& b = bounds.value();
    ColrLayerMask m;
    m.x0 = static_cast<int32_t>(std::floor(b.xmin * q));
    const auto x1 = static_cast<int32_t>(std::ceil(b.xmax * q));
    m.top = static_cast<int32_t>(std::ceil(b.ymax * q));
    const auto bottom = static_cast<int32_t>(std::floor(b.ymin * q));
    m.width = static_cast<uint32_t>(std::max(1, x1 - m.x0));
    m.height = static_cast<uint32_t>(std::max(1, m.top - bottom));
    if (m.width > max_svg_canvas_px || m.height > max_svg_canvas_px) return std::nullopt;
    m.colour = layer.palette_index < colr.palette.size() ? colr.palette[layer.palette_index] : Rgba8{0, 0, 0, 255};
    const std::string doc = fmt::format(
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}" viewBox="0 0 {0} {1}">)svg"
        R"svg(<path fill="#ffffff" fill-rule="nonzero" transform="translate({2} {3}) scale({4} {5})" d="{6}"/></svg>)svg",
        m.width, m.height, -m.x0, m.top, q, -q, svg_path_data(path.commands()));
    auto canvas = rasterize_svg_document(core::text_bytes(doc), m.width,
                                         m.height);
    if (!canvas.ok()) return std::nullopt;
    m.coverage.resize(size_t{m.width} * m.height);
    for (size_t i = 0; i < m.coverage.size(); ++i) m.coverage[i] = canvas.value().rgba[i * 4 + 3];
    return m;
}

// None: draw the outline instead.
std::optional<GlyphRecord> colr_glyph(const LoadedFont& font, GlyphAtlas& atlas, const GlyphKey& key, uint16_t glyph,
                                      float px, const ColrGlyphs& colr, std::span<const ColrLayer> layers) {
    const float units = font.font.units_per_em() > 0 ? font.font.units_per_em() : font.units_per_em;
    const float q = px / units;
    std::vector<ColrLayerMask> masks;
    for (const auto& layer : layers)
        if (auto m = colr_layer_mask(font, layer, q, colr)) masks.push_back(std::move(*m));
    const float advance = font.font.advance_width(glyph, px);
    int32_t left = INT32_MAX, top_edge = INT32_MAX, right = INT32_MIN, bottom_edge = INT32_MIN;
    for (const auto& m : masks) {
        left = std::min(left, m.x0);
        top_edge = std::min(top_edge, -m.top);
        right = std::max(right, m.x0 + static_cast<int32_t>(m.width));
        bottom_edge = std::max(bottom_edge, -m.top + static_cast<int32_t>(m.height));
    }
    if (masks.empty() || right <= left || bottom_edge <= top_edge) {
        const GlyphRecord rec = zero_colour_glyph(advance);
        glyph_cache_insert(atlas.cache, key, rec);
        return rec;
    }
    const auto uw = static_cast<uint32_t>(right - left), uh = static_cast<uint32_t>(bottom_edge - top_edge);
    if (uw > max_glyph_atlas_px || uh > max_glyph_atlas_px) return std::nullopt;
    std::vector<uint8_t> rgba(size_t{uw} * uh * 4, 0);
    for (const auto& m : masks) {
        const uint32_t lc[3] = {linearise(m.colour[0]), linearise(m.colour[1]), linearise(m.colour[2])};
        const uint32_t alpha = m.colour[3];
        const auto ox = static_cast<uint32_t>(m.x0 - left), oy = static_cast<uint32_t>(-m.top - top_edge);
        for (uint32_t y = 0; y < m.height; ++y)
            for (uint32_t x = 0; x < m.width; ++x) {
                const uint32_t t = uint32_t{m.coverage[size_t{y} * m.width + x]} * alpha;
                if (t < 128) continue;
                const uint32_t s = (t + 127) / 255;
                uint8_t* p = &rgba[(size_t{oy + y} * uw + ox + x) * 4];
                const uint32_t d = p[3];
                const uint32_t a = s + (255 - s) * d / 255;
                for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((s * lc[k] + (255 - s) * d * p[k] / 255) / a);
                p[3] = static_cast<uint8_t>(a);
            }
    }
    GlyphRecord rec;
    rec.width = uw;
    rec.height = uh;
    rec.xmin = left;
    rec.ymin = -bottom_edge;
    rec.advance_width = advance;
    rec.is_colour = true;
    if (!place_bitmap(atlas, key, rec, rgba)) return std::nullopt;
    return atlas.cache.at(key);
}
}  // namespace

std::string glyph_svg_document(std::string doc, float units, float ascent, uint32_t width, uint32_t height) {
    if (doc.find("viewBox") != std::string::npos) return doc;
    // The root element's own start tag is replaced, so an XML declaration or comment before it
    // survives instead of being taken for the tag.
    size_t start = doc.find("<svg");
    if (start == std::string::npos) start = 0;
    const size_t end = doc.find('>', start);
    if (end == std::string::npos) return doc;
    return doc.substr(0, start) +
           fmt::format(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="{} {} {} {}" width="{}" height="{}">)",
                       -units, -ascent, 3 * units, units, width, height) +
           doc.substr(end + 1);
}

uint32_t text_size_bucket(float logical_size, float raster_scale) { return glyph_size_bucket(raster_scale * logical_size); }

namespace {

std::optional<GlyphRecord> rasterise_glyph(FontTable& fonts, GlyphAtlas& atlas, const GlyphKey& key) {
    const LoadedFont* font = fonts.get(key.font);
    if (!font) return std::nullopt;
    const uint16_t glyph = font->font.glyph_index(key.code_point);
    const float px = static_cast<float>(key.size_bucket) / 100.0f;
    if (font->svg) {
        if (auto doc = svg_table_lookup(*font->svg, glyph)) return svg_glyph(*font, atlas, key, glyph, px, *doc);
    }
    if (font->colr) {
        if (const ColrBaseGlyph* base = font->colr->find_base_glyph(glyph)) {
            const auto layers = font->colr->layers_of(*base);
            if (!layers.empty()) {
                if (auto rec = colr_glyph(*font, atlas, key, glyph, px, *font->colr, layers)) return rec;
            }
        }
    }
    return outline_glyph(*font, atlas, key, glyph, px);
}

void remember_too_big(GlyphAtlas& atlas, const GlyphKey& key) {
    if (atlas.too_big.size() >= max_too_big_glyphs) atlas.too_big.clear();
    atlas.too_big.insert(key);
}

}  // namespace

std::optional<GlyphRecord> make_glyph(FontTable& fonts, GlyphAtlas& atlas, const GlyphKey& key) {
    // A glyph once found too big stays too big: rasterising it again each frame cost seconds
    // at huge sizes, and its warning would repeat every frame.
    if (atlas.too_big.contains(key)) return std::nullopt;
    // Past the atlas's side the em square itself cannot be placed: nothing is rasterised at a
    // size the atlas cannot hold.
    if (static_cast<float>(key.size_bucket) / 100.0f > static_cast<float>(max_glyph_atlas_px)) {
        log::warn(log_target, "text of {} px is bigger than the glyph atlas can hold; its glyphs are skipped",
                  key.size_bucket / 100);
        remember_too_big(atlas, key);
        return std::nullopt;
    }
    atlas.refused_size = false;
    auto rec = rasterise_glyph(fonts, atlas, key);
    if (!rec && std::exchange(atlas.refused_size, false)) remember_too_big(atlas, key);
    return rec;
}

uint32_t layout_text(const gpu::draw::Text& text, const Transform2x3& t, float k, const TextResources& res,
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
        size_t length;
        const uint32_t cp = core::decode_utf8_at(str, i, &length);
        i += length;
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

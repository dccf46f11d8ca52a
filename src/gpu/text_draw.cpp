#include "gpu/text_draw.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/bytes.h"
#include "core/log.h"
#include "core/memory_budget.h"
#include "core/utf8.h"
#include "gpu/font_table.h"
#include "gpu/glyph_advance.h"
#include "gpu/svg_glyph_document.h"
#include "gpu/svg_rasterizer.h"
#include "gpu/work_budget.h"
#include "platform/thread_cpu_time.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::text";

constexpr float alpha_mask_mode = 1.0f;
constexpr float rgb_texture_mode = 2.0f;
// Failures of one font logged at warning level; the rest go to debug.
constexpr size_t warned_failures_per_font = 8;
constexpr auto full_atlas_warning_interval = std::chrono::seconds(1);
constexpr auto recycle_interval = std::chrono::seconds(1);

// What one source made of a glyph.
enum class Made {
    Drawn,     // cached in the atlas
    NotMine,   // the source has nothing for this glyph: try the next
    Failed,    // the source has it but cannot draw it: remember, and fall back
    Later,     // no atlas room or drawing time this frame: try again on another
};
struct Attempt {
    Made made = Made::NotMine;
    std::string why;  // for Failed
};

Attempt failed(std::string why) { return {Made::Failed, std::move(why)}; }

uint8_t linearise(uint32_t c) {
    const double v = std::pow(static_cast<double>(c) / 255.0, 2.2) * 255.0;
    return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

GlyphRecord zero_glyph(float advance, bool colour) {
    GlyphRecord rec;
    rec.advance_width = advance;
    rec.is_colour = colour;
    return rec;
}

// Writes a finished RGBA bitmap into the atlas and caches it; Later when it found no room.
Attempt place_bitmap(GlyphAtlas& atlas, const GlyphKey& key, GlyphRecord rec, std::span<const uint8_t> rgba) {
    const auto w = static_cast<uint32_t>(rec.width), h = static_cast<uint32_t>(rec.height);
    const auto placed = update_glyph_atlas(atlas, w, h);
    if (!placed) {
        if (atlas.refused_size) return failed(fmt::format("{}x{} pixels is more than the glyph atlas holds", w, h));
        return {Made::Later, {}};
    }
    if (!write_glyph_pixels(atlas, placed->x, placed->y, w, h, rgba)) return {Made::Later, {}};
    commit_glyph_placement(atlas, placed->x, placed->y, w, h);
    rec.atlas_x = placed->x;
    rec.atlas_y = placed->y;
    rec.atlas_w = w;
    rec.atlas_h = h;
    glyph_cache_insert(atlas.cache, key, rec);
    return {Made::Drawn, {}};
}

Attempt outline_glyph(const LoadedFont& font, GlyphAtlas& atlas, const GlyphKey& key, uint16_t glyph, float px) {
    auto bitmap = font.font->rasterize(glyph, px);
    if (!bitmap.ok()) return failed(bitmap.error().to_string());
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
        return {Made::Drawn, {}};
    }
    if (bm.coverage.size() < static_cast<uint64_t>(bm.width) * bm.height) return failed("the bitmap is cut short");
    std::vector<uint8_t> rgba(static_cast<size_t>(bm.width) * bm.height * 4);
    for (size_t p = 0; p < static_cast<size_t>(bm.width) * bm.height; ++p) {
        rgba[p * 4 + 0] = 255;
        rgba[p * 4 + 1] = 255;
        rgba[p * 4 + 2] = 255;
        rgba[p * 4 + 3] = bm.coverage[p];
    }
    return place_bitmap(atlas, key, rec, rgba);
}

float units_of(const LoadedFont& font) {
    return font.font->units_per_em() > 0 ? font.font->units_per_em() : font.units_per_em;
}

// The document of `record` ready for a canvas of cw × ch in `font.svg_document`: the one the
// glyph before made when it is the same, else read from the table and counted in the font
// budget. False when the table has no usable document there (not an SVG glyph after all).
bool prepare_svg_document(LoadedFont& font, const SvgDocRecord& record, uint16_t glyph, uint32_t cw, uint32_t ch) {
    auto& ready = font.svg_document;
    if (ready && ready->doc_offset == record.doc_offset && ready->doc_length == record.doc_length &&
        ready->width == cw && ready->height == ch)
        return true;
    ready.reset();
    const auto document = svg_table_lookup(*font.svg, glyph);
    if (!document) return false;
    const float units = units_of(font);
    const auto at_units = font.font->horizontal_line_metrics(units);
    const float ascent = at_units ? at_units->ascent : 0.8f * units;
    auto text = glyph_svg_document(core::bytes_text(*document), units, ascent, cw, ch);
    PreparedSvgDocument made{record.doc_offset, record.doc_length, cw, ch, nullptr, {}, {}};
    if (!text) {
        made.failed = "OT-SVG parse failed: the document's root element is not an svg element";
    } else if (auto held = core::font_budget().reserve(text->size())) {
        made.held = std::move(*held);
        made.text = std::make_shared<const std::string>(std::move(*text));
    } else {
        // Refused alike for every glyph of it: the others need not copy it to learn so.
        made.failed = core::font_budget().refusal(text->size());
    }
    ready = std::move(made);
    return true;
}

Attempt svg_glyph(LoadedFont& font, GlyphAtlas& atlas, const GlyphKey& key, uint16_t glyph, float px) {
    const SvgDocRecord* record = find_svg_record(*font.svg, glyph);
    if (!record) return {};
    if (uint64_t{record->doc_offset} + record->doc_length > font.svg->documents.size()) return {};
    // Before the document is read or copied: a glyph that waits for drawing time costs nothing.
    SvgGlyphRenderer& renderer = svg_glyph_renderer();
    if (!renderer.has_time()) return {Made::Later, {}};
    const float units = units_of(font);
    const float q = px / units;
    const auto cw = static_cast<uint32_t>(std::max(1.0f, std::round(3 * units * q)));
    const auto ch = static_cast<uint32_t>(std::max(1.0f, std::round(units * q)));
    if (!prepare_svg_document(font, *record, glyph, cw, ch)) return {};
    PreparedSvgDocument& ready = *font.svg_document;
    if (ready.failed) return failed(*ready.failed);
    // A document that draws several glyphs draws glyph N in its element glyph<N>.
    const std::string element = record->shared ? fmt::format("#glyph{}", glyph) : std::string();
    auto drawn = renderer.render(ready.text, cw, ch, element, max_glyph_atlas_px);
    if (!drawn) {
        if (drawn.error().kind() == ErrorKind::InvalidData) ready.failed = drawn.error().to_string();
        return failed(drawn.error().to_string());
    }
    if (!*drawn) return {Made::Later, {}};
    const SvgInk& ink = **drawn;
    const float advance = font.font->advance_width(glyph, px);
    if (ink.width == 0 || ink.height == 0) {
        glyph_cache_insert(atlas.cache, key, zero_glyph(advance, true));
        return {Made::Drawn, {}};
    }
    std::vector<uint8_t> rgba(ink.rgba.size());
    for (size_t p = 0; p + 3 < ink.rgba.size(); p += 4) {
        const uint8_t* src = &ink.rgba[p];
        uint8_t* dst = &rgba[p];
        const uint32_t alpha = src[3];
        for (int k = 0; k < 3; ++k) {
            uint32_t v = src[k];
            if (alpha > 0 && alpha < 255) v = std::min<uint32_t>(255, (v * 255 + alpha / 2) / alpha);
            dst[k] = linearise(v);
        }
        dst[3] = src[3];
    }
    const auto at_px = font.font->horizontal_line_metrics(px);
    const float ascent_px = at_px ? at_px->ascent : 0.8f * px;
    GlyphRecord rec;
    rec.width = ink.width;
    rec.height = ink.height;
    rec.xmin = static_cast<int32_t>(ink.x) - static_cast<int32_t>(std::lround(cw / 3.0));
    rec.ymin = static_cast<int32_t>(std::lround(ascent_px - static_cast<float>(ink.y + ink.height)));
    rec.advance_width = advance;
    rec.is_colour = true;
    return place_bitmap(atlas, key, rec, rgba);
}

// COLR layer drawing of every font, shared out over the seconds.
WorkBudget& colr_budget() {
    static WorkBudget budget(colr_work_per_second_ms);
    return budget;
}

// The time one colour glyph's layers have taken, in processor time and on the clock.
class LayerClock {
public:
    LayerClock() : m_cpu(platform::thread_cpu_time()), m_wall(std::chrono::steady_clock::now()) {}
    // Why the glyph is past its time, or nothing while it is within it.
    std::optional<std::string> over() const {
        if (platform::thread_cpu_time() - m_cpu > colr_glyph_cpu_time_ms)
            return fmt::format("drawing its layers took more than {} ms of processor time",
                               colr_glyph_cpu_time_ms.count());
        if (std::chrono::steady_clock::now() - m_wall > colr_glyph_wall_time_ms)
            return fmt::format("drawing its layers took longer than {} ms", colr_glyph_wall_time_ms.count());
        return std::nullopt;
    }
    std::chrono::steady_clock::duration taken() const { return std::chrono::steady_clock::now() - m_wall; }

private:
    std::chrono::nanoseconds m_cpu;
    std::chrono::steady_clock::time_point m_wall;
};

Attempt colr_layers(const LoadedFont& font, GlyphAtlas& atlas, const GlyphKey& key, std::span<const ColrLayer> layers,
                    uint16_t glyph, float px, const LayerClock& clock) {
    const FontFace& face = *font.font;
    // The union of the layer boxes, one pixel wider each way: a box read from the outline may
    // miss the edge pixel the rasteriser covers. Pixels outside it are clipped.
    int64_t left = INT64_MAX, bottom = INT64_MAX, right = INT64_MIN, top = INT64_MIN;
    uint64_t work = 0;
    for (const auto& layer : layers) {
        // Reading a layer's outline costs as much as its points: a few thousand heavy ones take
        // their time here already.
        if (auto late = clock.over()) return failed(std::move(*late));
        const auto box = face.pixel_box(layer.glyph_id, px);
        if (!box) continue;
        left = std::min<int64_t>(left, box->xmin - 1);
        bottom = std::min<int64_t>(bottom, box->ymin - 1);
        right = std::max<int64_t>(right, box->xmax + 1);
        top = std::max<int64_t>(top, box->ymax + 1);
        work += uint64_t(std::max(1, box->xmax - box->xmin)) * uint64_t(std::max(1, box->ymax - box->ymin));
        if (work > max_colr_layer_pixels)
            return failed(fmt::format("its layers cover more than {} pixels at {:.2f} px", max_colr_layer_pixels, px));
    }
    const float advance = face.advance_width(glyph, px);
    if (right <= left || top <= bottom) {
        glyph_cache_insert(atlas.cache, key, zero_glyph(advance, true));
        return {Made::Drawn, {}};
    }
    if (right - left > max_glyph_atlas_px || top - bottom > max_glyph_atlas_px)
        return failed(fmt::format("{}x{} pixels is more than the glyph atlas holds", right - left, top - bottom));
    const auto uw = static_cast<uint32_t>(right - left), uh = static_cast<uint32_t>(top - bottom);
    std::vector<uint8_t> rgba(size_t{uw} * uh * 4, 0);
    const auto& palette = *font.palette;
    for (const auto& layer : layers) {
        if (auto late = clock.over()) return failed(std::move(*late));
        auto coverage = face.rasterize(layer.glyph_id, px);
        if (!coverage.ok() || coverage->width == 0 || coverage->height == 0) continue;  // a layer without an outline
        const GlyphBitmap& bm = *coverage;
        const Rgba8 colour = layer.palette_index < palette.size() ? palette[layer.palette_index] : Rgba8{0, 0, 0, 255};
        const uint32_t lc[3] = {linearise(colour[0]), linearise(colour[1]), linearise(colour[2])};
        const uint32_t alpha = colour[3];
        // The bitmap's top row is (its bottom + height) above the baseline.
        const int64_t ox = int64_t{bm.xmin} - left, oy = top - (int64_t{bm.ymin} + bm.height);
        for (uint32_t y = 0; y < bm.height; ++y) {
            const int64_t dy = oy + y;
            if (dy < 0 || dy >= uh) continue;
            for (uint32_t x = 0; x < bm.width; ++x) {
                const int64_t dx = ox + x;
                if (dx < 0 || dx >= uw) continue;
                const uint32_t t = uint32_t{bm.coverage[size_t{y} * bm.width + x]} * alpha;
                if (t < 128) continue;
                const uint32_t s = (t + 127) / 255;
                uint8_t* p = &rgba[(size_t(dy) * uw + size_t(dx)) * 4];
                const uint32_t d = p[3];
                const uint32_t a = s + (255 - s) * d / 255;
                for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((s * lc[k] + (255 - s) * d * p[k] / 255) / a);
                p[3] = static_cast<uint8_t>(a);
            }
        }
    }
    // Keep only the ink: the margin above, and layers that drew nothing, take no atlas room.
    uint32_t x0 = uw, y0 = uh, x1 = 0, y1 = 0;
    for (uint32_t y = 0; y < uh; ++y)
        for (uint32_t x = 0; x < uw; ++x)
            if (rgba[(size_t{y} * uw + x) * 4 + 3] != 0) {
                x0 = std::min(x0, x);
                y0 = std::min(y0, y);
                x1 = std::max(x1, x + 1);
                y1 = std::max(y1, y + 1);
            }
    if (x1 <= x0) {
        glyph_cache_insert(atlas.cache, key, zero_glyph(advance, true));
        return {Made::Drawn, {}};
    }
    const uint32_t bw = x1 - x0, bh = y1 - y0;
    std::vector<uint8_t> ink(size_t{bw} * bh * 4);
    for (uint32_t y = 0; y < bh; ++y)
        std::memcpy(&ink[size_t{y} * bw * 4], &rgba[(size_t{y + y0} * uw + x0) * 4], size_t{bw} * 4);
    GlyphRecord rec;
    rec.width = bw;
    rec.height = bh;
    rec.xmin = static_cast<int32_t>(left + x0);
    rec.ymin = static_cast<int32_t>(top - y1);
    rec.advance_width = advance;
    rec.is_colour = true;
    return place_bitmap(atlas, key, rec, ink);
}

// COLR layers, each rasterised from its outline by FreeType and composited at once into the
// one buffer of the glyph: the layer count and the pixels all layers cover are checked, from
// the outlines' boxes alone, before anything is drawn. Layers are drawn within the time of one
// glyph, and only while the layer drawing of this second has time left; past the glyph's time
// it is drawn from its outline, and without time it waits for a later frame.
Attempt colr_glyph(const LoadedFont& font, GlyphAtlas& atlas, const GlyphKey& key, uint16_t glyph, float px) {
    const ColrBaseGlyph* base = font.colr->find_base_glyph(glyph);
    if (!base) return {};
    const auto layers = font.colr->layers_of(*base);
    if (layers.empty()) return {};
    if (layers.size() > max_colr_layers)
        return failed(fmt::format("the colour glyph has {} layers; at most {} are drawn", layers.size(), max_colr_layers));
    if (!colr_budget().has_time()) return {Made::Later, {}};
    const LayerClock clock;
    Attempt made = colr_layers(font, atlas, key, layers, glyph, px, clock);
    colr_budget().spend(clock.taken());
    return made;
}

// How far a glyph's drawing has failed before: its colour source, then its outline too.
enum class FailedSource : uint8_t { None = 0, Colour = 1, Outline = 2 };

uint64_t failure_key(uint16_t glyph, uint32_t size_bucket) { return uint64_t{glyph} << 32 | size_bucket; }

FailedSource failed_before(const LoadedFont& font, uint64_t key) {
    const auto it = font.failed_glyphs.find(key);
    return it == font.failed_glyphs.end() ? FailedSource::None : static_cast<FailedSource>(it->second);
}

void remember_failure(LoadedFont& font, const GlyphKey& key, uint16_t glyph, FailedSource what, std::string_view why) {
    auto& failed = font.failed_glyphs;
    const uint64_t k = failure_key(glyph, key.size_bucket);
    const bool known = failed.contains(k);
    if (!known && failed.size() >= max_failed_glyphs_per_font) return;
    const bool warn = !known && failed.size() < warned_failures_per_font;
    failed[k] = static_cast<uint8_t>(what);
    const std::string_view instead = what == FailedSource::Colour ? "its outline is drawn instead" : "it is left blank";
    const float px = static_cast<float>(key.size_bucket) / 100.0f;
    if (warn)
        log::warn(log_target, "glyph {} of font {} at {:.2f} px cannot be drawn, {}: {}", glyph, key.font, px, instead, why);
    else
        log::debug(log_target, "glyph {} of font {} at {:.2f} px cannot be drawn, {}: {}", glyph, key.font, px, instead,
                   why);
}

std::optional<GlyphRecord> rasterise_glyph(FontTable& fonts, GlyphAtlas& atlas, const GlyphKey& key) {
    LoadedFont* font = fonts.get(key.font);
    if (!font) return std::nullopt;
    const uint16_t glyph = font->font->glyph_index(key.code_point);
    const float px = static_cast<float>(key.size_bucket) / 100.0f;
    const uint64_t fkey = failure_key(glyph, key.size_bucket);
    auto cached = [&]() -> std::optional<GlyphRecord> { return atlas.cache.at(key); };
    const FailedSource before = failed_before(*font, fkey);
    if (before == FailedSource::None) {
        Attempt colour;
        if (font->svg) colour = svg_glyph(*font, atlas, key, glyph, px);
        if (colour.made == Made::NotMine && font->colr && font->palette) colour = colr_glyph(*font, atlas, key, glyph, px);
        switch (colour.made) {
            case Made::Drawn: return cached();
            case Made::Later: return std::nullopt;
            case Made::Failed: remember_failure(*font, key, glyph, FailedSource::Colour, colour.why); break;
            case Made::NotMine: break;
        }
    }
    if (before != FailedSource::Outline) {
        const Attempt outline = outline_glyph(*font, atlas, key, glyph, px);
        if (outline.made == Made::Drawn) return cached();
        if (outline.made == Made::Later) return std::nullopt;
        remember_failure(*font, key, glyph, FailedSource::Outline, outline.why);
    }
    // Nothing draws it: an empty glyph that still moves the pen on.
    const GlyphRecord blank = zero_glyph(font->font->advance_width(glyph, px), false);
    glyph_cache_insert(atlas.cache, key, blank);
    return blank;
}

void remember_too_big(GlyphAtlas& atlas, const GlyphKey& key) {
    if (atlas.too_big.size() >= max_too_big_glyphs) atlas.too_big.clear();
    atlas.too_big.insert(key);
}

// Before a layout, while no glyph instance points into the atlas: a full atlas that turned a
// glyph away is recycled, at most once a second, so a frame needing more glyphs than it holds
// keeps drawing the ones that fit instead of rasterising them all again each frame.
void recycle_before_layout(GlyphAtlas& atlas) {
    if (!atlas.wants_recycle) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - atlas.last_recycle < recycle_interval) return;
    atlas.last_recycle = now;
    recycle_glyph_atlas(atlas);
}

void warn_full_atlas(GlyphAtlas& atlas) {
    const auto now = std::chrono::steady_clock::now();
    if (now - atlas.last_full_warning < full_atlas_warning_interval) return;
    atlas.last_full_warning = now;
    log::warn(log_target, "glyph atlas {}x{} is full: this frame draws only the glyphs that fit ({} cached)",
              atlas.width, atlas.height, atlas.cache.size());
}

}  // namespace

uint32_t text_size_bucket(float logical_size, float raster_scale) { return glyph_size_bucket(raster_scale * logical_size); }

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
    if (out.empty()) recycle_before_layout(*res.atlas);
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
        if (!rec) {
            // Not drawn this frame, for want of atlas room or drawing time: the rest of the
            // line keeps its place.
            if (res.atlas->wants_recycle) warn_full_atlas(*res.atlas);
            if (res.fonts && res.fonts->get(font))
                pen += glyph_advance(*res.fonts, *res.atlas, font, cp, static_cast<float>(bucket) / 100.0f) / k;
            continue;
        }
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

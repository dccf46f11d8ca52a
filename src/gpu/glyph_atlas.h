#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The one RGBA8 image that holds every rasterised glyph, packed in horizontal shelves. It grows
// (height first, then width) up to max_glyph_atlas_px on each side. When that is full it is
// recycled, and glyphs are rasterised again as they are needed, but only between two layouts:
// a glyph already laid out in a frame keeps its pixels until that frame is drawn. Frame
// thread only.
namespace quorvane::gpu {

constexpr uint32_t initial_glyph_atlas_px = 512;
constexpr uint32_t max_glyph_atlas_px = 2048;

struct GlyphKey {
    uint32_t font = 0;         // font handle
    uint32_t code_point = 0;
    uint32_t size_bucket = 0;  // pixels per em in hundredths, a multiple of 25
    bool operator==(const GlyphKey&) const = default;
};

struct GlyphKeyHash {
    size_t operator()(const GlyphKey& k) const noexcept {
        uint64_t h = k.font;
        h = h * 0x9E3779B97F4A7C15ull ^ k.code_point;
        h = h * 0x9E3779B97F4A7C15ull ^ k.size_bucket;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// What the renderer files for one rasterised glyph.
struct GlyphRecord {
    uint64_t width = 0;   // bitmap size in pixels
    uint64_t height = 0;
    int32_t xmin = 0;     // left edge relative to the pen
    int32_t ymin = 0;     // bottom edge above the baseline
    float advance_width = 0;
    float advance_height = 0;
    uint32_t atlas_x = 0, atlas_y = 0, atlas_w = 0, atlas_h = 0;
    bool is_colour = false;
};

struct GlyphShelf {
    uint32_t y = 0;       // top row
    uint32_t height = 0;
    uint32_t next_x = 0;  // first free column
};

struct DirtyRows {
    uint32_t first = 0;  // rows [first, end) changed since the last upload
    uint32_t end = 0;
    bool operator==(const DirtyRows&) const = default;
};

struct AtlasPlacement {
    uint32_t x = 0;
    uint32_t y = 0;
    bool operator==(const AtlasPlacement&) const = default;
};

using GlyphCache = std::unordered_map<GlyphKey, GlyphRecord, GlyphKeyHash>;

// Glyphs found too big for the largest atlas, at most this many remembered; past it the set
// starts again, so a text of endless sizes costs memory only up to here.
constexpr size_t max_too_big_glyphs = 1u << 16;

struct GlyphAtlas {
    GlyphAtlas();

    std::vector<uint8_t> pixels;  // width × height × 4, rows top to bottom, no padding
    std::vector<GlyphShelf> shelves;
    GlyphCache cache;
    size_t current_shelf = 0;  // the shelf of the last placement, advanced by the commit
    uint64_t version = 0;      // raised on every commit, growth and recycle
    std::optional<DirtyRows> dirty_rows;
    uint32_t width = initial_glyph_atlas_px;
    uint32_t height = initial_glyph_atlas_px;
    uint32_t used_height = 0;  // where the next shelf starts
    uint32_t recycle_count = 0;
    // Keys (font, glyph, size bucket) whose bitmap can never be placed: not rasterised, nor
    // warned about, again.
    std::unordered_set<GlyphKey, GlyphKeyHash> too_big;
    bool refused_size = false;  // the last update_glyph_atlas refused its glyph as too big
    // A glyph found no room in the full atlas: recycle it before the next layout.
    bool wants_recycle = false;
    std::chrono::steady_clock::time_point last_recycle{};
    std::chrono::steady_clock::time_point last_full_warning{};
};

// Where to write a w × h bitmap, or none: for one that can never fit (logged, and
// `refused_size` set), or when the atlas is at its largest and full (then `wants_recycle` is
// set; it is never recycled here). May add a shelf or grow the atlas. Commit before placing
// another glyph.
std::optional<AtlasPlacement> update_glyph_atlas(GlyphAtlas&, uint32_t w, uint32_t h);

// Drops every glyph and shelf and zeroes the pixels, with a warning that names what it held.
// Only where no glyph instance points into the atlas: between two layouts.
void recycle_glyph_atlas(GlyphAtlas&);

// After the bitmap is written at (x, y): advances the current shelf, marks the rows dirty and
// raises the version.
void commit_glyph_placement(GlyphAtlas&, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

// Copies a w × h RGBA8 bitmap (rows top to bottom) into the pixels at (x, y). False, and nothing
// written, when the rectangle leaves the atlas or `rgba` is shorter than w × h × 4.
bool write_glyph_pixels(GlyphAtlas&, uint32_t x, uint32_t y, uint32_t w, uint32_t h, std::span<const uint8_t> rgba);

// Insert or replace; the replaced record is returned.
std::optional<GlyphRecord> glyph_cache_insert(GlyphCache&, const GlyphKey&, GlyphRecord);

// Drops every cache entry of one font handle; their pixels stay until the next recycle.
size_t remove_font_glyphs(GlyphAtlas&, uint32_t font);

}  // namespace quorvane::gpu

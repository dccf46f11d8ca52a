/*
 * Packs glyph bitmaps into shelves of one image and keeps its pixels, shelves and changed rows in
 * step. For a new glyph, update_glyph_atlas finds a place, write_glyph_pixels copies the bitmap
 * and commit_glyph_placement moves the shelf's free column on. Growth happens inside the first
 * call and keeps old positions. A full atlas only raises wants_recycle there; recycle_glyph_atlas,
 * called separately, empties it. Filing the record with glyph_cache_insert is a step of its own.
 */
#include "gpu/glyph_atlas.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "core/log.h"

namespace quorvane::gpu {

namespace {
constexpr std::string_view log_target = "runtime::text";
constexpr size_t recycle_report_groups = 10;

void mark_all_dirty(GlyphAtlas& atlas) {
    const uint32_t end = atlas.dirty_rows ? std::max(atlas.dirty_rows->end, atlas.height) : atlas.height;
    atlas.dirty_rows = DirtyRows{0, end};
}

// Copies row by row because the row length changes with the width. Old pixels keep their x and y,
// so shelves and cached records stay valid, and the added area starts at zero. Neither side may
// shrink, or the copy would run past the new buffer.
void grow(GlyphAtlas& atlas, uint32_t new_width, uint32_t new_height) {
    std::vector<uint8_t> pixels(uint64_t{new_width} * new_height * 4);
    const uint64_t old_row = uint64_t{atlas.width} * 4;
    const uint64_t new_row = uint64_t{new_width} * 4;
    for (uint64_t y = 0; y < atlas.height; ++y)
        std::memcpy(pixels.data() + y * new_row, atlas.pixels.data() + y * old_row, old_row);
    atlas.pixels = std::move(pixels);
    atlas.width = new_width;
    atlas.height = new_height;
    atlas.version += 1;
    mark_all_dirty(atlas);
    log::info(log_target, "glyph atlas grew to {}x{}", atlas.width, atlas.height);
}

}  // namespace

void recycle_glyph_atlas(GlyphAtlas& atlas) {
    struct Group {
        uint32_t font;
        uint32_t size_bucket;
        uint64_t glyphs = 0;
        uint64_t area = 0;
    };
    // Groups in a fixed order (font, size) so that equal areas list the same way every time.
    std::map<std::pair<uint32_t, uint32_t>, Group> by_key;
    for (const auto& [key, record] : atlas.cache) {
        auto [it, fresh] = by_key.try_emplace({key.font, key.size_bucket}, Group{key.font, key.size_bucket});
        it->second.glyphs += 1;
        // The extra row and column count the gap round a glyph, so one of 10 × 14 weighs 11 × 15 =
        // 165 pixels.
        it->second.area += (record.width + 1) * (record.height + 1);
    }
    std::vector<Group> groups;
    groups.reserve(by_key.size());
    for (const auto& [key, group] : by_key) groups.push_back(group);
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.area > b.area; });
    std::string largest;
    for (size_t i = 0; i < std::min(recycle_report_groups, groups.size()); ++i) {
        if (i) largest += ", ";
        largest += fmt::format("font {} @{:.2f}px: {} glyphs {}kpx", groups[i].font,
                               static_cast<double>(groups[i].size_bucket) / 100.0, groups[i].glyphs,
                               groups[i].area / 1000);
    }
    // Logged before the clear below, which would leave no glyphs to count.
    log::warn(log_target, "glyph atlas held {} glyphs at {} sizes; largest: {}", atlas.cache.size(), groups.size(),
              largest);
    atlas.cache.clear();
    // The image keeps its grown size; only its contents go.
    std::fill(atlas.pixels.begin(), atlas.pixels.end(), uint8_t{0});
    atlas.shelves.clear();
    atlas.used_height = 0;
    atlas.recycle_count += 1;
    atlas.version += 1;
    mark_all_dirty(atlas);
    atlas.wants_recycle = false;
    log::warn(log_target, "glyph atlas {}x{} was full and has been recycled ({} so far)", atlas.width, atlas.height,
              atlas.recycle_count);
}

// The size must match the default width and height, since the row arithmetic is done from those
// fields.
GlyphAtlas::GlyphAtlas() : pixels(uint64_t{initial_glyph_atlas_px} * initial_glyph_atlas_px * 4) {}

std::optional<AtlasPlacement> update_glyph_atlas(GlyphAtlas& atlas, uint32_t w, uint32_t h) {
    // Rounding heights up to a step lets glyphs of similar size share shelves. For h = 20 the step
    // is 8, the shelf 24 and the limit 33; for h = 100 they are 16, 112 and 153.
    const uint64_t step = std::max<uint64_t>(8, (uint64_t{h} + 1) / 6);
    const uint64_t shelf_height = (uint64_t{h} + 1 + step - 1) / step * step;
    // A glyph fits at least the shelf it would open itself: below 9 pixels the step rounds its
    // shelf past h + (h + 1) / 2 + 3, and glyphs 1, 2 or 8 pixels tall would each open a shelf
    // of their own, filling the atlas with a few hundred of them.
    const uint64_t limit = std::max(uint64_t{h} + (uint64_t{h} + 1) / 2 + 3, shelf_height);
    // A glyph whose new shelf would be taller than the largest atlas can never be placed, even
    // in an empty one: skip it rather than recycling in vain.
    atlas.refused_size = false;
    // The rounding can refuse a glyph shorter than the atlas: h = 2000 has step 333 and would need
    // a shelf of 2331.
    if (w > max_glyph_atlas_px || h > max_glyph_atlas_px || shelf_height > max_glyph_atlas_px) {
        log::warn(log_target, "glyph {}x{} is bigger than the atlas can ever be; skipped", w, h);
        atlas.refused_size = true;
        return std::nullopt;
    }
    // Each growth doubles one side and searches again, so from 512 × 512 the loop ends after at
    // most four growths, with a place or a full atlas.
    for (;;) {
        std::optional<size_t> best;
        for (size_t i = 0; i < atlas.shelves.size(); ++i) {
            const GlyphShelf& s = atlas.shelves[i];
            // The strict h < s.height leaves at least one free row under the glyph, and the limit
            // keeps small glyphs out of tall shelves.
            const bool fits = h < s.height && s.height <= limit && uint64_t{s.next_x} + w <= atlas.width;
            if (fits && (!best || s.height < atlas.shelves[*best].height)) best = i;
        }
        if (best) {
            atlas.current_shelf = *best;
            return AtlasPlacement{atlas.shelves[*best].next_x, atlas.shelves[*best].y};
        }
        if (w <= atlas.width && uint64_t{atlas.used_height} + shelf_height <= atlas.height) {
            const auto f = static_cast<uint32_t>(shelf_height);
            // next_x stays 0 until the commit, so a second placement before it could be given the
            // same spot.
            atlas.shelves.push_back(GlyphShelf{atlas.used_height, f, 0});
            atlas.used_height += f;
            atlas.current_shelf = atlas.shelves.size() - 1;
            return AtlasPlacement{0, atlas.shelves.back().y};
        }
        if (atlas.height < max_glyph_atlas_px) {
            grow(atlas, atlas.width, atlas.height * 2);
        } else if (atlas.width < max_glyph_atlas_px) {
            grow(atlas, atlas.width * 2, atlas.height);
        } else {
            atlas.wants_recycle = true;
            return std::nullopt;
        }
    }
}

void commit_glyph_placement(GlyphAtlas& atlas, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    // One column stays free after the glyph: x = 30 and w = 10 make 41 the next free one.
    if (atlas.current_shelf < atlas.shelves.size())
        atlas.shelves[atlas.current_shelf].next_x = static_cast<uint32_t>(
            std::min<uint64_t>(uint64_t{x} + w + 1, std::numeric_limits<uint32_t>::max()));
    const auto end = static_cast<uint32_t>(std::min<uint64_t>(atlas.height, uint64_t{y} + h));
    // A single range has to cover both changes: rows 0 to 20 and 48 to 60 become 0 to 60,
    // untouched rows included.
    if (atlas.dirty_rows)
        atlas.dirty_rows = DirtyRows{std::min(atlas.dirty_rows->first, y), std::max(atlas.dirty_rows->end, end)};
    else
        atlas.dirty_rows = DirtyRows{y, end};
    atlas.version += 1;
}

bool write_glyph_pixels(GlyphAtlas& atlas, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                        std::span<const uint8_t> rgba) {
    // Summed in 64 bits, so a large x or y cannot wrap round and pass the check.
    if (uint64_t{x} + w > atlas.width || uint64_t{y} + h > atlas.height) return false;
    const uint64_t src_row = uint64_t{w} * 4;
    if (rgba.size() < src_row * h) return false;
    const uint64_t dst_row = uint64_t{atlas.width} * 4;
    for (uint64_t row = 0; row < h; ++row)
        std::memcpy(atlas.pixels.data() + (y + row) * dst_row + uint64_t{x} * 4, rgba.data() + row * src_row, src_row);
    return true;
}

std::optional<GlyphRecord> glyph_cache_insert(GlyphCache& cache, const GlyphKey& key, GlyphRecord record) {
    // try_emplace leaves an existing record as it was, so the exchange below can still return it.
    auto [it, inserted] = cache.try_emplace(key, record);
    if (inserted) return std::nullopt;
    return std::exchange(it->second, record);
}

size_t remove_font_glyphs(GlyphAtlas& atlas, uint32_t font) {
    // The font's refusals go too, so its handle can be tried again at those sizes; the returned
    // count leaves them out.
    std::erase_if(atlas.too_big, [font](const GlyphKey& key) { return key.font == font; });
    return std::erase_if(atlas.cache, [font](const auto& entry) { return entry.first.font == font; });
}

}  // namespace quorvane::gpu

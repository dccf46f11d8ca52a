#include "gpu/glyph_atlas.h"

#include <gtest/gtest.h>

#include "gpu/builtin_fonts.h"
#include "gpu/font_table.h"
#include "gpu/font_test_support.h"
#include "gpu/text_draw.h"
#include "support/test_support.h"

namespace quorvane::gpu {
namespace {

// Places and commits one glyph the way the renderer does.
std::optional<AtlasPlacement> place(GlyphAtlas& atlas, uint32_t w, uint32_t h) {
    auto at = update_glyph_atlas(atlas, w, h);
    if (at) commit_glyph_placement(atlas, at->x, at->y, w, h);
    return at;
}

// A glyph too big for the largest atlas is found so once: later frames neither rasterise it
// nor warn again, whether the size alone passes the atlas or only the glyph's bitmap does. A
// size the atlas could hold draws the glyph blank, still advancing the pen.
TEST(MakeGlyph, RemembersAGlyphTooBigForTheAtlas) {
    FontTable fonts;
    const uint32_t font = load_builtin_fonts(fonts)[0];
    struct Case {
        const char* name;
        GlyphKey key;
        const char* warning;
        bool blank;  // made as an empty glyph, else not made at all
    };
    const Case cases[] = {
        {"text at 16000 px", {font, 'W', 16000 * 100}, "text of 16000 px is bigger than the glyph atlas", false},
        {"a tall glyph just inside the size", {font, '|', 2040 * 100}, "is bigger than the atlas can ever be", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GlyphAtlas atlas;
        test::LogCapture capture;
        for (int frame = 0; frame < 3; ++frame) {
            const auto made = make_glyph(fonts, atlas, c.key);
            EXPECT_EQ(made.has_value(), c.blank);
            if (made) {
                EXPECT_EQ(made->width, 0u);
                EXPECT_GT(made->advance_width, 0.0f);
            }
        }
        EXPECT_EQ(capture.count(c.warning), 1u) << capture.all();
        EXPECT_EQ(capture.lines().size(), c.blank ? 2u : 1u) << capture.all();
        if (c.blank) {
            EXPECT_EQ(capture.count("cannot be drawn, it is left blank"), 1u) << capture.all();
        }
        EXPECT_EQ(atlas.too_big.contains(c.key), !c.blank);
        EXPECT_EQ(atlas.recycle_count, 0u);
        // A size the atlas holds still makes its glyph.
        EXPECT_TRUE(make_glyph(fonts, atlas, GlyphKey{font, 'W', 32 * 100}));
    }
}

TEST(UpdateGlyphAtlas, NewShelfHeightsFollowTheGlyphHeight) {
    struct Case { uint32_t h; uint32_t shelf; };
    const Case cases[] = {{10, 16}, {16, 24}, {5, 8}, {47, 48}, {59, 60}, {60, 70}, {0, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.h);
        GlyphAtlas atlas;
        EXPECT_EQ(update_glyph_atlas(atlas, 9, c.h), (AtlasPlacement{0, 0}));
        ASSERT_EQ(atlas.shelves.size(), 1u);
        EXPECT_EQ(atlas.shelves[0].height, c.shelf);
        EXPECT_EQ(atlas.used_height, c.shelf);
    }
}

TEST(UpdateGlyphAtlas, PacksAlongAShelfAndOpensNewOnesWhenTheFitFails) {
    GlyphAtlas atlas;
    EXPECT_EQ(place(atlas, 12, 10), (AtlasPlacement{0, 0}));
    EXPECT_EQ(place(atlas, 7, 10), (AtlasPlacement{13, 0}));  // one pixel after the first glyph
    EXPECT_EQ(place(atlas, 7, 16), (AtlasPlacement{0, 16}));  // as tall as the shelf: no fit
    EXPECT_EQ(atlas.shelves.back().height, 24u);
    EXPECT_EQ(place(atlas, 7, 5), (AtlasPlacement{0, 40}));   // the 16 shelf is above its limit of 11
    EXPECT_EQ(atlas.shelves.back().height, 8u);
    EXPECT_EQ(place(atlas, 500, 10), (AtlasPlacement{0, 48}));  // no room left on the first shelf
}

// Glyphs 1, 2 or 8 pixels tall (dots, dashes, text at 8 px) share the shelf the first of them
// opens: the largest atlas holds as many as its area allows, not one shelf's worth each.
TEST(UpdateGlyphAtlas, SmallGlyphsShareTheirShelves) {
    struct Case { uint32_t h; uint32_t shelf; };
    for (const Case& c : {Case{1, 8}, Case{2, 8}, Case{8, 16}, Case{7, 8}}) {
        SCOPED_TRACE(c.h);
        GlyphAtlas atlas;
        EXPECT_EQ(place(atlas, 6, c.h), (AtlasPlacement{0, 0}));
        EXPECT_EQ(place(atlas, 6, c.h), (AtlasPlacement{7, 0}));
        EXPECT_EQ(atlas.shelves.size(), 1u);
        EXPECT_EQ(atlas.shelves[0].height, c.shelf);
        // 2048 / 7 glyphs of 6 pixels and their gap fill a row; 2048 / shelf rows the atlas.
        const uint64_t fit = uint64_t{max_glyph_atlas_px / 7} * (max_glyph_atlas_px / c.shelf);
        uint64_t placed = 2;
        while (place(atlas, 6, c.h)) ++placed;
        EXPECT_EQ(placed, fit);
        EXPECT_EQ(atlas.width, max_glyph_atlas_px);
        EXPECT_EQ(atlas.height, max_glyph_atlas_px);
        EXPECT_TRUE(atlas.wants_recycle);
    }
}

TEST(UpdateGlyphAtlas, PrefersTheLowestFittingShelf) {
    GlyphAtlas atlas;
    atlas.shelves = {{0, 20, 0}, {20, 16, 0}};
    atlas.used_height = 36;
    EXPECT_EQ(update_glyph_atlas(atlas, 4, 12), (AtlasPlacement{0, 20}));
    EXPECT_EQ(atlas.current_shelf, 1u);
    EXPECT_EQ(atlas.shelves[1].next_x, 0u);  // not advanced before the commit
}

TEST(CommitGlyphPlacement, AdvancesTheShelfMarksRowsAndRaisesTheVersion) {
    GlyphAtlas atlas;
    place(atlas, 12, 10);
    EXPECT_EQ(atlas.shelves[0].next_x, 13u);
    EXPECT_EQ(atlas.dirty_rows, (DirtyRows{0, 10}));
    EXPECT_EQ(atlas.version, 1u);
    place(atlas, 3, 30);
    EXPECT_EQ(atlas.dirty_rows, (DirtyRows{0, 16 + 30}));
    EXPECT_EQ(atlas.version, 2u);
}

TEST(UpdateGlyphAtlas, GrowsHeightThenWidthThenAsksForARecycle) {
    test::LogCapture logs;
    GlyphAtlas atlas;
    atlas.pixels[(1 * 512 + 1) * 4] = 0xAB;
    bool checked_wide = false;
    int placed = 0;
    for (; placed < 10000; ++placed) {
        const auto at = place(atlas, 512, 47);
        if (!at) break;
        glyph_cache_insert(atlas.cache, GlyphKey{7, uint32_t(placed), 1200}, GlyphRecord{512, 47});
        if (atlas.width == 2048 && !checked_wide) {
            EXPECT_EQ(atlas.pixels[(1 * 2048 + 1) * 4], 0xAB);  // growth keeps pixels where they were
            checked_wide = true;
        }
    }
    // 2048 / 48 = 42 shelves of three 512-wide glyphs (each followed by its 1-pixel gap).
    const uint64_t glyphs = 42 * 3;
    EXPECT_EQ(uint64_t(placed), glyphs);
    // Full at its largest, it keeps every glyph it holds: only a recycle between layouts empties it.
    EXPECT_TRUE(atlas.wants_recycle);
    EXPECT_EQ(atlas.recycle_count, 0u);
    EXPECT_EQ(atlas.cache.size(), glyphs);
    EXPECT_EQ(logs.matching("grew to"),
              (std::vector<std::string>{"INFO runtime::text glyph atlas grew to 512x1024",
                                        "INFO runtime::text glyph atlas grew to 512x2048",
                                        "INFO runtime::text glyph atlas grew to 1024x2048",
                                        "INFO runtime::text glyph atlas grew to 2048x2048"}));
    EXPECT_TRUE(logs.matching("WARN").empty()) << logs.all();

    recycle_glyph_atlas(atlas);
    const auto warnings = logs.matching("WARN");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], fmt::format("WARN runtime::text glyph atlas held {} glyphs at 1 sizes; largest: "
                                       "font 7 @12.00px: {} glyphs {}kpx",
                                       glyphs, glyphs, glyphs * 513 * 48 / 1000));
    EXPECT_EQ(warnings[1], "WARN runtime::text glyph atlas 2048x2048 was full and has been recycled (1 so far)");
    EXPECT_EQ(atlas.recycle_count, 1u);
    EXPECT_FALSE(atlas.wants_recycle);
    EXPECT_TRUE(atlas.cache.empty());
    EXPECT_TRUE(atlas.shelves.empty());
    EXPECT_EQ(atlas.pixels[(1 * 2048 + 1) * 4], 0);
    EXPECT_EQ(atlas.dirty_rows, (DirtyRows{0, 2048}));
    const auto again = place(atlas, 512, 47);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->y, 0u);
}

TEST(UpdateGlyphAtlas, SkipsGlyphsThatCanNeverFit) {
    struct Case { uint32_t w, h; };
    // 2047 tall needs a 2387-pixel shelf; 1758 is the first height whose shelf passes 2048.
    const Case cases[] = {{2049, 10}, {10, 2049}, {10, 2047}, {10, 1758}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
        test::LogCapture logs;
        GlyphAtlas atlas;
        atlas.width = atlas.height = 2048;
        atlas.pixels.assign(size_t{2048} * 2048 * 4, 0);
        atlas.used_height = 2040;
        atlas.shelves = {{0, 2040, 2048}};
        EXPECT_EQ(update_glyph_atlas(atlas, c.w, c.h), std::nullopt);
        EXPECT_EQ(atlas.recycle_count, 0u);
        EXPECT_EQ(logs.matching("WARN"), std::vector<std::string>{fmt::format(
                                             "WARN runtime::text glyph {}x{} is bigger than the atlas can ever be; "
                                             "skipped", c.w, c.h)});
    }
}

TEST(UpdateGlyphAtlas, TallGlyphsWhoseShelfFitsArePlaced) {
    // h + 1 a multiple of 6 makes the shelf exactly h + 1 tall: 1764 and 2046.
    for (uint32_t h : {1763u, 2045u, 1757u}) {
        SCOPED_TRACE(h);
        GlyphAtlas atlas;
        EXPECT_EQ(update_glyph_atlas(atlas, 2048, h), (AtlasPlacement{0, 0}));
        EXPECT_EQ(atlas.width, 2048u);
        EXPECT_EQ(atlas.height, 2048u);
        EXPECT_EQ(atlas.recycle_count, 0u);
    }
}

TEST(GlyphCacheInsert, ReturnsTheReplacedRecord) {
    GlyphCache cache;
    EXPECT_FALSE(glyph_cache_insert(cache, {1, 65, 1200}, GlyphRecord{1}));
    const auto old = glyph_cache_insert(cache, {1, 65, 1200}, GlyphRecord{2});
    ASSERT_TRUE(old);
    EXPECT_EQ(old->width, 1u);
    EXPECT_EQ(cache.at({1, 65, 1200}).width, 2u);
}

TEST(WriteGlyphPixels, RefusesRectanglesOutsideTheAtlas) {
    GlyphAtlas atlas;
    const std::vector<uint8_t> rgba(2 * 2 * 4, 0xFF);
    EXPECT_TRUE(write_glyph_pixels(atlas, 510, 510, 2, 2, rgba));
    EXPECT_EQ(atlas.pixels[(511 * 512 + 511) * 4], 0xFF);
    EXPECT_FALSE(write_glyph_pixels(atlas, 511, 0, 2, 2, rgba));
    EXPECT_FALSE(write_glyph_pixels(atlas, 0, 0xFFFFFFFF, 2, 2, rgba));
    EXPECT_FALSE(write_glyph_pixels(atlas, 0, 0, 3, 2, rgba));  // source too short
}

}  // namespace
}  // namespace quorvane::gpu

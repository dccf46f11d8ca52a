/*
 * Tests how far a character moves the pen. The size is rounded to a quarter-pixel bucket and the
 * glyph cache is asked under it; on a miss the font face is measured, or half the size is returned
 * when the handle finds no font. The fixture loads the fonts anew for each test, so removing a
 * font or planting cache records stays within one test.
 */
#include "gpu/glyph_advance.h"

#include <gtest/gtest.h>

#include <cmath>

#include "gpu/builtin_fonts.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"

namespace quorvane::gpu {
namespace {

// Buckets are hundredths of a pixel in steps of 25, halves rounding up: 12.12 * 4 = 48.48 gives 48
// and so 1200, 12.125 * 4 = 48.5 gives 49 and so 1225. 1e30 stops at a value that still fits
// uint32_t.
TEST(GlyphSizeBucket, RoundsToQuarterPixels) {
    struct Case { float size; uint32_t bucket; };
    const Case cases[] = {{12.12f, 1200}, {12.0f, 1200}, {12.13f, 1225}, {12.125f, 1225}, {0.0f, 0},
                          {-4.0f, 0},     {NAN, 0},      {0.12f, 0},     {0.13f, 25},     {1e30f, 4000000000u}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(glyph_size_bucket(c.size), c.bucket);
    }
}

class GlyphAdvanceTest : public ::testing::Test {
protected:
    void SetUp() override { m_handles = load_builtin_fonts(m_fonts); }
    const FontFace& face(size_t id) const { return *m_fonts.get(m_handles[id])->font; }
    FontTable m_fonts;
    GlyphAtlas m_atlas;
    std::array<uint32_t, builtin_font_count> m_handles{};
};

TEST_F(GlyphAdvanceTest, MeasuresAtTheBucketedSize) {
    const uint32_t body = m_handles[2];
    const float at_12 = glyph_advance(m_fonts, m_atlas, body, 'W', 12.0f);
    EXPECT_GT(at_12, 0.0f);
    EXPECT_EQ(glyph_advance(m_fonts, m_atlas, body, 'W', 12.12f), at_12);
    EXPECT_FLOAT_EQ(glyph_advance(m_fonts, m_atlas, body, 'W', 12.13f), at_12 * 12.25f / 12.0f);
    EXPECT_FLOAT_EQ(glyph_advance(m_fonts, m_atlas, m_handles[0], 'M', 20.0f), 12.0f);
}

TEST_F(GlyphAdvanceTest, UnresolvedHandlesGiveHalfTheSizeAsGiven) {
    const uint32_t freed = m_handles[1];
    m_fonts.remove(freed);
    for (uint32_t handle : {0u, freed, 0xFFFFFF01u, 258u}) {
        SCOPED_TRACE(handle);
        // This path skips the bucket: 12.13 gives 6.065, where the bucketed size would give 12.25
        // * 0.5 = 6.125.
        EXPECT_EQ(glyph_advance(m_fonts, m_atlas, handle, 'x', 12.13f), 12.13f * 0.5f);
    }
}

TEST_F(GlyphAdvanceTest, MissingCharacterUsesTheMissingGlyph) {
    const uint32_t mono = m_handles[0];
    ASSERT_EQ(face(0).glyph_index(0x4E2D), 0);  // no CJK in the mono face
    // 20.0 lies exactly on a bucket, so measuring glyph 0 directly gives the same number.
    EXPECT_EQ(glyph_advance(m_fonts, m_atlas, mono, 0x4E2D, 20.0f), face(0).advance_width(0, 20.0f));
    EXPECT_GT(face(0).advance_width(0, 20.0f), 0.0f);
}

TEST_F(GlyphAdvanceTest, CachedGlyphsAnswerFromTheCache) {
    const uint32_t mono = m_handles[0];
    // The planted 99 is far from the measured width, so it shows which path answered: 12.1 falls
    // in bucket 1200 and hits, 12.2 falls in 1225 and is measured.
    glyph_cache_insert(m_atlas.cache, GlyphKey{mono, 'M', 1200}, GlyphRecord{.advance_width = 99.0f});
    EXPECT_EQ(glyph_advance(m_fonts, m_atlas, mono, 'M', 12.1f), 99.0f);
    EXPECT_FLOAT_EQ(glyph_advance(m_fonts, m_atlas, mono, 'M', 12.2f), 12.25f * 0.6f);
    glyph_cache_insert(m_atlas.cache, GlyphKey{0, 'M', 1200}, GlyphRecord{.advance_width = 5.0f});
    EXPECT_EQ(glyph_advance(m_fonts, m_atlas, 0, 'M', 12.0f), 5.0f);  // the cache is asked first
}

}  // namespace
}  // namespace quorvane::gpu

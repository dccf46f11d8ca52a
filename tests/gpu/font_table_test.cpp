/*
 * Loads fonts into a FontTable from built-in bytes, fixture files and hand-built data, then checks
 * what the table keeps and what the faces report. A load returns a handle, get turns the handle
 * into a LoadedFont, and the optional SVG and COLR data hang off that. Many tests nest the two
 * calls and assert only on the pointer: a failed load returns 0, and get(0) is null, so one
 * assertion covers both steps. Log lines are compared as exact text, so rewording a message breaks
 * tests here.
 */
#include "gpu/font_table.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "gpu/builtin_fonts.h"
#include "gpu/font_test_support.h"
#include "gpu/glyph_outline.h"
#include "support/test_support.h"

namespace quorvane::gpu {
namespace {

std::vector<uint8_t> read_fixture(std::string_view name) {
    std::ifstream in(test::fixture(name), std::ios::binary);
    // EXPECT, since ASSERT can't be used in a function that returns a value. A missing file is
    // recorded as a failure and yields an empty vector, so the caller goes on with no bytes.
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), {}};
}

// Returns a copy, so a test may alter the bytes, as the truncated case does by cutting them to
// 100.
std::vector<uint8_t> builtin(BuiltinFont id) {
    const auto bytes = builtin_font_bytes(id);
    return {bytes.begin(), bytes.end()};
}

TEST(FontLoad, RefusesDataThatIsNotAFont) {
    std::vector<uint8_t> truncated = builtin(BuiltinFont::Body);
    truncated.resize(100);
    struct Case {
        std::string_view name;
        std::vector<uint8_t> bytes;
    };
    // The bare directory is well formed but describes a single table of ten zero bytes, 12 + 16 +
    // 10 = 38 bytes in all, so it gets past a signature check and still has no glyphs to load.
    const Case cases[] = {
        {"empty", {}},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
        {"truncated TrueType", truncated},
        {"bare directory", test::make_font_file({{"SVG ", std::vector<uint8_t>(10)}})},
        {"woff signature", {'w', 'O', 'F', 'F', 0, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture and the table are new for each case, so the counts below belong to one load:
        // exactly one error line and nothing else logged.
        test::LogCapture logs;
        FontTable fonts;
        EXPECT_EQ(font_load(fonts, c.bytes), 0u);
        EXPECT_EQ(fonts.live_count(), 0u);
        const auto errors = logs.matching("ERROR runtime::text font_load failed: ");
        EXPECT_EQ(errors.size(), 1u);
        EXPECT_EQ(logs.lines().size(), 1u);
    }
    // No slot was used: the first real font still gets the first handle.
    FontTable fonts;
    EXPECT_EQ(font_load(fonts, {}), 0u);
    EXPECT_EQ(font_load(fonts, builtin(BuiltinFont::Mono)), 257u);
}

TEST(FontLoad, PlainFontsKeepNoCopyAndReadUnitsPerEm) {
    FontTable fonts;
    const uint32_t handle = font_load(fonts, read_fixture("fonts/plain.ttf"));
    const LoadedFont* font = fonts.get(handle);
    ASSERT_NE(font, nullptr);
    EXPECT_FALSE(font->svg);
    EXPECT_FALSE(font->colr);
    // The file's bytes are kept only for fonts with SVG or COLR data; the tests below find them
    // present in both of those cases.
    EXPECT_FALSE(font->raw_bytes);
    EXPECT_EQ(font->units_per_em, 1000.0f);
    EXPECT_NE(font->font->glyph_index('A'), 0);
    // Glyph index 0 means that the font has no glyph for the character.
    EXPECT_EQ(font->font->glyph_index('Z'), 0);  // not in the fixture
}

TEST(FontLoad, KeepsTheFileOfFontsWithSvgGlyphs) {
    test::LogCapture logs;
    const auto bytes = read_fixture("fonts/svg_gzip.ttf");
    FontTable fonts;
    const LoadedFont* font = fonts.get(font_load(fonts, bytes));
    ASSERT_NE(font, nullptr);
    ASSERT_TRUE(font->svg);
    ASSERT_TRUE(font->raw_bytes);
    EXPECT_EQ(*font->raw_bytes, bytes);
    EXPECT_EQ(logs.matching("font_load: detected"),
              std::vector<std::string>{"INFO runtime::text font_load: detected OT-SVG table with 2 records"});
    // "A" is stored gzip-compressed and comes back as its text.
    const auto doc = svg_table_lookup(*font->svg, font->font->glyph_index('A'));
    ASSERT_TRUE(doc);
    EXPECT_EQ(std::string(doc->begin(), doc->end()), test::read_text(test::fixture("fonts/svg_gzip_a.svg")));
}

TEST(FontLoad, ReadsColrLayersAndPalette) {
    test::LogCapture logs;
    FontTable fonts;
    const LoadedFont* font = fonts.get(font_load(fonts, read_fixture("fonts/colr.ttf")));
    ASSERT_NE(font, nullptr);
    ASSERT_TRUE(font->colr);
    EXPECT_TRUE(font->raw_bytes);
    EXPECT_FALSE(font->svg);
    const uint16_t a = font->font->glyph_index('A');
    const uint16_t b = font->font->glyph_index('B');
    const ColrBaseGlyph* base = font->colr->find_base_glyph(a);
    ASSERT_NE(base, nullptr);
    const auto layers = font->colr->layers_of(*base);
    // Sizes are asserted before indexing, so a short list ends the test instead of reading past
    // its end.
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].glyph_id, a);
    EXPECT_EQ(layers[1].glyph_id, b);
    EXPECT_EQ(layers[1].palette_index, 1);
    ASSERT_EQ(font->colr->palette.size(), 3u);
    EXPECT_EQ(font->colr->palette[0], (Rgba8{255, 0, 0, 255}));
    // The entry that the second layer points to through palette_index 1: blue at about half
    // opacity, 128 of 255.
    EXPECT_EQ(font->colr->palette[1], (Rgba8{0, 0, 255, 128}));
    EXPECT_EQ(logs.matching("font_load: detected"),
              std::vector<std::string>{
                  "INFO runtime::text font_load: detected COLR v0 table with 1 base glyphs, 3 palette entries"});
}

TEST(FontLoad, CollectionLoadsItsFirstFaceWithoutTables) {
    FontTable fonts;
    const LoadedFont* font = fonts.get(font_load(fonts, read_fixture("fonts/collection.ttc")));
    ASSERT_NE(font, nullptr);
    // The collection header is read as if it were a table directory: no head is found.
    EXPECT_EQ(font->units_per_em, 2048.0f);
    EXPECT_FALSE(font->svg);
    EXPECT_FALSE(font->colr);
    EXPECT_NE(font->font->glyph_index('A'), 0);
    EXPECT_EQ(font->font->glyph_index('C'), 0);  // only the second face has "C"
}

TEST(FontTable, HandlesCarrySlotAndGeneration) {
    FontTable fonts;
    const auto bytes = read_fixture("fonts/plain.ttf");
    const uint32_t first = font_load(fonts, bytes);
    const uint32_t second = font_load(fonts, bytes);
    // A handle is (slot << 8) | generation, with both counted from 1: 257 is slot 1, generation 1,
    // and 513 is slot 2, generation 1. Loading the same bytes twice gives two separate fonts.
    EXPECT_EQ(first, 257u);
    EXPECT_EQ(second, 513u);
    EXPECT_NE(fonts.get(first), fonts.get(second));
    EXPECT_TRUE(fonts.remove(first));
    EXPECT_EQ(fonts.get(first), nullptr);
    EXPECT_FALSE(fonts.remove(first));
    EXPECT_EQ(font_load(fonts, bytes), 258u);  // same slot, next generation
    // The slot is occupied again, but the old handle carries generation 1 and the slot is now at
    // 2, so a stale handle can't reach the new font.
    EXPECT_EQ(fonts.get(257), nullptr);
    // In order: slot 0 with generations 0, 1 and 255, the used slot 1 with generation 0, slot 3
    // that was never filled, and a slot far beyond the table.
    for (uint32_t forged : {0u, 1u, 255u, 256u, 769u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(forged);
        EXPECT_EQ(fonts.get(forged), nullptr);
    }
}

TEST(FontTable, RetiresASlotAtTheLastGeneration) {
    FontTable fonts;
    const auto bytes = read_fixture("fonts/plain.ttf");
    uint32_t handle = font_load(fonts, bytes);
    // The first load has generation 1, so 254 rounds of remove and load bring the same slot to
    // 255, the largest value that fits the low byte.
    for (int i = 0; i < 254; ++i) {
        ASSERT_TRUE(fonts.remove(handle));
        handle = font_load(fonts, bytes);
    }
    EXPECT_EQ(handle, (1u << 8) | 255u);
    ASSERT_TRUE(fonts.remove(handle));
    // Slot 1 is given up rather than wrapped round, since a wrapped generation could make a
    // long-dead handle such as 257 valid again. The next font goes to slot 2.
    EXPECT_EQ(font_load(fonts, bytes), (2u << 8) | 1u);
}

TEST(FontFace, RasterisesCoverageWithMetrics) {
    FontTable fonts;
    const LoadedFont* font = fonts.get(font_load(fonts, builtin(BuiltinFont::Body)));
    ASSERT_NE(font, nullptr);
    const auto bitmap = font->font->rasterize(font->font->glyph_index('H'), 32.0f);
    ASSERT_TRUE(bitmap.ok()) << bitmap.error().to_string();
    EXPECT_GT(bitmap->width, 10u);
    EXPECT_GT(bitmap->height, 15u);
    // One coverage byte per pixel, with no padding between rows. The size_t conversion widens the
    // product before it is multiplied.
    EXPECT_EQ(bitmap->coverage.size(), size_t{bitmap->width} * bitmap->height);
    EXPECT_EQ(bitmap->ymin, 0);  // "H" sits on the baseline
    EXPECT_GT(*std::max_element(bitmap->coverage.begin(), bitmap->coverage.end()), 200);
    EXPECT_FLOAT_EQ(bitmap->advance_width, font->font->advance_width(font->font->glyph_index('H'), 32.0f));
    EXPECT_FALSE(font->font->rasterize(60000, 32.0f).ok());
    EXPECT_FALSE(font->font->rasterize(1, std::numeric_limits<float>::quiet_NaN()).ok());
    EXPECT_FALSE(font->font->rasterize(1, -3.0f).ok());
}

TEST(FontFace, LineMetricsScaleFromFontUnits) {
    FontTable fonts;
    const LoadedFont* font = fonts.get(font_load(fonts, builtin(BuiltinFont::Mono)));
    ASSERT_NE(font, nullptr);
    // At 1000 pixels one font unit is one pixel in this font, so the results read as font units.
    // The line height is ascent - descent + gap = 984 + 273 + 0 = 1257.
    const auto lines = font->font->horizontal_line_metrics(1000.0f);
    ASSERT_TRUE(lines);
    EXPECT_FLOAT_EQ(lines->ascent, 984.0f);
    EXPECT_FLOAT_EQ(lines->descent, -273.0f);
    EXPECT_FLOAT_EQ(lines->line_gap, 0.0f);
    EXPECT_FLOAT_EQ(lines->new_line_size, 1257.0f);
    // 600 units * 20 / 1000 units per em = 12 pixels.
    EXPECT_FLOAT_EQ(font->font->advance_width(font->font->glyph_index('M'), 20.0f), 12.0f);  // 600 units
}

}  // namespace
}  // namespace quorvane::gpu

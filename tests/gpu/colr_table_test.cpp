/*
 * Builds small COLR and CPAL tables byte by byte, wraps them into a font file and checks what the
 * parser makes of them. Well-formed tables give base glyphs, layers and the first palette; a
 * damaged or missing table gives no result at all. The two builders take their counts from the
 * vectors passed in, so most faults are made afterwards by cutting or changing bytes.
 */
#include "gpu/colr_table.h"

#include <gtest/gtest.h>

#include "gpu/font_test_support.h"

namespace quorvane::gpu {
namespace {

using test::Bytes;
using test::make_font_file;

// `first` is an index into the layer records and `count` the number of layers from there; nothing
// here checks them against the layers stored.
struct Base { uint16_t glyph, first, count; };
struct Layer { uint16_t glyph, palette; };

// A 14-byte header, then 6 bytes for each base glyph and 4 for each layer. With one base glyph the
// layers start at 14 + 6 = 20.
std::vector<uint8_t> colr(const std::vector<Base>& bases, const std::vector<Layer>& layers, uint16_t version = 0) {
    Bytes b;
    const uint32_t base_offset = 14;
    const uint32_t layer_offset = base_offset + 6 * uint32_t(bases.size());
    b.u16(version).u16(uint16_t(bases.size())).u32(base_offset).u32(layer_offset).u16(uint16_t(layers.size()));
    for (const auto& x : bases) b.u16(x.glyph).u16(x.first).u16(x.count);
    for (const auto& x : layers) b.u16(x.glyph).u16(x.palette);
    return b.data;
}

// Colour records are stored blue, green, red, alpha.
std::vector<uint8_t> cpal(uint16_t entries, uint16_t palettes, const std::vector<std::array<uint8_t, 4>>& bgra) {
    Bytes b;
    // The colour records follow the 12-byte header and a 2-byte start index for each palette: at
    // byte 14 for one palette, at 18 for three.
    b.u16(0).u16(entries).u16(palettes).u16(uint16_t(bgra.size())).u32(12 + 2 * palettes);
    // Palettes lie one after another without sharing: with four entries each, three palettes start
    // at records 0, 4 and 8.
    for (uint16_t p = 0; p < palettes; ++p) b.u16(uint16_t(p * entries));
    for (const auto& c : bgra) b.u8(c[0]).u8(c[1]).u8(c[2]).u8(c[3]);
    return b.data;
}

// Four different values, so that any mix-up of channels shows.
const std::vector<std::array<uint8_t, 4>> one_colour = {{0x10, 0x20, 0x30, 0x40}};

TEST(ParseColrTable, ReadsLayersAndSwapsStoredBlueGreenRedAlpha) {
    const auto file = make_font_file({{"COLR", colr({{7, 0, 2}}, {{3, 0}, {4, 0}})}, {"CPAL", cpal(1, 1, one_colour)}});
    const auto glyphs = parse_colr_table(file);
    ASSERT_TRUE(glyphs);
    ASSERT_EQ(glyphs->base_glyphs.size(), 1u);
    EXPECT_EQ(glyphs->base_glyphs[0].glyph_id, 7);
    EXPECT_EQ(glyphs->base_glyphs[0].layer_count, 2);
    ASSERT_EQ(glyphs->layers.size(), 2u);
    EXPECT_EQ(glyphs->layers[1].glyph_id, 4);
    ASSERT_EQ(glyphs->palette.size(), 1u);
    EXPECT_EQ(glyphs->palette[0], (Rgba8{0x30, 0x20, 0x10, 0x40}));
    const auto* base = glyphs->find_base_glyph(7);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(glyphs->layers_of(*base).size(), 2u);
    EXPECT_EQ(glyphs->find_base_glyph(8), nullptr);
}

TEST(ParseColrTable, RefusesVersionOneWithAWarning) {
    // Has to exist before the parse to catch its warning.
    test::LogCapture logs;
    const auto file = make_font_file({{"COLR", colr({{7, 0, 1}}, {{3, 0}}, 1)}, {"CPAL", cpal(1, 1, one_colour)}});
    EXPECT_FALSE(parse_colr_table(file));
    const auto warnings = logs.matching("unsupported COLR table version 1");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "WARN runtime::colr_table unsupported COLR table version 1");
}

TEST(ParseColrTable, SortsBaseGlyphsStablyById) {
    const auto file = make_font_file(
        {{"COLR", colr({{9, 0, 1}, {2, 1, 1}, {5, 2, 1}, {2, 3, 1}}, {{1, 0}, {1, 0}, {1, 0}, {1, 0}})},
         {"CPAL", cpal(1, 1, one_colour)}});
    const auto glyphs = parse_colr_table(file);
    ASSERT_TRUE(glyphs);
    std::vector<std::pair<uint16_t, uint16_t>> order;
    for (const auto& b : glyphs->base_glyphs) order.emplace_back(b.glyph_id, b.first_layer);
    // Glyph 2 has two records, and they keep their file order: first layer 1 before first layer 3.
    // An unstable sort could swap them and change which one the lookup below returns.
    EXPECT_EQ(order, (std::vector<std::pair<uint16_t, uint16_t>>{{2, 1}, {2, 3}, {5, 2}, {9, 0}}));
    EXPECT_EQ(glyphs->find_base_glyph(2)->first_layer, 1);
}

TEST(ParseColrTable, DropsEverythingOnAnyFault) {
    const auto good_colr = colr({{7, 0, 1}}, {{3, 0}});
    const auto good_cpal = cpal(1, 1, one_colour);
    // Built without layers, so the table ends with its base record and the cut byte belongs to
    // that record: 19 bytes where 14 + 6 = 20 are needed.
    auto short_base = colr({{7, 0, 1}}, {});
    short_base.pop_back();  // the base glyph record reaches one byte past the table
    auto short_cpal = good_cpal;
    short_cpal.pop_back();  // the colour record reaches one byte past CPAL
    auto layers_past_end = good_colr;
    // Byte 13 is the low half of the big-endian layer count, the last field of the header.
    layers_past_end[13] = 2;  // two layer records declared, one stored
    struct Case {
        std::string_view name;
        std::vector<test::TestTable> tables;
    };
    const Case cases[] = {
        {"no COLR", {{"CPAL", good_cpal}}},
        {"no CPAL", {{"COLR", good_colr}}},
        {"base record one byte past COLR", {{"COLR", short_base}, {"CPAL", good_cpal}}},
        {"layer record past COLR", {{"COLR", layers_past_end}, {"CPAL", good_cpal}}},
        {"colour record one byte past CPAL", {{"COLR", good_colr}, {"CPAL", short_cpal}}},
        {"COLR shorter than 14 bytes", {{"COLR", std::vector<uint8_t>(13)}, {"CPAL", good_cpal}}},
        {"CPAL shorter than 12 bytes", {{"COLR", good_colr}, {"CPAL", std::vector<uint8_t>(11)}}},
        {"COLR length past the file", {{"CPAL", good_cpal}, {"COLR", good_colr, 1}}},
        {"CPAL length past the file", {{"COLR", good_colr}, {"CPAL", good_cpal, 1}}},
    };
    test::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_colr_table(make_font_file(c.tables)));
    }
    // These faults are silent, unlike the unsupported version, which logs a warning.
    EXPECT_TRUE(logs.matching("runtime::colr_table").empty());
}

TEST(ParseColrTable, EmptyRecordsAndPalettesAreComplete) {
    struct Case {
        std::string_view name;
        std::vector<uint8_t> cpal;
        size_t palette;
    };
    // Being empty is no fault. One stored record with no entries per palette gives no colours, as
    // do four entries with no records; of twelve records only the first palette's four are taken.
    const Case cases[] = {
        {"no palette entries", cpal(0, 1, one_colour), 0},
        {"no colour records", cpal(4, 1, {}), 0},
        {"three palettes of four take the first four", cpal(4, 3, std::vector<std::array<uint8_t, 4>>(12)), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With no records the COLR table is just its 14-byte header, the shortest that is
        // accepted; 13 bytes are refused above.
        const auto glyphs = parse_colr_table(make_font_file({{"COLR", colr({}, {})}, {"CPAL", c.cpal}}));
        ASSERT_TRUE(glyphs);
        EXPECT_TRUE(glyphs->base_glyphs.empty());
        EXPECT_TRUE(glyphs->layers.empty());
        EXPECT_EQ(glyphs->palette.size(), c.palette);
    }
}

TEST(ParseColrTable, LayerRangePastTheRecordsIsEmpty) {
    const auto glyphs = parse_colr_table(
        make_font_file({{"COLR", colr({{7, 1, 5}}, {{3, 0}, {4, 0}})}, {"CPAL", cpal(1, 1, one_colour)}}));
    ASSERT_TRUE(glyphs);
    // The glyph asks for layers 1 to 5 while only 0 and 1 exist. The parse still succeeds, and the
    // range comes back empty, not cut down to the one layer that is there.
    EXPECT_TRUE(glyphs->layers_of(glyphs->base_glyphs[0]).empty());
}

TEST(ParseColrTable, SurvivesTruncatedDirectories) {
    const auto file = make_font_file({{"COLR", colr({{7, 0, 1}}, {{3, 0}})}, {"CPAL", cpal(1, 1, one_colour)}});
    // Tries each shorter length, from an empty file to one missing just its last byte, so the cut
    // falls in the directory as well as in the tables.
    for (size_t len = 0; len < file.size(); ++len) {
        SCOPED_TRACE(len);
        EXPECT_FALSE(parse_colr_table(std::span(file).first(len)));
    }
}

}  // namespace
}  // namespace quorvane::gpu

/*
 * Loads the built-in faces into a fresh font table and checks what callers rely on: the handles,
 * each face's role and outline format, and its basic characters. The colour face, at index 5, gets
 * two more tests, which look up its SVG documents by glyph and rasterize one to see where the ink
 * lands.
 */
#include "gpu/builtin_fonts.h"

#include <gtest/gtest.h>

#include <cstring>

#include "gpu/font_table.h"
#include "gpu/svg_glyph_document.h"
#include "gpu/svg_rasterizer.h"

namespace quorvane::gpu {
namespace {

TEST(LoadBuiltinFonts, GivesSixHandlesInIdOrder) {
    FontTable fonts;
    const auto handles = load_builtin_fonts(fonts);
    // Handles rise by 256 from 257 = 1 × 256 + 1 to 1537 = 6 × 256 + 1.
    EXPECT_EQ(handles, (std::array<uint32_t, 6>{257, 513, 769, 1025, 1281, 1537}));
}

TEST(LoadBuiltinFonts, EachFaceHasItsRoleOutlinesAndCharacters) {
    struct Case {
        BuiltinFont id;
        std::string_view role;
        bool cff;
        bool svg;
    };
    const Case cases[] = {
        {BuiltinFont::Mono, "mono", true, false},          {BuiltinFont::Chunky, "chunky", false, false},
        {BuiltinFont::Body, "body", false, false},         {BuiltinFont::Display, "display", true, false},
        {BuiltinFont::DisplayAlt, "display", true, false}, {BuiltinFont::ColourDisplay, "colour display", false, true},
    };
    FontTable fonts;
    const auto handles = load_builtin_fonts(fonts);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        const auto bytes = builtin_font_bytes(c.id);
        ASSERT_GE(bytes.size(), 4u);
        // An OpenType file with CFF outlines starts with the tag "OTTO"; the size check above
        // keeps the comparison inside the bytes.
        EXPECT_EQ(std::memcmp(bytes.data(), "OTTO", 4) == 0, c.cff);
        EXPECT_EQ(builtin_font_role(c.id), c.role);
        // The enum's value doubles as the index into the handles, so the two orders must agree.
        const LoadedFont* font = fonts.get(handles[static_cast<size_t>(c.id)]);
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(font->units_per_em, 1000.0f);
        EXPECT_FALSE(font->colr);
        EXPECT_EQ(font->svg != nullptr, c.svg);
        // Only the face with SVG documents holds on to its raw bytes.
        EXPECT_EQ(font->raw_bytes != nullptr, c.svg);
        for (std::string_view range : {"AZ", "az", "09"}) {
            for (char ch = range[0]; ch <= range[1]; ++ch) {
                // Glyph 0 is the font's "missing character" glyph, so any other index means the
                // character is mapped.
                EXPECT_NE(font->font->glyph_index(uint32_t(ch)), 0) << ch;
            }
        }
    }
}

TEST(LoadBuiltinFonts, ColourFaceDrawsEveryLetterAndDigitWithItsOwnDocument) {
    FontTable fonts;
    const LoadedFont* font = fonts.get(load_builtin_fonts(fonts)[5]);
    ASSERT_NE(font, nullptr);
    ASSERT_TRUE(font->svg);
    // 26 capitals, 26 small letters and 10 digits.
    EXPECT_EQ(font->svg->records.size(), 62u);
    std::vector<std::string> seen;
    for (char ch : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")) {
        const uint16_t glyph = font->font->glyph_index(uint32_t(ch));
        const auto doc = svg_table_lookup(*font->svg, glyph);
        ASSERT_TRUE(doc) << ch;
        const std::string text(doc->begin(), doc->end());
        // The closing quote is part of the search, so that glyph 1 can't pass on the id of glyph
        // 12.
        EXPECT_NE(text.find("id=\"glyph" + std::to_string(glyph) + "\""), std::string::npos) << ch;
        seen.push_back(text);
    }
    // `std::unique` compares neighbours only, so equal documents have to be sorted next to each
    // other first.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    // Neither the space nor glyph 0 has a document, and the lookup says so with an empty result.
    EXPECT_FALSE(svg_table_lookup(*font->svg, font->font->glyph_index(' ')));
    EXPECT_FALSE(svg_table_lookup(*font->svg, 0));
}

TEST(LoadBuiltinFonts, ColourGlyphDocumentsDrawInsideTheirEm) {
    FontTable fonts;
    const LoadedFont* font = fonts.get(load_builtin_fonts(fonts)[5]);
    ASSERT_NE(font, nullptr);
    const auto doc = svg_table_lookup(*font->svg, font->font->glyph_index('H'));
    ASSERT_TRUE(doc);
    // The documents carry no viewBox: the canvas's puts the pen one em from the left and the
    // ascent line at the top, on a 3-em canvas at 32 px per em.
    const float ascent = font->font->horizontal_line_metrics(1000)->ascent;
    const auto text = glyph_svg_document(std::string_view(reinterpret_cast<const char*>(doc->data()), doc->size()),
                                         1000, ascent, 96, 32);
    ASSERT_TRUE(text);
    SvgGlyphRenderer renderer;
    const auto drawn = renderer.render({reinterpret_cast<const uint8_t*>(text->data()), text->size()}, 96, 32, "", 96);
    ASSERT_TRUE(drawn.ok()) << drawn.error().to_string();
    ASSERT_TRUE(*drawn);
    const SvgInk& ink = **drawn;
    uint32_t inside = 0, outside = 0;
    for (uint32_t y = 0; y < ink.height; ++y) {
        for (uint32_t x = 0; x < ink.width; ++x) {
            if (ink.rgba[(y * ink.width + x) * 4 + 3] == 0) continue;
            (ink.x + x >= 32 && ink.x + x < 64 ? inside : outside) += 1;
        }
    }
    // Without this an empty drawing would pass, having no ink outside either.
    EXPECT_GT(inside, 100u);
    EXPECT_EQ(outside, 0u);
}

}  // namespace
}  // namespace quorvane::gpu

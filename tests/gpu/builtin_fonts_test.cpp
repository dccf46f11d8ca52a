#include "gpu/builtin_fonts.h"

#include <gtest/gtest.h>

#include <cstring>

#include "gpu/font_table.h"

namespace quorvane::gpu {
namespace {

TEST(LoadBuiltinFonts, GivesSixHandlesInIdOrder) {
    FontTable fonts;
    const auto handles = load_builtin_fonts(fonts);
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
        EXPECT_EQ(std::memcmp(bytes.data(), "OTTO", 4) == 0, c.cff);
        EXPECT_EQ(builtin_font_role(c.id), c.role);
        const LoadedFont* font = fonts.get(handles[static_cast<size_t>(c.id)]);
        ASSERT_NE(font, nullptr);
        EXPECT_EQ(font->units_per_em, 1000.0f);
        EXPECT_FALSE(font->colr);
        EXPECT_EQ(font->svg.has_value(), c.svg);
        EXPECT_EQ(font->raw_bytes.has_value(), c.svg);
        for (std::string_view range : {"AZ", "az", "09"}) {
            for (char ch = range[0]; ch <= range[1]; ++ch) {
                EXPECT_NE(font->font.glyph_index(uint32_t(ch)), 0) << ch;
            }
        }
    }
}

TEST(LoadBuiltinFonts, ColourFaceDrawsEveryLetterAndDigitWithItsOwnDocument) {
    FontTable fonts;
    const LoadedFont* font = fonts.get(load_builtin_fonts(fonts)[5]);
    ASSERT_NE(font, nullptr);
    ASSERT_TRUE(font->svg);
    EXPECT_EQ(font->svg->records.size(), 62u);
    std::vector<std::string> seen;
    for (char ch : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789")) {
        const uint16_t glyph = font->font.glyph_index(uint32_t(ch));
        const auto doc = svg_table_lookup(*font->svg, glyph);
        ASSERT_TRUE(doc) << ch;
        const std::string text(doc->begin(), doc->end());
        EXPECT_NE(text.find("id=\"glyph" + std::to_string(glyph) + "\""), std::string::npos) << ch;
        seen.push_back(text);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
    EXPECT_FALSE(svg_table_lookup(*font->svg, font->font.glyph_index(' ')));
    EXPECT_FALSE(svg_table_lookup(*font->svg, 0));
}

}  // namespace
}  // namespace quorvane::gpu

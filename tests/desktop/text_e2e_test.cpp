// A shell draws "ABC" in a font file of the mods folder, its SVG glyphs drawn by the helper
// beside the executable: hostile documents cost only their glyphs, the run goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>

#include "core/subprocess.h"
#include "exe_folder.h"
#include "host/image_decode.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Three frames a little more than a second apart, so SVG glyphs waiting for drawing time get
// it, then a screenshot.
std::string frames_then_screenshot(const fs::path& shot) {
    return "tick 1\nsleep 1100\ntick 1\nsleep 1100\ntick 1\nsleep 1100\ntick 1\nscreenshot " + shot.string() +
           "\nq\n";
}

// Counts of the pixels of one glyph's cell ("A", "B" or "C", 120 px each from x 100) that are
// mostly red, green, blue, or white.
struct CellColours {
    size_t red = 0, green = 0, blue = 0, white = 0;
};

CellColours cell_colours(const host::DecodedImage& image, int cell) {
    CellColours out;
    const uint32_t x0 = 100 + 120 * uint32_t(cell);
    for (uint32_t y = 120; y < 360; ++y) {
        for (uint32_t x = x0; x < x0 + 120; ++x) {
            const uint8_t* p = &image.pixels[(size_t{y} * image.width + x) * 4];
            const int r = p[0], g = p[1], b = p[2];
            if (r > 200 && g > 200 && b > 200) ++out.white;
            else if (r > 150 && g < 80 && b < 80) ++out.red;
            else if (g > 150 && r < 80 && b < 80) ++out.green;
            else if (b > 150 && r < 80 && g < 80) ++out.blue;
        }
    }
    return out;
}

class FontFileText : public ::testing::Test {
protected:
    // Runs `shell` over `font` as glyphs.ttf of the active mod; the screenshot decoded.
    host::DecodedImage run_with(std::string_view font, std::string_view shell = "desktop/shell_draws_font_file.wasm") {
        return run_with_file(test::fixture(font), shell);
    }
    host::DecodedImage run_with_file(const fs::path& font,
                                     std::string_view shell = "desktop/shell_draws_font_file.wasm") {
        m_folder.add_shell(shell);
        const auto autoload = m_folder.add_quiet_game();
        fs::copy_file(font, m_folder.path() / "mods" / "quiet" / "glyphs.ttf");
        const fs::path shot = m_folder.path() / "shot.png";
        m_out = m_folder.run({"--headless"}, frames_then_screenshot(shot), {autoload});
        EXPECT_EQ(m_out.status.code, 0) << m_out.err;
        EXPECT_NE(m_out.out.find("[ok] screenshot saved to "), std::string::npos) << m_out.out << m_out.err;
        EXPECT_NE(m_out.err.find("font_load_file: glyphs.ttf -> handle "), std::string::npos) << m_out.err;
        auto image = host::decode_image_rgba(test::read_bytes(shot));
        EXPECT_TRUE(image.ok());
        return image.ok() ? std::move(image).value() : host::DecodedImage{};
    }
    size_t err_count(std::string_view fragment) const {
        size_t n = 0;
        for (size_t at = m_out.err.find(fragment); at != std::string::npos; at = m_out.err.find(fragment, at + 1)) ++n;
        return n;
    }

    test::ExeFolder m_folder;
    core::Output m_out;
};

// A convolution and a turbulence that no frame could wait for: both glyphs show their outline
// in white, each said once, and the plain blue glyph after them is drawn in colour.
TEST_F(FontFileText, HostileSvgGlyphsShowTheirOutlinesAndTheRunGoesOn) {
    const auto image = run_with("fonts/svg_hostile.ttf");
    ASSERT_EQ(image.width, 1280u);
    EXPECT_EQ(err_count("cannot be drawn, its outline is drawn instead"), 2u) << m_out.err;
    for (int cell : {0, 1}) {
        SCOPED_TRACE(cell);
        const CellColours c = cell_colours(image, cell);
        EXPECT_GT(c.white, 3000u);
        EXPECT_EQ(c.red + c.green + c.blue, 0u);
    }
    const CellColours c = cell_colours(image, 2);
    EXPECT_GT(c.blue, 3000u);
    EXPECT_EQ(c.white, 0u);
}

// Documents as fonts ship them: nanoemoji's (an xlink use, no viewBox), "viewBox" only in a
// comment, and one document shared by glyphs C, D and E of which C is the red one.
TEST_F(FontFileText, OtSvgDocumentsShowTheirOwnColours) {
    const auto image = run_with("fonts/svg_shapes.ttf");
    ASSERT_EQ(image.width, 1280u);
    EXPECT_EQ(m_out.err.find("cannot be drawn"), std::string::npos) << m_out.err;
    const std::array<CellColours, 3> cells{cell_colours(image, 0), cell_colours(image, 1), cell_colours(image, 2)};
    EXPECT_GT(cells[0].red, 3000u);
    EXPECT_EQ(cells[0].green + cells[0].blue + cells[0].white, 0u);
    EXPECT_GT(cells[1].green, 3000u);
    EXPECT_EQ(cells[1].red + cells[1].blue + cells[1].white, 0u);
    EXPECT_GT(cells[2].red, 3000u);
    EXPECT_EQ(cells[2].green + cells[2].blue + cells[2].white, 0u);
}

// COLR layers that take seconds to fill (4,096 of a 30,000-point outline): the frame goes on
// past the glyph's time, which draws its outline in white, said once; the plain glyphs beside
// it draw as well.
TEST_F(FontFileText, AColourGlyphPastItsTimeShowsItsOutline) {
    const auto image = run_with("fonts/colr_heavy.ttf");
    ASSERT_EQ(image.width, 1280u);
    EXPECT_EQ(err_count("cannot be drawn, its outline is drawn instead: drawing its layers took"), 1u) << m_out.err;
    for (int cell : {0, 1, 2}) {
        SCOPED_TRACE(cell);
        const CellColours c = cell_colours(image, cell);
        EXPECT_GT(c.white, 3000u);
        EXPECT_EQ(c.red, 0u);
    }
}

// How many of the 300 glyph cells of the small-text shell (three lines of 100 cells 8 px wide,
// 12 px apart, from (100, 100)) show a glyph: a few pixels lit in some channel.
size_t small_text_cells_shown(const host::DecodedImage& image) {
    size_t shown = 0;
    for (uint32_t i = 0; i < 300; ++i) {
        const uint32_t x0 = 100 + 8 * (i % 100), y0 = 100 + 12 * (i / 100);
        size_t lit = 0;
        for (uint32_t y = y0; y < y0 + 10; ++y)
            for (uint32_t x = x0; x < x0 + 8; ++x) {
                const uint8_t* p = &image.pixels[(size_t{y} * image.width + x) * 4];
                lit += std::max({p[0], p[1], p[2]}) > 100;
            }
        shown += lit >= 4;
    }
    return shown;
}

// 300 glyphs of a CJK-like font at 8 px, in three lines: every one of them shows, none held
// back by a full glyph atlas.
TEST_F(FontFileText, ThreeHundredGlyphsAtEightPixelsAllShow) {
    const auto image = run_with("fonts/many_glyphs.ttf", "desktop/shell_draws_small_text.wasm");
    ASSERT_EQ(image.width, 1280u);
    EXPECT_EQ(m_out.err.find("is full"), std::string::npos) << m_out.err;
    EXPECT_EQ(small_text_cells_shown(image), 300u);
}

// The same 300 glyphs drawn by one SVG document of nearly 8 MiB that 1,040 glyphs share: the
// document is read once and crosses to the companion once, and every glyph shows in colour.
TEST_F(FontFileText, ThreeHundredGlyphsOfOneBigSharedSvgDocumentAllShow) {
    const auto image = run_with("fonts/svg_shared_big.ttf", "desktop/shell_draws_small_text.wasm");
    ASSERT_EQ(image.width, 1280u);
    EXPECT_EQ(m_out.err.find("cannot be drawn"), std::string::npos) << m_out.err;
    EXPECT_EQ(small_text_cells_shown(image), 300u);
}

// A font file cut short: the error names the file, then what the font library found.
TEST_F(FontFileText, ADamagedFontsErrorNamesItsFile) {
    std::vector<uint8_t> bytes = test::read_bytes(test::fixture("fonts/plain.ttf"));
    bytes.resize(200);
    const fs::path damaged = m_folder.path() / "damaged.ttf";
    test::write_text(damaged, std::string(bytes.begin(), bytes.end()));
    run_with_file(damaged);
    EXPECT_EQ(err_count("font_load_file: glyphs.ttf: unknown file format"), 1u) << m_out.err;
    EXPECT_EQ(err_count("font_load_file: glyphs.ttf -> handle 0"), 1u) << m_out.err;
}

}  // namespace
}  // namespace quorvane

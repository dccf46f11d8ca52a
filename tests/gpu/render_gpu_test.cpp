// Whole frames through the renderer on lavapipe, compared with committed golden images. A
// missing golden fails the test; QUORVANE_WRITE_GOLDENS=1 writes every golden from its scene.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gpu/builtin_fonts.h"
#include "gpu/font_table.h"
#include "gpu/font_test_support.h"
#include "gpu/glyph_atlas.h"
#include "gpu/gpu_upkeep.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/golden_image.h"
#include "gpu/headset.h"
#include "gpu/render_encode.h"
#include "gpu/render_targets.h"
#include "gpu/texture_cache.h"
#include "gpu/virtual_screen.h"
#include "test_support.h"

namespace quorvane::gpu {
namespace {

namespace fs = std::filesystem;
using gpu::DrawOp;
namespace draw = gpu::draw;

// Draws lists of operations into an offscreen target, reads the pixels back and checks them by
// values at chosen points, by counts of lit pixels and against golden images. Each test starts
// with resize, which fixes the target's size and the logical scale; textures and render targets
// are then put into the GPU state under the handles that the draw list names, and render runs one
// frame. State, glyph atlas and renderer live for a whole test, so a second render continues from
// what the first one left. Tests that need the console panel or eye views call the renderer
// directly, because render switches both off. A derived fixture also checks the log after its
// tests.
class RenderGpuTest : public ::testing::Test {
protected:
    // The state comes first because the other helpers dereference m_state without a check. The
    // font handles are filled in before any test body runs, so a test may index m_builtin straight
    // away.
    void SetUp() override {
        m_state = TRY_OR_FAIL(test_draw::headless_state(SurfaceColorPolicy::ModernLinear));
        m_builtin = load_builtin_fonts(m_fonts);
    }

    // The flag and the scale are set on every call, so a plain resize also switches letterboxing
    // off again. The scale is worked out from the same size as the target; changing one without
    // the other would shift every coordinate the tests read.
    void resize(uint32_t w, uint32_t h, bool fixed_aspect = false) {
        m_state->fixed_aspect = fixed_aspect;
        resize_headless_target(*m_state, w, h);
        m_state->pixels_per_logical = render_scale(w, h, fixed_aspect, m_state->surface_scale);
    }

    // A failed frame is reported with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. The target is then read back all the same, so the pixel checks that follow
    // may fail as well; the first message is the one to read.
    std::vector<uint8_t> render(const std::vector<DrawOp>& ops) {
        auto r = m_renderer.render_frame(*m_state, ops, false, m_fonts, m_atlas, m_builtin[0], 0, true, nullptr);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
        const auto& c = m_state->surface_config;
        return test_draw::read_texture(*m_state, m_state->headless_target.get(), c.width, c.height);
    }

    void expect_golden(const std::string& name, const std::vector<uint8_t>& pixels) {
        const auto& c = m_state->surface_config;
        test_draw::expect_golden(name, c.width, c.height, pixels);
    }

    // Coordinates are pixels of the target, not logical units. The row length comes from the
    // current surface size, so a picture must be read before the next resize to another width, or
    // its rows would be taken at the wrong offsets.
    std::array<int, 4> at(const std::vector<uint8_t>& px, uint32_t x, uint32_t y) const {
        return test_draw::pixel(px, m_state->surface_config.width, x, y);
    }

    // Declared first and so destroyed last: the atlas and the renderer, which work on this state's
    // device, are gone before it is.
    std::unique_ptr<GpuState> m_state;
    FontTable m_fonts;
    // Indexed by BuiltinFont. The tests treat a handle of 0 as a font that did not load.
    std::array<uint32_t, builtin_font_count> m_builtin{};
    GlyphAtlas m_atlas;
    FrameRenderer m_renderer;
};

TEST_F(RenderGpuTest, EachBlendModeOverAKnownBackground) {
    // The width holds seven columns of 20 px, one for each mode. Further modes would need a wider
    // target, or their columns would fall outside the picture.
    resize(140, 20);
    std::vector<DrawOp> ops{draw::Clear{.r = 1, .g = 1, .b = 1, .a = 1}};
    for (uint8_t m = 0; m < gpu::blend_mode_count; ++m) {
        const float x = m * 20.0f;
        // Each column's background is drawn in mode 0 with full alpha, so the mode left over from
        // the column before cannot change it.
        ops.push_back(draw::SetBlendMode{.mode = 0});
        ops.push_back(draw::Rect{.x = x, .w = 20, .h = 20, .r = 0.2f, .g = 0.4f, .b = 0.6f, .a = 1});
        ops.push_back(draw::SetBlendMode{.mode = m});
        ops.push_back(draw::Rect{.x = x + 4, .y = 4, .w = 12, .h = 12, .r = 1, .g = 0.5f, .b = 0, .a = 0.5f});
    }
    const auto px = render(ops);
    // Copy replaces the background outright; alpha leaves something between the two.
    EXPECT_EQ(at(px, 4 * 20 + 10, 10)[0], 255);
    // Column 0 holds its inner square from 4 to 16, so (10, 10) reads the mix and (10, 1) reads
    // the bare background above it.
    EXPECT_GT(at(px, 10, 10)[0], at(px, 10, 1)[0]);
    expect_golden("blend_modes", px);
}

TEST_F(RenderGpuTest, CircleAndHexagonOutlines) {
    resize(120, 40);
    const auto px = render({draw::Clear{.a = 1},
                            draw::Circle{.cx = 20, .cy = 20, .radius = 16, .r = 1, .g = 1, .b = 1, .a = 1, .stroke_thickness = 3},
                            draw::Hexagon{.pointy_top = true, .cx = 60, .cy = 20, .radius = 16, .g = 1, .a = 1, .stroke_thickness = 3},
                            draw::Hexagon{.cx = 100, .cy = 20, .radius = 16, .r = 1, .g = 0.5f, .a = 1, .stroke_thickness = 3}});
    EXPECT_EQ(at(px, 20, 20), (std::array<int, 4>{0, 0, 0, 255}));  // outlines leave the centre
    // The centre of row 5 lies 14.5 px above the circle's centre, inside a 3 px stroke at radius
    // 16. A lower bound, not an exact value, leaves room for a softened edge.
    EXPECT_GT(at(px, 20, 5)[0], 200);
    expect_golden("outlines", px);
}

TEST_F(RenderGpuTest, TexturedSpriteAndOneStillLoading) {
    resize(80, 40);
    std::vector<uint8_t> checker(4 * 4 * 4);
    for (uint32_t y = 0; y < 4; ++y)
        for (uint32_t x = 0; x < 4; ++x) {
            uint8_t* p = &checker[(y * 4 + x) * 4];
            const bool on = (x + y) % 2 == 0;
            p[0] = on ? 255 : 0;
            p[1] = 0;
            p[2] = on ? 0 : 255;
            p[3] = 255;
        }
    // The draw list only names a handle, so the texels must be uploaded before the frame. Handle
    // 0x999 below is never uploaded, which makes it the sprite still loading.
    ASSERT_TRUE(ensure_texture_gpu(*m_state, 0x101, CpuTexture{4, 4, checker, true}));
    const auto px = render({draw::Clear{.a = 1}, draw::Sprite{.texture = 0x101, .x = 4, .y = 4, .w = 32, .h = 32},
                            draw::Sprite{.texture = 0x999, .x = 44, .y = 4, .w = 32, .h = 32, .r = 0, .g = 1, .b = 0}});
    EXPECT_EQ(at(px, 6, 6), (std::array<int, 4>{255, 0, 0, 255}));
    // Four texels over 32 px make 8 px each, starting at 4. Pixel 6 falls in texel 0, which is
    // red, and pixel 14 in texel (14 - 4) / 8 = 1, which is blue.
    EXPECT_EQ(at(px, 14, 6), (std::array<int, 4>{0, 0, 255, 255}));
    EXPECT_EQ(at(px, 60, 20), (std::array<int, 4>{0, 255, 0, 255}));  // the tint stands in for it
    expect_golden("sprite", px);
}

// Rectangles, 1:1 sprites and text draw with their own cheaper pipelines, which the first frame
// waits for; once the general one is ready, it draws for any of them not compiled yet. Either
// way the pixels are the same.
TEST_F(RenderGpuTest, RectanglesSpritesAndTextDrawTheSameWithTheirOwnPipelinesAndTheGeneralOne) {
    resize(96, 48);
    std::vector<uint8_t> texels(8 * 8 * 4);
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint8_t(i * 37 % 256);
    // Runs after the loop above because it overwrites every fourth byte. Alpha then lies between
    // 128 and 255, for example 131 at i = 3 and 135 at i = 7, so the sprite has blending to do at
    // varied strengths.
    for (size_t i = 3; i < texels.size(); i += 4) texels[i] = uint8_t(128 + i % 128);
    ASSERT_TRUE(ensure_texture_gpu(*m_state, 0x102, CpuTexture{8, 8, texels, false}));
    draw::Text text;
    text.font = m_builtin[size_t(BuiltinFont::Body)];
    text.x = 2;
    text.y = 30;
    text.size = 16;
    text.r = 1;
    text.g = 0.9f;
    text.b = 0.2f;
    text.a = 0.9f;
    text.text = "Quorvane";
    // The sprite covers 8 × 8 px with 8 × 8 texels, which makes it a 1:1 sprite. The second
    // rectangle overlaps both the first one and the sprite, so a change of drawing order between
    // the two runs would show in the pixels.
    const std::vector<DrawOp> ops{draw::Clear{.r = 0.1f, .g = 0.2f, .b = 0.3f, .a = 1},
                                  draw::Rect{.x = 2, .y = 2, .w = 20, .h = 12, .r = 1, .g = 0.5f, .b = 0.25f, .a = 0.6f},
                                  draw::Sprite{.texture = 0x102, .x = 30, .y = 4, .w = 8, .h = 8, .a = 0.8f},
                                  draw::Rect{.x = 10, .y = 8, .w = 40, .h = 20, .g = 1, .a = 0.3f}, text};
    QuadResources& quad = m_state->quad;
    // This frame has to run before the general pipeline is asked for below; otherwise the check
    // that it was never started would mean nothing.
    const auto own = render(ops);
    EXPECT_FALSE(quad.pipelines[static_cast<size_t>(general_pipeline)].started()) << "the frame waited for it";
    for (QuadPipelineId id : {QuadPipelineId::SolidAlpha, QuadPipelineId::SpriteAlpha, QuadPipelineId::GlyphAlpha})
        EXPECT_NE(quad.pipeline(id), nullptr) << quad_pipeline_specs()[static_cast<size_t>(id)].label;

    // The general one ready and the cheaper ones gone, as when they have not compiled yet.
    ASSERT_TRUE(ensure_pipelines(quad, m_state->device.get(), m_state->wait_instance.get(),
                                 pipeline_bit(general_pipeline))
                    .ok());
    // Assigning an empty AsyncPipeline also resets started(), and the check after the second frame
    // relies on that: it can then tell whether the frame itself asked for the cheaper pipelines
    // again.
    for (QuadPipelineId id : {QuadPipelineId::SolidAlpha, QuadPipelineId::SpriteAlpha, QuadPipelineId::GlyphAlpha})
        quad.pipelines[static_cast<size_t>(id)] = AsyncPipeline();
    const auto general = render(ops);
    for (QuadPipelineId id : {QuadPipelineId::SolidAlpha, QuadPipelineId::SpriteAlpha, QuadPipelineId::GlyphAlpha})
        EXPECT_FALSE(quad.pipelines[static_cast<size_t>(id)].started()) << "the frame waited for it";
    // Compared byte for byte without a tolerance, so the two ways of drawing must agree even in
    // rounding.
    EXPECT_EQ(own, general);
    int lit = 0;
    // Two frames that both left out the text would be equal too, so bright yellowish pixels are
    // counted as well.
    for (size_t i = 0; i < own.size(); i += 4) lit += own[i] > 200 && own[i + 1] > 180;
    EXPECT_GT(lit, 20) << "no text drawn";
}

TEST_F(RenderGpuTest, TextInTwoBuiltInFonts) {
    resize(160, 60);
    auto line = [](uint32_t font, float y) {
        draw::Text t;
        t.font = font;
        t.x = 4;
        t.y = y;
        t.size = 20;
        t.r = t.g = t.b = t.a = 1;
        t.text = "Quorvane";
        return t;
    };
    ASSERT_NE(m_builtin[size_t(BuiltinFont::Mono)], 0u);
    ASSERT_NE(m_builtin[size_t(BuiltinFont::Body)], 0u);
    const auto px = render({draw::Clear{.r = 0.1f, .g = 0.1f, .b = 0.2f, .a = 1},
                            line(m_builtin[size_t(BuiltinFont::Mono)], 4), line(m_builtin[size_t(BuiltinFont::Body)], 32)});
    int lit = 0;
    // Red alone is enough to tell text from background, whose red is 0.1. The count does not say
    // which of the two lines was drawn; the golden image does.
    for (size_t i = 0; i < px.size(); i += 4) lit += px[i] > 200;
    EXPECT_GT(lit, 50);
    expect_golden("text_two_fonts", px);
}

// The size is fixed at 32; a caller that wants another one sets it on the returned value, as the
// small-glyph test does.
draw::Text colour_text(uint32_t font, float x, float y, std::array<float, 4> c, std::string s) {
    draw::Text t;
    t.font = font;
    t.x = x;
    t.y = y;
    t.size = 32;
    t.r = c[0];
    t.g = c[1];
    t.b = c[2];
    t.a = c[3];
    t.text = std::move(s);
    return t;
}

// A file that cannot be opened records a failure and gives an empty vector, not an exception.
// Callers go on to load it as a font and stop at their own check for handle 0.
std::vector<uint8_t> read_fixture(std::string_view name) {
    std::ifstream in(test::fixture(name), std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(RenderGpuTest, ColrAndSvgGlyphsKeepTheirColours) {
    resize(120, 40);
    const uint32_t colr = font_load(m_fonts, read_fixture("fonts/colr.ttf"));
    ASSERT_NE(colr, 0u);
    const uint32_t svg = m_builtin[size_t(BuiltinFont::ColourDisplay)];
    const auto px = render({draw::Clear{.r = 0.5f, .g = 0.5f, .b = 0.5f, .a = 1},
                            colour_text(colr, 4, 2, {1, 1, 1, 1}, "A"), colour_text(svg, 60, 2, {1, 1, 1, 1}, "A")});
    int coloured = 0;
    // A pixel counts once if any two neighbouring channels differ. Equal channels mean a shade of
    // grey.
    for (size_t i = 0; i < px.size(); i += 4) coloured += px[i] != px[i + 1] || px[i + 1] != px[i + 2];
    EXPECT_GT(coloured, 20);  // grey background and white text alone have none
    expect_golden("colour_glyphs", px);
}

// Glyphs only a few pixels tall share the atlas's shelves: 300 glyphs of a CJK-like font at
// 8 px and 5,000 SVG glyphs at 12 px (bars 1, 2 and 8 px tall, each its own document) all show
// in one frame, each in its own cell. The SVG glyphs take the frames their drawing time needs.
TEST_F(RenderGpuTest, SmallGlyphsAllDrawInOneFrame) {
    // Both grids fit whole: the SVG lines end at 10 + 100 × 12 = 1210 px across and 60 + 50 × 14 =
    // 760 px down. The CJK lines end at 10 + 3 × 12 = 46, above the first SVG line at 60, so no
    // cell is counted for the other font.
    resize(1280, 800);
    const uint32_t cjk = font_load(m_fonts, read_fixture("fonts/many_glyphs.ttf"));
    const uint32_t svg = font_load(m_fonts, read_fixture("fonts/svg_many.ttf"));
    ASSERT_NE(cjk, 0u);
    ASSERT_NE(svg, 0u);
    constexpr uint32_t first = 0x4E00, per_line = 100, cjk_lines = 3, svg_lines = 50;
    std::vector<DrawOp> ops{draw::Clear{.a = 1}};
    auto line_of = [&](uint32_t font, float y, float size, uint32_t line) {
        draw::Text t = colour_text(font, 10, y, {1, 1, 1, 1}, test::utf8_run(first + per_line * line, per_line));
        t.size = size;
        return t;
    };
    for (uint32_t line = 0; line < cjk_lines; ++line) ops.push_back(line_of(cjk, 10 + 12.0f * line, 8, line));
    for (uint32_t line = 0; line < svg_lines; ++line) ops.push_back(line_of(svg, 60 + 14.0f * line, 12, line));
    // Counts the atlas records of the SVG font alone. The loop below waits for exactly 5,000, one
    // for each glyph of the 50 lines.
    auto svg_cached = [&] {
        size_t n = 0;
        for (const auto& [key, rec] : m_atlas.cache) n += key.font == svg;
        return n;
    };
    std::vector<uint8_t> px;
    // Drawing the SVG glyphs is spread over frames, so the same list is rendered until the atlas
    // holds them all. The time limit turns a glyph that never arrives into a failure instead of an
    // endless loop.
    ASSERT_TRUE(test::wait_until(
        [&] {
            px = render(ops);
            return svg_cached() == size_t{per_line} * svg_lines;
        },
        "every SVG glyph drawn", std::chrono::minutes(2)));
    // One more frame, begun with every SVG glyph already in the atlas, is the picture that gets
    // checked.
    px = render(ops);
    // A recycle would mean that the glyphs did not all fit at the same time, even if the last
    // picture happened to look complete.
    EXPECT_EQ(m_atlas.recycle_count, 0u);
    // A cell shows its glyph when some pixel in it is lit: white for the outlines, the
    // document's red for the bars.
    auto lit_cells = [&](float x0, float y0, float w, float h, uint32_t lines) {
        size_t lit = 0;
        for (uint32_t i = 0; i < per_line * lines; ++i) {
            // The row number uses integer division before the conversion to float. Glyph 205 of
            // the SVG grid sits in column 5 of row 2, so its cell starts at x = 10 + 12 × 5 = 70
            // and y = 60 + 14 × 2 = 88.
            const auto cx = uint32_t(x0 + w * float(i % per_line)), cy = uint32_t(y0 + h * float(i / per_line));
            bool on = false;
            for (uint32_t y = cy; y < cy + uint32_t(h) && !on; ++y)
                for (uint32_t x = cx; x < cx + uint32_t(w) && !on; ++x) on = at(px, x, y)[0] > 100;
            lit += on;
        }
        return lit;
    };
    EXPECT_EQ(lit_cells(10, 10, 8, 12, cjk_lines), size_t{per_line} * cjk_lines);
    EXPECT_EQ(lit_cells(10, 60, 12, 14, svg_lines), size_t{per_line} * svg_lines);
}

TEST_F(RenderGpuTest, ColourGlyphAtHalfAlphaTakesOnlyTheAlphaOfTheTextColour) {
    resize(60, 40);
    const uint32_t svg = m_builtin[size_t(BuiltinFont::ColourDisplay)];
    const auto red = render({draw::Clear{.a = 1}, colour_text(svg, 4, 2, {1, 0, 0, 0.5f}, "A")});
    const auto green = render({draw::Clear{.a = 1}, colour_text(svg, 4, 2, {0, 1, 0, 0.5f}, "A")});
    const auto opaque = render({draw::Clear{.a = 1}, colour_text(svg, 4, 2, {1, 1, 1, 1}, "A")});
    EXPECT_EQ(red, green);
    // Equality of red and green alone would also hold if the text colour were ignored altogether,
    // or if nothing were drawn. The difference from the opaque glyph rules out both.
    EXPECT_NE(red, opaque);
    expect_golden("colour_glyph_half_alpha", red);
}

TEST_F(RenderGpuTest, TextBeforeARectStillDrawsAboveItUntilALayerBreak) {
    resize(80, 40);
    draw::Text t;
    t.x = 2;
    t.y = 2;
    t.size = 30;
    t.r = t.g = t.b = t.a = 1;
    t.text = "II";
    const draw::Rect cover{.w = 80, .h = 40, .r = 1, .a = 1};
    // Within one layer, text goes on top of rectangles whatever their order in the list. The layer
    // break ends that layer, so in the second frame the cover paints over the text.
    const auto above = render({t, cover});
    const auto below = render({t, draw::LayerBreak{}, cover});
    int white_above = 0, white_below = 0;
    for (size_t i = 0; i < above.size(); i += 4) {
        // The cover has no green, so a high green value can only come from the white text.
        white_above += above[i + 1] > 200;
        white_below += below[i + 1] > 200;
    }
    EXPECT_GT(white_above, 20);
    EXPECT_EQ(white_below, 0);
}

TEST_F(RenderGpuTest, FixedAspectLetterboxesWithTheClearBehindTheGame) {
    resize(200, 100, true);
    m_state->letterbox_color = {0, 0, 1, 1};
    // The 1280 × 800 logical screen fits a height of 100 at a scale of 0.125, which makes it 160
    // px wide with a 20 px bar on each side. The green rectangle lands at x 20 to 100 and y 0 to
    // 50, and the rest up to x = 180 shows the red clear.
    const auto px = render({draw::Clear{.r = 1, .a = 1}, draw::Rect{.x = 0, .y = 0, .w = 640, .h = 400, .g = 1, .a = 1}});
    EXPECT_EQ(at(px, 5, 50), (std::array<int, 4>{0, 0, 255, 255}));    // bar
    EXPECT_EQ(at(px, 60, 30), (std::array<int, 4>{0, 255, 0, 255}));   // the game's rect
    EXPECT_EQ(at(px, 160, 80), (std::array<int, 4>{255, 0, 0, 255}));  // the background quad
    expect_golden("letterbox", px);
}

// The host's tables as the upload step sees them: one texture whose pixels a test swaps.
struct OneTexture : TextureSource, RenderTargetTable {
    // Must equal the handle in the draw list; a lookup of any other one finds nothing.
    uint32_t handle = 0x101;
    uint32_t width = 1, height = 1;
    std::vector<uint8_t> pixels = std::vector<uint8_t>(4, 0);  // the loader's transparent placeholder
    // The result is put together from the current fields on each call, so a test changes what the
    // next upload sees just by assigning to them.
    std::optional<CpuTexture> live_texture(uint32_t h) const override {
        if (h != handle) return std::nullopt;
        return CpuTexture{width, height, pixels, true};
    }
    // Answers for every handle that it is no render target, which leaves the texture lookup as the
    // only source.
    std::optional<TargetSize> live_render_target(uint32_t) const override { return std::nullopt; }
};

TEST_F(RenderGpuTest, TextureLoadedFromAFileShowsThePlaceholderThenItsPixels) {
    resize(32, 32);
    OneTexture table;
    const std::vector<DrawOp> ops{draw::Clear{.b = 1, .a = 1}, draw::Sprite{.texture = 0x101, .w = 32, .h = 32}};
    // The table is passed twice because it plays both roles, texture source and list of render
    // targets.
    upload_named_resources(*m_state, ops, table, table);
    ASSERT_TRUE(m_state->textures.count(0x101));
    // The placeholder is fully transparent, so the sprite is drawn but the blue clear shows
    // through it unchanged.
    EXPECT_EQ(at(render(ops), 16, 16), (std::array<int, 4>{0, 0, 255, 255}));

    // The decode finished: new pixels in the table, the old GPU copy evicted.
    table.width = table.height = 2;
    table.pixels.assign(2 * 2 * 4, 255);
    for (size_t i = 1; i < table.pixels.size(); i += 4) table.pixels[i] = 0;  // magenta
    // Taking the texture out of the map hands its ownership to this block, which gives it up to be
    // dropped. With the handle gone from the map, the next upload has to create it afresh, at 2 ×
    // 2 instead of 1 × 1.
    if (auto old = take_gpu_texture(m_state->textures, 0x101)) drop_gpu_texture(std::move(*old));
    upload_named_resources(*m_state, ops, table, table);
    EXPECT_EQ(at(render(ops), 16, 16), (std::array<int, 4>{255, 0, 255, 255}));
}

TEST_F(RenderGpuTest, TextureFreedDuringTheFrameIsStillDrawnByIt) {
    resize(16, 16);
    std::vector<uint8_t> green{0, 255, 0, 255};
    // The record carries the pixels itself, since the handle is already freed while the frame's
    // list still names it.
    const FreedTextureRecord freed[] = {{0x201, CpuTexture{1, 1, green, true}}};
    const std::vector<DrawOp> ops{draw::Sprite{.texture = 0x201, .w = 16, .h = 16}};
    upload_guest_textures(*m_state, ops, freed, {});
    EXPECT_EQ(at(render(ops), 8, 8), (std::array<int, 4>{0, 255, 0, 255}));
    const uint32_t handles[] = {0x201};
    // The release has to follow the render; done earlier, it would take away the texture that the
    // sprite draws from.
    release_freed_gpu_resources(*m_state, handles, {});
    EXPECT_FALSE(m_state->textures.count(0x201));
}

TEST_F(RenderGpuTest, ScreenshotOverlayDrawsInTheConsolePanel) {
    resize(128, 80);
    std::vector<uint8_t> red(8 * 4 * 4);
    for (size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
    ASSERT_OK(add_screenshot_overlay(*m_state, m_renderer.screenshot_overlays(), red, 8, 4, 0, 19, 10));
    const std::vector<DrawOp> ops{draw::Clear{.a = 1}};
    // Called directly because render passes false for the console panel, and the overlay is drawn
    // in that panel.
    auto r = m_renderer.render_frame(*m_state, ops, true, m_fonts, m_atlas, 0, 1, true, nullptr);
    ASSERT_TRUE(r.ok());
    const auto px = test_draw::read_texture(*m_state, m_state->headless_target.get(), 128, 80);
    // Box 160 × 32 logical of an image of aspect 2: 64 × 32, at the panel's top.
    EXPECT_EQ(at(px, 10, 10), (std::array<int, 4>{255, 0, 0, 255}));
    // x = 100 lies inside the 160-wide box but past the 64 px that the image takes up, so black
    // here shows that the image kept its aspect and was not stretched across the box.
    EXPECT_EQ(at(px, 100, 10), (std::array<int, 4>{0, 0, 0, 255}));
}

TEST_F(RenderGpuTest, FullScreenRenderTargetCopyMatchesTheTexturedDraw) {
    resize(64, 40);
    constexpr uint32_t target = 0x2711;
    // The target has exactly the screen's size, which lets the sprite at the end of the list count
    // as a full-screen copy.
    ASSERT_TRUE(create_render_target(*m_state, target, 64, 40));
    // Half-transparent shapes over a transparent clear, so the copy's blending shows too.
    const std::vector<DrawOp> ops{
        draw::BeginRenderTarget{.render_target = target},
        draw::Clear{},
        draw::Rect{.x = 4, .y = 4, .w = 30, .h = 20, .r = 1, .g = 0.5f, .a = 0.5f},
        draw::Circle{.filled = true, .cx = 44, .cy = 24, .radius = 14, .g = 0.2f, .b = 1, .a = 1},
        draw::EndRenderTarget{},
        draw::Clear{.r = 0.1f, .g = 0.3f, .b = 0.1f, .a = 1},
        draw::Sprite{.texture = target, .w = 64, .h = 40},
    };
    // Looks at the plan of the latest frame only, so it must be called straight after the render
    // it is meant to judge. It shows which path was taken, which the pixels cannot, as both paths
    // should look alike.
    auto copy_batches = [&] {
        size_t n = 0;
        for (const auto& seg : m_renderer.last_plan().segments)
            for (const auto& b : seg.batches)
                if (const auto* q = std::get_if<QuadBatch>(&b)) n += q->kind == BatchKind::FullScreenCopy;
        return n;
    };
    EXPECT_TRUE(m_state->full_screen_fast_path);  // every GPU state starts with it
    // The fast path is switched off first to get the reference picture from the ordinary textured
    // draw.
    m_state->full_screen_fast_path = false;
    const auto textured = render(ops);
    EXPECT_EQ(copy_batches(), 0u);
    m_state->full_screen_fast_path = true;
    const auto copied = render(ops);
    EXPECT_EQ(copy_batches(), 1u);

    ASSERT_EQ(copied.size(), textured.size());
    int worst = 0;
    // Keeps the largest difference in any single channel, so one bad pixel cannot be averaged
    // away. The sizes were checked above because the loop indexes both pictures by the length of
    // one.
    for (size_t i = 0; i < copied.size(); ++i) worst = std::max(worst, std::abs(int(copied[i]) - int(textured[i])));
    EXPECT_LE(worst, test_draw::golden_channel_tolerance);
    EXPECT_EQ(at(copied, 1, 1), at(textured, 1, 1));
    EXPECT_GT(at(copied, 10, 10)[0], 120);  // the target's rect, over the screen's clear
    EXPECT_GT(at(copied, 44, 24)[2], 200);
    EXPECT_LT(at(copied, 62, 2)[0], 100);  // the screen's green clear where the target is empty
    // In sRGB encoding a linear 0.3 becomes about 149 and 0.1 about 89, which fall on the right
    // sides of 130 and 100.
    EXPECT_GT(at(copied, 62, 2)[1], 130);
}


// Dawn's uncaptured errors reach the log as "GPU validation error: …"; none may appear.
class RenderStateGpuTest : public RenderGpuTest {
protected:
    void TearDown() override { EXPECT_EQ(m_log.count("GPU validation error:"), 0u) << m_log.all(); }
    // As a member it exists before SetUp creates the device and is still there in TearDown, so
    // messages from setting up the state are covered too.
    test::LogCapture m_log;
};

// One handle serves as the target of BeginRenderTarget and as the texture of a sprite; drawing
// such a sprite is how these tests show a target's content.
constexpr uint32_t render_target = 0x2711;
constexpr float pi = 3.14159265f;

TEST_F(RenderStateGpuTest, ARenderTargetShownScaledAndRotatedKeepsItsContent) {
    resize(64, 64);
    ASSERT_TRUE(create_render_target(*m_state, render_target, 32, 32));
    // A turn by 30 degrees with a scale of 1.5 gives c = 1.299 and s = 0.75. The sprite is centred
    // on the origin, so it turns about (32, 32), where the translation puts it, and its half side
    // grows from 16 to 24 px.
    const float c = std::cos(pi / 6) * 1.5f, s = std::sin(pi / 6) * 1.5f;
    const std::vector<DrawOp> show{draw::Clear{.a = 1}, draw::PushTransform{.a = c, .b = s, .c = -s, .d = c, .tx = 32, .ty = 32},
                                   draw::Sprite{.texture = render_target, .x = -16, .y = -16, .w = 32, .h = 32},
                                   draw::PopTransform{}};
    std::vector<DrawOp> first{draw::BeginRenderTarget{.render_target = render_target}, draw::Clear{.b = 1, .a = 1},
                              draw::Rect{.x = 8, .y = 8, .w = 16, .h = 16, .g = 1, .a = 1}, draw::EndRenderTarget{}};
    first.insert(first.end(), show.begin(), show.end());
    const auto drawn = render(first);
    EXPECT_EQ(at(drawn, 32, 32), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(at(drawn, 2, 2), (std::array<int, 4>{0, 0, 0, 255}));
    // Straight up from the centre, the turned square would end after 16 / cos 30° = 18.5 px
    // without the scale and ends after 27.7 px with it.
    EXPECT_GT(at(drawn, 32, 10)[2], 200);  // the target's blue, 22 px out: inside only once scaled
    // Turned by 30 degrees: the square's unturned corner region stays black.
    EXPECT_EQ(at(drawn, 11, 11), (std::array<int, 4>{0, 0, 0, 255}));
    expect_golden("render_target_rotated", drawn);

    // The next frame opens the target without a clear and draws nothing into it.
    std::vector<DrawOp> second{draw::BeginRenderTarget{.render_target = render_target}, draw::EndRenderTarget{}};
    second.insert(second.end(), show.begin(), show.end());
    // The whole picture must match exactly. Were the target cleared or discarded when it is
    // opened, its blue and green would be lost here.
    EXPECT_EQ(render(second), drawn);
}

TEST_F(RenderStateGpuTest, ScissorsOnTheScreenAndInATargetAreRestoredAfterIt) {
    resize(64, 32);
    ASSERT_TRUE(create_render_target(*m_state, render_target, 32, 32));
    // The yellow rectangle comes after the target has ended and sets no scissor itself, so it
    // shows which one is in force by then. The outer scissor must be cleared before the sprite,
    // which starts at x = 32 and would otherwise be cut away entirely.
    const auto px = render({draw::Clear{.a = 1}, draw::SetScissor{.w = 16, .h = 32},
                            draw::Rect{.w = 64, .h = 32, .r = 1, .a = 1},
                            draw::BeginRenderTarget{.render_target = render_target}, draw::Clear{.b = 1, .a = 1},
                            draw::SetScissor{.x = 8, .y = 8, .w = 8, .h = 8}, draw::Rect{.w = 32, .h = 32, .g = 1, .a = 1},
                            draw::EndRenderTarget{}, draw::Rect{.w = 64, .h = 8, .r = 1, .g = 1, .a = 1},
                            draw::ClearScissor{}, draw::Sprite{.texture = render_target, .x = 32, .w = 32, .h = 32}});
    EXPECT_EQ(at(px, 4, 4), (std::array<int, 4>{255, 255, 0, 255}));   // the outer scissor again
    // The yellow rectangle is 64 px wide, so it would reach this pixel if the 16 px scissor had
    // not come back.
    EXPECT_EQ(at(px, 24, 4), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(at(px, 4, 20), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(at(px, 24, 20), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(at(px, 32 + 12, 12), (std::array<int, 4>{0, 255, 0, 255}));  // the target's own scissor
    EXPECT_EQ(at(px, 32 + 2, 2), (std::array<int, 4>{0, 0, 255, 255}));
    // (20, 20) of the target lies beyond the outer scissor's 16 px as well, so blue here shows
    // that the screen's scissor did not limit the clear inside the target.
    EXPECT_EQ(at(px, 32 + 20, 20), (std::array<int, 4>{0, 0, 255, 255}));
    expect_golden("scissors_and_target", px);
}

TEST_F(RenderStateGpuTest, NestedTransformsWithACameraAndARotation) {
    resize(64, 64);
    // Sine and cosine of 45 degrees, so the inner transform turns without scaling.
    const float r = std::sqrt(0.5f);
    const auto px = render({draw::Clear{.a = 1}, draw::Camera{.tx = 4, .ty = 4, .scale = 2},
                            draw::Rect{.w = 4, .h = 4, .r = 1, .g = 1, .b = 1, .a = 1}, draw::PushTransform{.tx = 16, .ty = 16},
                            draw::PushTransform{.a = r, .b = r, .c = -r, .d = r},
                            draw::Rect{.x = -4, .y = -4, .w = 8, .h = 8, .r = 1, .a = 1}, draw::PopTransform{},
                            draw::PopTransform{}, draw::Rect{.x = 20, .y = 2, .w = 4, .h = 4, .g = 1, .a = 1}});
    // The camera maps p to 2p + 4: the white rectangle covers 4 to 12 px, the centre of the
    // rotation moves from 16 to 36, and the green rectangle runs from 44 to 52 across and from 8
    // to 16 down.
    EXPECT_EQ(at(px, 8, 8), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(at(px, 36, 36), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(at(px, 28, 36), (std::array<int, 4>{255, 0, 0, 255}));  // a diamond's side corner
    // The diamond reaches 8 × √2, about 11.3 px, from its centre along the axes. This pixel is 6.5
    // px away in both directions, a sum of 13, so it lies outside, though an unturned square from
    // 28 to 44 would cover it.
    EXPECT_EQ(at(px, 29, 29), (std::array<int, 4>{0, 0, 0, 255}));    // inside the square unturned
    // The green rectangle follows both pops, so it lands here only if the camera alone is still in
    // effect.
    EXPECT_EQ(at(px, 48, 12), (std::array<int, 4>{0, 255, 0, 255}));
    expect_golden("nested_transforms", px);
}

constexpr Mat4 identity4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Eyes that see clip space as the world: each looks straight at the x-y square from -1 to 1.
XrEyeViews eyes_side_by_side(uint32_t count, uint32_t width, uint32_t height, float screen_w, float screen_h) {
    // The eyes share the target as columns of equal width: two of them on 128 px start at 0 and
    // 64. The division is on integers, so a width that the count does not divide leaves a strip at
    // the right uncovered.
    XrEyeViews v;
    for (uint32_t i = 0; i < count; ++i)
        v.eyes.push_back(EyeView{identity4, identity4, i * (width / count), 0, width / count, height});
    // The virtual screen covers that square, its pixel (0, 0) at the top left.
    v.screen_origin = {-1, 1, 0};
    // The axes are steps per screen pixel. With a width of 1280, pixel 1280 lands at -1 + 1280 × 2
    // / 1280 = 1; the second axis is negative because rows run downwards while y points up.
    v.screen_first_axis = {2 / screen_w, 0, 0};
    v.screen_second_axis = {0, -2 / screen_h, 0};
    v.screen_width = screen_w;
    v.screen_height = screen_h;
    return v;
}

TEST_F(RenderStateGpuTest, TwoEyesShowTheFlatFrameAndRoomPlaneTextSideBySide) {
    resize(128, 64);
    const XrEyeViews eyes = eyes_side_by_side(2, 128, 64, 1280, 800);
    draw::Text t;
    t.x = 10;
    t.y = 5;
    t.size = 30;
    t.r = t.g = t.b = t.a = 1;
    t.text = "HI";
    // The plane covers the eye's square too, 100 × 50 plane pixels.
    const std::vector<DrawOp> ops{draw::Clear{.b = 0.5f, .a = 1}, draw::Rect{.w = 640, .h = 400, .r = 1, .a = 1},
                                  draw::PushRoomPlane{.origin_x = -1, .origin_y = 1, .x_step_x = 0.02f, .y_step_y = -0.04f,
                                                      .width = 100, .height = 50},
                                  t, draw::PopRoomPlane{}};
    // The eye views are the last argument, for which render passes null, so this frame calls the
    // renderer itself.
    ASSERT_OK(m_renderer.render_frame(*m_state, ops, false, m_fonts, m_atlas, m_builtin[0], 0, true, &eyes));
    const auto px = test_draw::read_texture(*m_state, m_state->headless_target.get(), 128, 64);
    ASSERT_NE(m_renderer.virtual_screen(), nullptr);
    // A 1280 × 800 screen is stored at twice that size, 2560 × 1600. Halving 2560 down to 1 takes
    // 11 steps, which with the full size makes 12 levels.
    EXPECT_EQ(m_renderer.virtual_screen()->levels(), 12u);
    int white_left = 0, white_right = 0;
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            ASSERT_EQ(at(px, x, y), at(px, x + 64, y));  // both eyes see the same
            // Neither the red rectangle nor the blue clear has any green, so green picks out the
            // plane's white text.
            white_left += at(px, x, y)[1] > 200;
        }
    white_right = white_left;
    EXPECT_GT(white_left, 20);  // the plane's text
    EXPECT_GT(at(px, 8, 60)[2], 100);  // the flat clear, shown through the eye's quad
    EXPECT_EQ(at(px, 8, 60)[0], 0);
    // The rectangle fills 32 × 32 px of the eye. This pixel is inside it but left of where the
    // text begins, so the text cannot disturb the reading.
    EXPECT_GT(at(px, 4, 28)[0], 200);  // the flat rect: the top-left quarter
    EXPECT_EQ(at(px, 4, 28)[1], 0);
    (void)white_right;
    expect_golden("headset_two_eyes", px);

    // Without the headset the same list draws the flat frame and no plane text.
    resize(128, 64);
    const auto flat = render(ops);
    int white_flat = 0;
    for (size_t i = 0; i < flat.size(); i += 4) white_flat += flat[i + 1] > 200;
    EXPECT_EQ(white_flat, 0);
}

TEST_F(RenderStateGpuTest, AMinifiedCheckerboardOnTheVirtualScreenReadsAsItsAverageGrey) {
    resize(32, 32);
    constexpr uint32_t side = 128;
    std::vector<uint8_t> checker(side * side * 4);
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x) {
            uint8_t* p = &checker[(y * side + x) * 4];
            p[0] = p[1] = p[2] = (x + y) % 2 ? 255 : 0;
            p[3] = 255;
        }
    ASSERT_TRUE(ensure_texture_gpu(*m_state, 0x101, CpuTexture{side, side, checker, true}));
    // A 64 × 64 virtual screen is 128 texels a side: the checkerboard lands one texel per texel,
    // then fills a 32 × 32 eye, a quarter of that.
    const XrEyeViews eyes = eyes_side_by_side(1, 32, 32, 64, 64);
    const std::vector<DrawOp> ops{draw::Sprite{.texture = 0x101, .w = 64, .h = 64}};
    ASSERT_OK(m_renderer.render_frame(*m_state, ops, false, m_fonts, m_atlas, m_builtin[0], 0, true, &eyes));
    const auto px = test_draw::read_texture(*m_state, m_state->headless_target.get(), 32, 32);
    // The average of black and white in linear light, stored in the target's encoding.
    const int grey = is_srgb_format(m_state->quad.format) ? 188 : 128;
    // Half of full linear light encodes to about 0.735 in sRGB, which is 188 of 255. Minimum and
    // maximum are tracked because an average would still come out right if the checkerboard
    // pattern had survived.
    int lo = 255, hi = 0;
    // The outer 2 px are left out, as filtering there can take in what lies beyond the screen's
    // edge.
    for (uint32_t y = 2; y < 30; ++y)
        for (uint32_t x = 2; x < 30; ++x) {
            lo = std::min(lo, at(px, x, y)[0]);
            hi = std::max(hi, at(px, x, y)[0]);
        }
    EXPECT_NEAR(lo, grey, 6);
    EXPECT_NEAR(hi, grey, 6);
    expect_golden("headset_checkerboard_minified", px);
}

TEST_F(RenderGpuTest, EmptyFrameTwiceKeepsTheStateUsable) {
    resize(16, 16);
    // The empty list is a valid frame: it must succeed and it counts, which is why frame_count is
    // 2 at the end. The next frame then shows that drawing still works after it.
    render({});
    const auto px = render({draw::Clear{.g = 1, .a = 1}});
    EXPECT_EQ(at(px, 8, 8), (std::array<int, 4>{0, 255, 0, 255}));
    EXPECT_EQ(m_renderer.frame_count(), 2u);
}

}  // namespace
}  // namespace quorvane::gpu

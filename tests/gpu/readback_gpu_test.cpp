#include <gtest/gtest.h>

#include <vector>

#include "gpu/builtin_fonts.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/headless.h"
#include "gpu/png_rgba.h"
#include "gpu/readback.h"
#include "gpu/render_encode.h"
#include "test_support.h"

namespace quorvane::gpu {
namespace {

namespace draw = gpu::draw;

using test_png::decode_png;
using Image = test_png::Image;

// Screenshots the way the console takes them: the renderer draws into the offscreen target,
// then the frame is read back as a PNG.
class FrameReadback : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = TRY_OR_FAIL(test_draw::headless_state(SurfaceColorPolicy::LegacyEncoded));
        m_builtin = load_builtin_fonts(m_fonts);
    }

    // A red clear with a blue rect that moves with `frame`, so a stale buffer shows.
    void render(int frame) {
        const float x = 10.0f + 7.0f * frame;
        const std::vector<DrawOp> ops{draw::Clear{.r = 1, .g = 0, .b = 0, .a = 1},
                                      draw::Rect{.x = x, .y = 20, .w = 40, .h = 30, .r = 0, .g = 0, .b = 1, .a = 1}};
        auto r = m_renderer.render_frame(*m_state, ops, false, m_fonts, m_atlas, m_builtin[0], 0, true, nullptr);
        ASSERT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    }

    // The frame's pixels through a readback of its own, then the screenshot's, which must match.
    void expect_screenshot_matches_the_frame() {
        const SurfaceConfig& c = m_state->surface_config;
        const std::vector<uint8_t> drawn =
            test_draw::read_texture(*m_state, m_state->headless_target.get(), c.width, c.height);
        ASSERT_EQ(drawn.size(), size_t{c.width} * c.height * 4);
        EXPECT_EQ(test_draw::pixel(drawn, c.width, 0, 0), (std::array<int, 4>{255, 0, 0, 255}));
        auto png = read_back_frame_png(*m_state);
        ASSERT_TRUE(png);
        const Image shot = decode_png(*png);
        ASSERT_EQ(shot.width, c.width);
        ASSERT_EQ(shot.height, c.height);
        EXPECT_TRUE(shot.rgba == drawn) << "the screenshot differs from the drawn frame";
    }

    std::unique_ptr<GpuState> m_state;
    FontTable m_fonts;
    std::array<uint32_t, builtin_font_count> m_builtin{};
    GlyphAtlas m_atlas;
    FrameRenderer m_renderer;
};

TEST_F(FrameReadback, TenScreenshotsInARowShareOneBufferAndStayExact) {
    for (int shot = 0; shot < 10; ++shot) {
        SCOPED_TRACE(shot);
        render(shot);
        if (HasFatalFailure()) return;
        expect_screenshot_matches_the_frame();
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(m_state->readback_staging.allocations, 1u);
}

TEST_F(FrameReadback, ASizeChangeAllocatesANewBuffer) {
    struct Case {
        uint32_t width;
        uint32_t height;
        uint64_t allocations;  // after two screenshots at this size
    };
    // 1000 px rows are padded, 1280 px rows are not; going back to a size still needs a new one.
    const Case cases[] = {{1280, 800, 1}, {1000, 600, 2}, {1280, 800, 3}};
    int frame = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        resize_headless_target(*m_state, c.width, c.height);
        for (int shot = 0; shot < 2; ++shot) {
            render(frame++);
            if (HasFatalFailure()) return;
            expect_screenshot_matches_the_frame();
            if (HasFatalFailure()) return;
        }
        EXPECT_EQ(m_state->readback_staging.allocations, c.allocations);
    }
}

TEST_F(FrameReadback, AFrameAlreadyReadAllocatesNothing) {
    render(0);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(read_back_frame_png(*m_state));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(read_back_frame_png(*m_state));
    EXPECT_EQ(m_state->readback_staging.allocations, 1u);
}

TEST_F(FrameReadback, AScreenshotOfABgraTargetIsRgba) {
    // A window's surface is often BGRA, and the offscreen target takes its format.
    const WGPUTextureFormat formats[] = {WGPUTextureFormat_RGBA8Unorm, WGPUTextureFormat_BGRA8Unorm};
    for (const WGPUTextureFormat format : formats) {
        SCOPED_TRACE(static_cast<int>(format));
        test_draw::Target target = test_draw::make_target(*m_state, 64, 32, format);
        test_draw::submit_pass(*m_state, target.view.get(), {.clear = WGPUColor{1, 0.5, 0, 1}}, [](WGPURenderPassEncoder) {});
        m_state->headless_view = std::move(target.view);
        m_state->headless_target = std::move(target.texture);
        mark_headless_frame_rendered(*m_state);
        auto png = read_back_frame_png(*m_state);
        ASSERT_TRUE(png);
        const Image shot = decode_png(*png);
        ASSERT_EQ(shot.width, 64u);
        const auto orange = test_draw::pixel(shot.rgba, shot.width, 10, 10);
        EXPECT_EQ(orange[0], 255);
        EXPECT_NEAR(orange[1], 128, 1);
        EXPECT_EQ(orange[2], 0);
    }
}

}  // namespace
}  // namespace quorvane::gpu

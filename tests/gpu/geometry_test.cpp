/*
 * Pins down the numbers that place a picture on a target: the letterboxed viewport, the scissor
 * for a clip rectangle, 4x4 matrix products and the match between a wanted texture and one at
 * hand. The first two run through tables of cases, with SCOPED_TRACE naming the row that fails.
 * Nothing here creates a GPU device.
 */
#include "gpu/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane::gpu {
namespace {

// With fixed set, a picture of ratio 1.6 is fitted in and centred. 1920x1080 is too wide, so the
// width becomes 1080 * 1.6 = 1728 and x is (1920 - 1728) / 2 = 96; 1280x1024 is too tall, so the
// height becomes 1280 / 1.6 = 800 and y is 112. An empty target still yields 1x1.
TEST(LetterboxViewport, CentresTheSixteenByTenPicture) {
    struct Case { uint32_t w, h; bool fixed; PixelRect expected; };
    const Case cases[] = {
        {1920, 1080, true, {96, 0, 1728, 1080}},
        {1280, 1024, true, {0, 112, 1280, 800}},
        {1280, 800, true, {0, 0, 1280, 800}},
        {3201, 2000, true, {0, 0, 3201, 2000}},  // within 0.001 of 1.6
        {0, 0, true, {0, 0, 1, 1}},
        {0, 0, false, {0, 0, 1, 1}},
        {1920, 1080, false, {0, 0, 1920, 1080}},
        {1921, 1080, true, {96, 0, 1728, 1080}},  // the odd pixel goes to the right bar
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " fixed=" << c.fixed);
        EXPECT_EQ(letterbox_viewport(c.w, c.h, c.fixed), c.expected);
    }
}

// Edges are rounded, not sizes: in "outward" the left edge 20.4 goes down to 20 and the right edge
// (10.2 + 20) * 2 = 60.4 up to 61, so the width is 41. The origin is added after clamping, which
// is why "saturating origin" keeps its 10 pixels on a target 100 wide.
TEST(ScissorFromClipRect, RoundsOutwardAndClampsToTheTarget) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::nanf("");
    struct Case { const char* name; ClipRect clip; float sx, sy; uint32_t ox, oy, tw, th; std::optional<PixelRect> expected; };
    const Case cases[] = {
        {"outward", {10.2f, 5.5f, 20, 10}, 2, 2, 0, 0, 1000, 1000, PixelRect{20, 11, 41, 20}},
        {"negative x clamps", {-5, 0, 10, 10}, 1, 1, 0, 0, 100, 100, PixelRect{0, 0, 5, 10}},
        {"origin added", {0, 0, 10, 10}, 1, 1, 30, 40, 100, 100, PixelRect{30, 40, 10, 10}},
        {"past the right edge clamps", {90, 0, 50, 10}, 1, 1, 0, 0, 100, 100, PixelRect{90, 0, 10, 10}},
        {"zero width", {10, 10, 0, 10}, 1, 1, 0, 0, 100, 100, std::nullopt},
        {"left of the target", {-50, 0, 20, 10}, 1, 1, 0, 0, 100, 100, std::nullopt},
        {"NaN", {nan, 0, 10, 10}, 1, 1, 0, 0, 100, 100, std::nullopt},
        {"infinite height", {0, 0, 10, inf}, 1, 1, 0, 0, 100, 100, std::nullopt},
        {"zero scale", {0, 0, 10, 10}, 0, 1, 0, 0, 100, 100, std::nullopt},
        {"NaN scale", {0, 0, 10, 10}, 1, nan, 0, 0, 100, 100, std::nullopt},
        {"empty target", {0, 0, 10, 10}, 1, 1, 0, 0, 0, 100, std::nullopt},
        {"saturating origin", {0, 0, 10, 10}, 1, 1, 0xFFFFFFFFu, 0, 100, 100, PixelRect{0xFFFFFFFFu, 0, 10, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scissor_from_clip_rect(c.clip, c.sx, c.sy, c.ox, c.oy, c.tw, c.th), c.expected);
    }
}

Mat4 identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

TEST(Mat4Mul, IdentityLeavesAMatrixUnchanged) {
    Mat4 m{};
    // Quarter steps from -1.75 to 9.5 are exact in a float, so EXPECT_EQ needs no tolerance, and
    // no two are alike, so a misplaced element shows.
    for (int i = 0; i < 16; ++i) m[i] = float(i * 3 - 7) / 4.0f;
    EXPECT_EQ(mat4_mul(identity(), m), m);
    EXPECT_EQ(mat4_mul(m, identity()), m);
}

TEST(Mat4Mul, ComposesColumnMajorTransformsRightToLeft) {
    Mat4 translate = identity();
    translate[12] = 5;  // x += 5
    Mat4 scale = identity();
    scale[0] = 2;  // x *= 2
    // translate × scale applied to (1, 0, 0, 1): scale first, then translate: 2 + 5.
    const Mat4 ts = mat4_mul(translate, scale);
    EXPECT_FLOAT_EQ(ts[0] * 1 + ts[12], 7.0f);
    // The other order translates first: (1 + 5) * 2 = 12, held as st[0] = 2 and st[12] = 10.
    const Mat4 st = mat4_mul(scale, translate);
    EXPECT_FLOAT_EQ(st[0] * 1 + st[12], 12.0f);
}

TEST(TextureFormatKeyEq, ComparesSizeAndFormat) {
    GpuTexture t;
    t.width = 640;
    t.height = 400;
    t.format = WGPUTextureFormat_RGBA8UnormSrgb;
    EXPECT_TRUE(texture_format_key_eq(640, 400, WGPUTextureFormat_RGBA8UnormSrgb, t));
    EXPECT_FALSE(texture_format_key_eq(640, 401, WGPUTextureFormat_RGBA8UnormSrgb, t));
    EXPECT_FALSE(texture_format_key_eq(640, 400, WGPUTextureFormat_RGBA8Unorm, t));
}

}  // namespace
}  // namespace quorvane::gpu

/*
 * Checks the rules that turn what a surface offers into how it is drawn: texture format, pixel
 * scale, the window size told to the guest, the spacing of uniform blocks and the list of quad
 * pipelines. The functions are called on plain values or a default GpuState rather than on an
 * opened device. The format and scale tests walk a table of cases, and a scoped trace names the
 * row that failed.
 */
#include "gpu/device.h"

#include <gtest/gtest.h>

#include "gpu/headless.h"
#include "gpu/pipelines.h"

namespace quorvane::gpu {
namespace {

constexpr auto Bgra = WGPUTextureFormat_BGRA8Unorm;
constexpr auto BgraSrgb = WGPUTextureFormat_BGRA8UnormSrgb;
constexpr auto RgbaSrgb = WGPUTextureFormat_RGBA8UnormSrgb;
constexpr auto Rgba16F = WGPUTextureFormat_RGBA16Float;

TEST(ChooseSurfaceFormat, FollowsTheColourPolicy) {
    struct Case {
        const char* name;
        std::vector<WGPUTextureFormat> offered;
        SurfaceColorPolicy policy;
        WGPUTextureFormat expected;  // Undefined: an error
        std::string error;
    };
    // ModernLinear takes the first sRGB format wherever it stands in the list and otherwise falls
    // back to the first entry, even Rgba16F. LegacyEncoded has no such fallback: offered only
    // {BgraSrgb, RgbaSrgb} it fails, and the error lists the offers in their order.
    const Case cases[] = {
        {"first sRGB, not first", {Bgra, BgraSrgb}, SurfaceColorPolicy::ModernLinear, BgraSrgb, ""},
        {"no sRGB: first", {Rgba16F, Bgra}, SurfaceColorPolicy::ModernLinear, Rgba16F, ""},
        {"legacy takes plain 8-bit", {Rgba16F, Bgra}, SurfaceColorPolicy::LegacyEncoded, Bgra, ""},
        {"legacy with only sRGB", {BgraSrgb, RgbaSrgb}, SurfaceColorPolicy::LegacyEncoded, WGPUTextureFormat_Undefined,
         "legacy encoded blending requires an Rgba8Unorm or Bgra8Unorm surface; available formats: "
         "[Bgra8UnormSrgb, Rgba8UnormSrgb]"},
        {"nothing offered", {}, SurfaceColorPolicy::ModernLinear, WGPUTextureFormat_Undefined,
         "surface reported no usable presentation format (available: [])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto chosen = choose_surface_format(c.offered, c.policy);
        if (c.expected == WGPUTextureFormat_Undefined) {
            ASSERT_FALSE(chosen.ok());
            EXPECT_EQ(chosen.error().to_string(), c.error);
        } else {
            // ASSERT rather than EXPECT, because the next line dereferences a result that holds a
            // format only on success.
            ASSERT_TRUE(chosen.ok()) << chosen.error().to_string();
            EXPECT_EQ(*chosen, c.expected);
        }
    }
}

TEST(ChooseSurfaceFormat, GammaIsEncodedByTheShaderOnlyOffSrgb) {
    EXPECT_TRUE(is_srgb_format(BgraSrgb));
    EXPECT_TRUE(is_srgb_format(RgbaSrgb));
    EXPECT_FALSE(is_srgb_format(Rgba16F));
    EXPECT_FALSE(is_srgb_format(Bgra));
}

TEST(OffscreenFormat, NeverFails) {
    EXPECT_EQ(offscreen_format(SurfaceColorPolicy::ModernLinear), RgbaSrgb);
    EXPECT_EQ(offscreen_format(SurfaceColorPolicy::LegacyEncoded), WGPUTextureFormat_RGBA8Unorm);
    EXPECT_EQ(policy_name(SurfaceColorPolicy::ModernLinear), "ModernLinear");
    EXPECT_EQ(policy_name(SurfaceColorPolicy::LegacyEncoded), "LegacyEncoded");
}

TEST(RenderScale, FollowsTargetSizeAspectAndDisplayScale) {
    struct Case { uint32_t w, h; bool fixed; float surface_scale; float expected; };
    // With fixed set, the scale comes from the 1280x800-shaped area that fits: at 1920x1080 the
    // height limits its width to 1080 * 1.6 = 1728, so 1728 / 1280 = 1.35. A ratio very close to
    // 1.6 keeps the full width: 3201x2000 (1.6005) does, while 1281x800 (1.60125) is cut to 1280.
    // Without fixed, the width is divided by a whole logical width: 1001 / 1.5 becomes 667, so the
    // result is 1001 / 667 and not exactly 1.5.
    const Case cases[] = {
        {1280, 800, false, 1.0f, 1.0f},
        {1920, 1080, false, 1.0f, 1.0f},
        {1920, 1080, true, 1.0f, 1728.0f / 1280.0f},
        {1280, 1000, true, 1.0f, 1.0f},
        {3201, 2000, true, 1.0f, 3201.0f / 1280.0f},
        {1281, 800, true, 1.0f, 1.0f},
        {1000, 700, false, 2.0f, 2.0f},
        {1001, 700, false, 1.5f, 1001.0f / 667.0f},
        {0, 0, false, 1.0f, 1.0f},
        {1000, 700, false, 0.0f, 0.001f},  // scale floored at 0.001
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " fixed=" << c.fixed << " scale=" << c.surface_scale);
        EXPECT_FLOAT_EQ(render_scale(c.w, c.h, c.fixed, c.surface_scale), c.expected);
    }
}

TEST(GuestWindowSize, FixedAspectShowsTheLogicalScreen) {
    GpuState state;
    state.surface_config.width = 1920;
    state.surface_config.height = 1080;
    state.fixed_aspect = true;
    state.pixels_per_logical = 1.35f;
    auto size = guest_window_size(state);
    EXPECT_EQ(size.width, 1280u);
    EXPECT_EQ(size.height, 800u);
    EXPECT_FLOAT_EQ(size.scale, 1.35f);
    state.fixed_aspect = false;
    // A NaN scale must not reach the guest: it comes out as 1.0, and the size is then the
    // surface's own.
    state.pixels_per_logical = std::numeric_limits<float>::quiet_NaN();
    size = guest_window_size(state);
    EXPECT_EQ(size.width, 1920u);
    EXPECT_EQ(size.height, 1080u);
    EXPECT_FLOAT_EQ(size.scale, 1.0f);
}

TEST(UniformStride, RoundsTheBlockUpToTheOffsetAlignment) {
    EXPECT_EQ(uniform_stride_for(256), 256u);
    EXPECT_EQ(uniform_stride_for(256) * uniform_slots, 16384u);
    // The block takes 112 bytes before rounding. The next multiple of 64 is 128, while 16 divides
    // 112 exactly; an alignment of 0 must be accepted and adds no padding.
    EXPECT_EQ(uniform_stride_for(64), 128u);
    EXPECT_EQ(uniform_stride_for(0), 112u);
    EXPECT_EQ(uniform_stride_for(16), 112u);
}

TEST(QuadPipelineSpecs, NameEveryPipelineInBuildingOrder) {
    const char* labels[] = {"full_viewport_rt", "quad_alpha", "quad_additive", "quad_multiply", "quad_screen",
                            "quad_copy", "quad_alpha_rgb_only", "quad_source_atop", "tri_pipeline", "tri_pipeline",
                            "quad_solid_alpha", "quad_sprite_alpha", "quad_glyph_alpha"};
    const auto specs = quad_pipeline_specs();
    ASSERT_EQ(specs.size(), std::size(labels));
    for (size_t i = 0; i < specs.size(); ++i) EXPECT_EQ(specs[i].label, labels[i]) << i;
    // Specs 8 and 9 share a label, so only the fragment entry tells them apart; swapping the two
    // would still pass the loop above.
    EXPECT_EQ(specs[8].fragment_entry, "fs_main");
    EXPECT_EQ(specs[9].fragment_entry, "fs_source_atop");
}

}  // namespace
}  // namespace quorvane::gpu

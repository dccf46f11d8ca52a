/*
 * Drives the GPU texture cache on a headless device and checks what it leaves in the maps of one
 * shared GpuState. The fixture builds that state once for the suite and empties the maps before
 * each test, so a handle cached by one test is unknown to the next. Small in-memory tables answer
 * the lookups that the by-handle and compute calls make. Cached entries are then inspected through
 * WebGPU getters, and one mip level is drawn and read back byte by byte.
 */
#include "gpu/texture_cache.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/log.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/geometry.h"
#include "gpu/mip_chain.h"
#include "gpu/render_targets.h"
#include "support/test_support.h"

namespace quorvane::gpu {
namespace {

using namespace test_draw;

// Fills RGBA bytes row by row, letting the casts wrap modulo 256. Texel (1, 0) is 37, 187, 0, 110;
// at x = 9 an alpha of 270 wraps to 14. Alpha is zero on every third diagonal, so each 2x2 block
// holds at least one fully transparent texel for mip filtering to deal with.
std::vector<uint8_t> pattern(uint32_t w, uint32_t h) {
    std::vector<uint8_t> px;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            px.insert(px.end(), {uint8_t(x * 37 + y * 11), uint8_t(200 - x * 13), uint8_t(y * 41),
                                 uint8_t((x + y) % 3 == 0 ? 0 : 90 + x * 20)});
    return px;
}

class FakeTextures : public TextureSource {
public:
    std::optional<CpuTexture> live_texture(uint32_t handle) const override {
        auto it = m_slots.find(handle);
        if (it == m_slots.end()) return std::nullopt;
        return it->second;
    }
    std::unordered_map<uint32_t, CpuTexture> m_slots;
};

class GpuCaches : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto made = headless_state(SurfaceColorPolicy::ModernLinear);
        if (made.ok()) s_state = std::move(*made);
        else s_error = made.error().to_string();
    }
    static void TearDownTestSuite() { s_state.reset(); }
    // SetUpTestSuite only records its error, so the assertion has to come first: without a state
    // the clears would go through a null pointer. A fatal failure here also makes gtest skip the
    // test body.
    void SetUp() override {
        ASSERT_TRUE(s_state) << s_error;
        s_state->textures.clear();
        s_state->uploaded_texture_handles.clear();
        s_state->render_targets.clear();
        s_state->compute_state_textures.clear();
    }
    static inline std::unique_ptr<GpuState> s_state;
    static inline std::string s_error;
};

// A linear texture gets the full chain of 16x8, 8x4, 4x2, 2x1 and 1x1: 128 + 32 + 8 + 2 + 1 = 171
// texels, 684 bytes. A nearest one stops at its 512-byte base.
TEST_F(GpuCaches, NearestFilteringUploadsOneLevel) {
    const auto px = pattern(16, 8);
    struct Case { bool nearest; uint32_t levels; uint64_t bytes; };
    for (const Case c : {Case{true, 1, 16 * 8 * 4}, Case{false, 5, (128 + 32 + 8 + 2 + 1) * 4}}) {
        SCOPED_TRACE(c.nearest);
        // Both cases use handle 257, and a handle already cached is not uploaded again, so the
        // second case would otherwise see the first one's texture.
        s_state->textures.clear();
        ASSERT_TRUE(ensure_texture_gpu(*s_state, 257, CpuTexture{16, 8, px, c.nearest}));
        const GpuTexture* t = find_gpu_texture(s_state->textures, 257);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->level_count, c.levels);
        EXPECT_EQ(wgpuTextureGetMipLevelCount(t->texture->get()), c.levels);
        EXPECT_EQ(wgpuTextureGetFormat(t->texture->get()), WGPUTextureFormat_RGBA8UnormSrgb);
        EXPECT_EQ(t->uploaded_bytes, c.bytes);
        EXPECT_FALSE(t->is_render_target);
    }
}

TEST_F(GpuCaches, UploadsATextureOnce) {
    const auto px = pattern(4, 4);
    EXPECT_TRUE(ensure_texture_gpu(*s_state, 513, CpuTexture{4, 4, px, false}));
    // Empty pixels would be refused for a new handle; success here shows that the cached entry
    // answers before the pixels matter.
    EXPECT_TRUE(ensure_texture_gpu(*s_state, 513, CpuTexture{4, 4, {}, false}));
    EXPECT_EQ(s_state->uploaded_texture_handles, std::vector<uint32_t>{513});
}

TEST_F(GpuCaches, RefusesTexturesWithoutPixels) {
    test::LogCapture capture;
    const auto px = pattern(4, 4);
    EXPECT_FALSE(ensure_texture_gpu(*s_state, 1, CpuTexture{0, 4, px, false}));
    EXPECT_FALSE(ensure_texture_gpu(*s_state, 2, CpuTexture{4, 4, {}, false}));
    EXPECT_FALSE(ensure_texture_gpu(*s_state, 3, CpuTexture{4, 4, std::span(px).first(15), false}));
    EXPECT_FALSE(ensure_texture_gpu(*s_state, 4, CpuTexture{max_texture_side_px + 1, 1, px, false}));
    EXPECT_TRUE(s_state->textures.empty());
    auto warnings = capture.messages({.level = log::Level::Warn});
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.front(), "ensure_texture_gpu: handle 2 has no CPU pixels to upload");
}

TEST_F(GpuCaches, ProfileLineOnlyWhenAskedFor) {
    test::LogCapture capture;
    const auto px = pattern(3, 2);
    unsetenv("QUORVANE_PROFILE_ASSETS");
    ensure_texture_gpu(*s_state, 1281, CpuTexture{3, 2, px, false});
    setenv("QUORVANE_PROFILE_ASSETS", "", 1);
    ensure_texture_gpu(*s_state, 1537, CpuTexture{3, 2, px, false});
    unsetenv("QUORVANE_PROFILE_ASSETS");
    auto lines = capture.matching("asset_profile gpu_upload");
    ASSERT_EQ(lines.size(), 1u);
    // 24 is 3 * 2 * 4, the base image without its 1x1 mip level. The time varies, so only the text
    // before it is compared.
    EXPECT_TRUE(
        lines[0].starts_with("INFO runtime::gpu asset_profile gpu_upload handle=1537 dims=3x2 bytes=24 upload_ms="))
        << lines[0];
}

TEST_F(GpuCaches, ByHandleSkipsUnknownHandles) {
    FakeTextures table;
    const auto px = pattern(2, 2);
    table.m_slots[769] = CpuTexture{2, 2, px, false};
    ensure_texture_gpu_by_handle(*s_state, 770, table);
    EXPECT_TRUE(s_state->textures.empty());
    ensure_texture_gpu_by_handle(*s_state, 769, table);
    EXPECT_TRUE(s_state->textures.contains(769));
}

// Level 1 as the GPU holds it, copied out by a shader that loads level 1 texel by texel.
TEST_F(GpuCaches, MipLevelOneOnTheGpuMatchesTheCpuChain) {
    constexpr uint32_t w = 10, h = 6;
    const auto px = pattern(w, h);
    ASSERT_TRUE(ensure_texture_gpu(*s_state, 1025, CpuTexture{w, h, px, false}));
    const GpuTexture& tex = s_state->textures.at(1025);

    // One oversized triangle covers the whole target. Pixel (2, 1) has its centre at (2.5, 1.5),
    // which truncates to texel (2, 1), so target and level match one to one with no filtering.
    constexpr std::string_view wgsl = R"(
@group(1) @binding(0) var tex: texture_2d<f32>;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
    var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
    return vec4<f32>(p[i], 0.0, 1.0);
}
@fragment fn fs(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
    return textureLoad(tex, vec2<i32>(pos.xy), 1);
}
)";
    ShaderModule module = create_wgsl_module(s_state->device.get(), wgsl, "mip_probe");
    WGPUColorTargetState target{};
    target.format = WGPUTextureFormat_RGBA8UnormSrgb;
    target.writeMask = WGPUColorWriteMask_All;
    WGPUFragmentState fragment{};
    fragment.module = module.get();
    fragment.entryPoint = string_view("fs");
    fragment.targetCount = 1;
    fragment.targets = &target;
    WGPURenderPipelineDescriptor pd{};
    // Reusing the quad's layout lets the bind group made by the cache serve this pipeline; the
    // shader therefore has to read its texture from group 1, binding 0.
    pd.layout = s_state->quad.pipeline_layout.get();
    pd.vertex.module = module.get();
    pd.vertex.entryPoint = string_view("vs");
    pd.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    pd.primitive.frontFace = WGPUFrontFace_CCW;
    pd.primitive.cullMode = WGPUCullMode_None;
    pd.multisample.count = 1;
    pd.multisample.mask = ~0u;
    pd.fragment = &fragment;
    RenderPipeline pipeline(wgpuDeviceCreateRenderPipeline(s_state->device.get(), &pd));

    Target out = make_target(*s_state, w / 2, h / 2, WGPUTextureFormat_RGBA8UnormSrgb);
    Draw d;
    d.pipeline = pipeline.get();
    d.texture = tex.bind_group->get();
    d.clear = WGPUColor{0, 0, 0, 0};
    submit_pass(*s_state, out.view.get(), d, [](WGPURenderPassEncoder pass) { wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0); });
    const auto gpu = read_texture(*s_state, out.texture.get(), w / 2, h / 2);
    // Entry 0 of the chain is level 1, the base being left out, so its 5 * 3 * 4 = 60 bytes line
    // up with the readback.
    const auto cpu = build_mip_chain(w, h, px, tex.level_count);
    ASSERT_FALSE(cpu.empty());
    ASSERT_EQ(gpu.size(), cpu[0].rgba.size());
    // The texel is decoded from sRGB on load and encoded again on write, so a byte may come back
    // one step off.
    for (size_t i = 0; i < gpu.size(); ++i) EXPECT_NEAR(gpu[i], cpu[0].rgba[i], 1) << "byte " << i;
}

TEST_F(GpuCaches, RenderTargetIsCreatedOnce) {
    EXPECT_FALSE(create_render_target(*s_state, 2560257, 0, 10));
    EXPECT_FALSE(create_render_target(*s_state, 2560257, max_render_target_side_px + 1, 10));
    ASSERT_TRUE(create_render_target(*s_state, 2560257, 320, 200));
    const WGPUTexture first = s_state->render_targets.at(2560257).texture->get();
    // The handle already has a target, so the call succeeds and the new size is ignored, as the
    // 320x200 key below confirms.
    EXPECT_TRUE(create_render_target(*s_state, 2560257, 640, 400));
    const GpuTexture& rt = s_state->render_targets.at(2560257);
    EXPECT_EQ(rt.texture->get(), first);
    EXPECT_TRUE(rt.is_render_target);
    EXPECT_EQ(wgpuTextureGetFormat(first), s_state->surface_format);
    EXPECT_TRUE(texture_format_key_eq(320, 200, s_state->surface_format, rt));
}

class FakeCompute : public ComputeTextureTable {
public:
    std::optional<ComputeTextureDesc> live_compute_texture(uint32_t handle) const override {
        auto it = m_slots.find(handle);
        if (it == m_slots.end()) return std::nullopt;
        return it->second;
    }
    std::unordered_map<uint32_t, ComputeTextureDesc> m_slots;
};

TEST_F(GpuCaches, ComputeTexturesLiveUntilTheirHandleIsFreed) {
    FakeCompute table;
    table.m_slots[5120001] = {64, 32, ComputeTextureKind::Color};
    table.m_slots[5120257] = {16, 16, ComputeTextureKind::State};
    table.m_slots[5120513] = {0, 16, ComputeTextureKind::State};
    // Three of these make nothing: 5120513 has zero width, and 0 and 99 are not in the table.
    for (uint32_t h : {5120001u, 5120257u, 5120513u, 0u, 99u}) ensure_compute_texture_gpu(*s_state, h, table);
    ASSERT_TRUE(s_state->render_targets.contains(5120001));
    // A colour texture shares the map with the render targets, and this flag tells the two apart.
    EXPECT_FALSE(s_state->render_targets.at(5120001).is_render_target);
    EXPECT_EQ(wgpuTextureGetFormat(s_state->render_targets.at(5120001).texture->get()), WGPUTextureFormat_RGBA8Unorm);
    ASSERT_TRUE(s_state->compute_state_textures.contains(5120257));
    EXPECT_EQ(wgpuTextureGetFormat(s_state->compute_state_textures.at(5120257).texture->get()),
              WGPUTextureFormat_RGBA32Uint);
    EXPECT_EQ(s_state->compute_state_textures.size(), 1u);

    // Release gets only the handle, without its kind, and has to clear it from whichever map holds
    // it.
    release_compute_texture_gpu(*s_state, 5120001);
    release_compute_texture_gpu(*s_state, 5120257);
    EXPECT_FALSE(s_state->render_targets.contains(5120001));
    EXPECT_TRUE(s_state->compute_state_textures.empty());
}

}  // namespace
}  // namespace quorvane::gpu

// Compute dispatch on lavapipe: parameters per dispatch, cached bind groups per key, the skip
// cases checked before anything reaches the GPU.
#include "gpu/compute.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "gpu/builtin_fonts.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "gpu/golden_image.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/render_encode.h"
#include "gpu/wgsl_guard.h"
#include "test_support.h"

namespace quorvane::gpu {
namespace {

using gpu::DrawOp;

// The parameters as eight words and the three textures.
constexpr std::string_view compute_bindings = R"(
struct Params { x: u32, v: u32, a: u32, b: u32, c: u32, z0: u32, z1: u32, z2: u32 };
@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var state_in: texture_2d<u32>;
@group(0) @binding(2) var state_out: texture_storage_2d<rgba32uint, write>;
@group(0) @binding(3) var color_out: texture_storage_2d<rgba8unorm, write>;
)";

// Writes params.y into the red channel of colour texel (params.x, 0) and copies the state.
const std::string marker_shader = std::string(compute_bindings) + R"(
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    textureStore(state_out, vec2<i32>(id.xy), textureLoad(state_in, vec2<i32>(id.xy), 0) + vec4<u32>(1u));
    textureStore(color_out, vec2<i32>(i32(params.x), 0), vec4<f32>(f32(params.v) / 255.0, 0.0, 0.0, 1.0));
}
)";

// Serves sources out of a map the tests edit between runs; a handle missing from it stands for a
// shader that is no longer live. The returned view points into the stored string, so it holds
// until that entry is assigned or erased.
class FakeComputeShaders final : public ComputeShaderTable {
public:
    std::optional<std::string_view> compute_shader_source(uint32_t handle) const override {
        auto it = sources.find(handle);
        if (it == sources.end()) return std::nullopt;
        return std::string_view(it->second);
    }
    std::map<uint32_t, std::string> sources;
};

// Decides which handles count as live compute textures, separately from what the GPU state holds:
// a handle can have a render target in the state and still be unknown here, which one of the skip
// cases relies on.
class FakeComputeTextures final : public ComputeTextureTable {
public:
    std::optional<ComputeTextureDesc> live_compute_texture(uint32_t handle) const override {
        auto it = textures.find(handle);
        if (it == textures.end()) return std::nullopt;
        return it->second;
    }
    std::map<uint32_t, ComputeTextureDesc> textures;
};

// The skip and failure tests spell these handles out in decimal in the log lines they expect, so a
// new value here has to be changed there too.
constexpr uint32_t shader = 7'680'257;
constexpr uint32_t state_a = 5'120'257, state_b = 5'120'513, color = 5'120'769;

// Puts x and v in the first two parameter words and uses the one group count for both axes. By
// default it reads state_a and writes state_b; callers swap the two for the next step, or pass 0
// as the last argument for a dispatch without a shader.
DrawOp dispatch(uint32_t x, uint32_t v, uint32_t in = state_a, uint32_t out = state_b, uint32_t col = color,
                uint32_t groups = 1, uint32_t with = shader) {
    return draw::ComputeDispatch{.shader = with, .workgroups_x = groups, .workgroups_y = groups, .state_read = in,
                                 .state_written = out, .color_texture = col, .params = {x, v, 0, 0, 0}};
}

class ComputeGpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = TRY_OR_FAIL(test_draw::headless_state(SurfaceColorPolicy::ModernLinear));
        // The marker shader writes the single colour texel that params.x names, so in these 4 x 1
        // textures the other texels show whether a dispatch ran with the wrong parameters.
        m_shaders.sources[shader] = marker_shader;
        m_textures.textures[state_a] = {4, 1, ComputeTextureKind::State};
        m_textures.textures[state_b] = {4, 1, ComputeTextureKind::State};
        m_textures.textures[color] = {4, 1, ComputeTextureKind::Color};
    }
    // Runs the compute step alone, with no render frame. Both tables are handed over on each call,
    // so an edit to their maps takes effect at the next run.
    void run(const std::vector<DrawOp>& ops) { run_compute_shaders(*m_state, ops, m_shaders, m_textures); }
    // Reads the colour texture back as 4 texels of 4 bytes. It lives among the render targets
    // under its own handle; if it was never made the result is empty, so callers assert 16 bytes
    // before they index.
    std::vector<uint8_t> colour_texels() {
        EXPECT_TRUE(test_draw::wait_queue_idle(*m_state));
        const auto it = m_state->render_targets.find(color);
        if (it == m_state->render_targets.end()) return {};
        return test_draw::read_texture(*m_state, it->second.texture->get(), 4, 1);
    }

    std::unique_ptr<GpuState> m_state;
    FakeComputeShaders m_shaders;
    FakeComputeTextures m_textures;
};

TEST_F(ComputeGpuTest, AFrameWithoutDispatchesMakesNothing) {
    run({draw::Clear{.a = 1}});
    // The parameter buffer is made on the first frame that holds a dispatch, so a frame with
    // nothing but a clear must leave it unset.
    EXPECT_FALSE(m_state->compute_params);
    EXPECT_TRUE(m_state->compute_pipelines.empty());
}

TEST_F(ComputeGpuTest, EachDispatchSeesItsOwnParameters) {
    test::LogCapture log;
    // Both dispatches go into one run and write the same colour texture. If they shared one set of
    // parameters, both would mark the same texel and the other would stay 0.
    run({dispatch(0, 100), dispatch(2, 200, state_b, state_a)});
    const auto texels = colour_texels();
    ASSERT_EQ(texels.size(), 16u);
    // Texel n starts at byte 4n: x = 0 puts 100 in byte 0, x = 2 puts 200 in byte 8, and byte 4
    // belongs to texel 1, which neither touches. The shader divides by 255, so the 8-bit channel
    // gives the same number back.
    EXPECT_EQ(texels[0], 100);
    EXPECT_EQ(texels[4], 0);
    EXPECT_EQ(texels[8], 200);
    EXPECT_EQ(log.count("GPU validation error"), 0u) << log.all();
}

TEST_F(ComputeGpuTest, SwappedStatesUseTwoCachedBindGroups) {
    run({dispatch(0, 1)});
    run({dispatch(0, 1, state_b, state_a)});
    // Names the same textures as the first run and so must find its bind group again: three runs
    // leave two groups, one for each direction, and the one pipeline they share.
    run({dispatch(0, 1)});
    EXPECT_EQ(m_state->compute_bind_groups.size(), 2u);
    EXPECT_EQ(m_state->compute_pipelines.size(), 1u);
}

TEST_F(ComputeGpuTest, SkipCasesNeverReachTheGpu) {
    // A real render target in the GPU state, but with no entry in m_textures, so it must not be
    // accepted as a compute colour texture.
    constexpr uint32_t target = 2'560'257;
    ASSERT_TRUE(create_render_target(*m_state, target, 4, 1));
    test::LogCapture log;
    // All six dispatches carry the value 10 for texel 0, so if one of them ran, the texel check at
    // the end would see it.
    run({dispatch(0, 10, state_a, state_b, state_a),  // a State texture as colour: silent
         dispatch(0, 10, state_a, state_b, target),   // a render target as colour: silent
         dispatch(0, 10, state_a, state_b, color, 0),  // no workgroups: silent
         dispatch(0, 10, state_a, state_a),            // read and written at once
         dispatch(0, 10, state_a, state_a),
         dispatch(0, 10, state_a, state_b, color, 70000)});
    EXPECT_EQ(log.count("compute dispatch of shader 7680257 skipped: state texture 5120257 is both read and written"),
              1u)
        << log.all();
    // The repeated read-and-write case and the 70000 workgroups, above WebGPU's default limit of
    // 65535 per dimension, come after the first warning for this shader and so add no line of
    // their own.
    EXPECT_EQ(log.count("skipped"), 1u);  // one warning per shader
    const auto texels = colour_texels();
    ASSERT_EQ(texels.size(), 16u);
    EXPECT_EQ(texels[0], 0);
    EXPECT_EQ(log.count("GPU validation error"), 0u) << log.all();
}

TEST_F(ComputeGpuTest, AShaderlessDispatchStillMakesItsTextures) {
    // Handle 0 has no source in the table, so nothing can run, yet the two states, the colour
    // texture and the parameter buffer must exist afterwards.
    run({dispatch(0, 1, state_a, state_b, color, 1, 0)});
    EXPECT_TRUE(m_state->compute_state_textures.contains(state_a));
    EXPECT_TRUE(m_state->compute_state_textures.contains(state_b));
    EXPECT_TRUE(m_state->render_targets.contains(color));
    EXPECT_TRUE(m_state->compute_params);
}

TEST_F(ComputeGpuTest, ABadShaderFailsOnceAndFreedTexturesLoseTheirBindGroups) {
    // This is valid WGSL without the entry point main, so the failure comes when the pipeline is
    // made.
    m_shaders.sources[shader] = "@compute @workgroup_size(1) fn other() {}\n";
    test::LogCapture log;
    run({dispatch(0, 1)});
    // The first run put the handle among the failed shaders; this one must find it there and
    // neither build nor log again.
    run({dispatch(0, 1)});
    EXPECT_EQ(log.count("compute pipeline: GPU validation error for handle 7680257: "), 1u) << log.all();
    // The colon directly after "error" sets the device's own log line apart from the handle's
    // line, which goes on with "for handle". Zero here means the failure was caught before it
    // reached the device's log.
    EXPECT_EQ(log.count("GPU validation error:"), 0u) << log.all();

    m_shaders.sources[shader] = marker_shader;  // a new compile would have a new handle; pruning is by liveness
    // The test reuses the handle that failed, and while it is in this set the corrected source
    // would not be tried.
    m_state->failed_compute_shaders.clear();
    run({dispatch(0, 1)});
    ASSERT_EQ(m_state->compute_bind_groups.size(), 1u);
    // A bind group refers to its textures, so releasing one of the two states must also drop the
    // cached group that names it.
    release_compute_textures(*m_state, std::vector<uint32_t>{state_b});
    EXPECT_TRUE(m_state->compute_bind_groups.empty());
    EXPECT_FALSE(m_state->compute_state_textures.contains(state_b));
    // With the source gone the handle is no longer live, and the next run must remove its pipeline
    // even though a dispatch still names it.
    m_shaders.sources.erase(shader);
    run({dispatch(0, 1)});
    EXPECT_TRUE(m_state->compute_pipelines.empty());
}

// Steps a counter per texel whose start depends on where it is, and paints the count as a
// pattern: three frames leave a picture only a working ping-pong of the two states can make.
constexpr std::string_view stepping_shader = R"(
struct Params { step: u32, a: u32, b: u32, c: u32, d: u32, z0: u32, z1: u32, z2: u32 };
@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var state_in: texture_2d<u32>;
@group(0) @binding(2) var state_out: texture_storage_2d<rgba32uint, write>;
@group(0) @binding(3) var color_out: texture_storage_2d<rgba8unorm, write>;
@compute @workgroup_size(4, 4) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    let p = vec2<i32>(id.xy);
    var s = textureLoad(state_in, p, 0);
    s.x = s.x + 1u + (id.x + id.y) % 2u;
    s.y = s.y + params.step;
    textureStore(state_out, p, s);
    textureStore(color_out, p, vec4<f32>(f32(s.x) / 6.0, f32(s.y) / 6.0, f32(id.x) / 8.0, 1.0));
}
)";

// A loop that never ends calls a function whose loop never ends; guarded, they share one bound:
// 1 turn of the outer loop, 1 call and 4094 turns inside make 4096, and the shader counts what it
// got through: 1 + 4094.
const std::string endless_counting_shader = std::string(compute_bindings) + R"(
fn spin() -> u32 { var k = 0u; loop { if (params.v == 12345u) { break; } k += 1u; } return k; }
@compute @workgroup_size(1) fn main(@builtin(global_invocation_id) id: vec3<u32>) {
    var n = 0u;
    loop { if (params.v == 12345u) { break; } n += 1u + spin(); }
    textureStore(state_out, vec2<i32>(id.xy), vec4<u32>(n));
    textureStore(color_out, vec2<i32>(id.xy), vec4<f32>(f32(n & 255u) / 255.0, f32(n >> 8u) / 255.0, 0.0, 1.0));
}
)";

TEST_F(ComputeGpuTest, AGuardedShaderStopsAtItsTurnBound) {
    // Both endless loops, the one in main and the one in spin, must be found and counted.
    const GuardedWgsl guarded = TRY_OR_FAIL(guard_wgsl(endless_counting_shader));
    EXPECT_EQ(guarded.loops, 2u);
    m_shaders.sources[shader] = guarded.source;
    // v is 0, so the shader's own exit test against 12345 never holds and the added bound alone
    // ends the loops.
    run({dispatch(0, 0)});
    const auto texels = colour_texels();
    ASSERT_EQ(texels.size(), 16u);
    // One turn goes to the call, which adds 1 to n, and 4094 go to the inner loop, so n is 4095:
    // red holds 4095 & 255 = 255 and green 4095 >> 8 = 15.
    constexpr uint32_t counted = max_guest_shader_turns - 1;
    EXPECT_EQ(texels[0], counted & 255u);
    EXPECT_EQ(texels[1], counted >> 8);
}

// A dispatch's invocations weigh 1 + the turns its shader may take: a looping shader gets a
// 1024² dispatch a frame, a loop-free one the whole invocation budget, and nothing overflows.
TEST(ComputeWork, InvocationsAreWeighedByTheirShadersTurns) {
    struct Case {
        const char* what;
        uint64_t groups, per_group;
        uint32_t turns;
        bool fits_once, fits_twice;
    };
    // A loop-free 4096² dispatch weighs 16,777,216 and a looping 1024² one 1,048,576 x 4097, about
    // 4.3 billion. The first must still not fit twice, so the number of invocations has a limit
    // apart from the weight. In the last row the invocations alone come just under 2^64 and the
    // weighting goes past it, so the sum must not wrap round to something small.
    const Case cases[] = {
        {"a loop-free 4096² simulation", 4096 * 4096 / 64, 64, 0, true, false},
        {"a looping 1024² one", 1024 * 1024 / 64, 64, max_guest_shader_turns, true, false},
        {"a looping 512² one", 512 * 512 / 64, 64, max_guest_shader_turns, true, true},
        {"a looping 4096² one", 4096 * 4096 / 64, 64, max_guest_shader_turns, false, false},
        {"65535×256 groups of 256", 65535ull * 256, 256, 0, false, false},
        {"65535² groups of 2^32", 65535ull * 65535, uint64_t{1} << 32, max_guest_shader_turns, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ComputeWork one = compute_work(c.groups, c.per_group, c.turns);
        // The first argument is the work already taken in the frame: nothing at first, then one
        // equal dispatch.
        EXPECT_EQ(fits({}, one), c.fits_once);
        EXPECT_EQ(fits(one, one), c.fits_twice);
    }
}

TEST_F(ComputeGpuTest, GoldenTwoStatesSteppedThreeFramesShowThroughTheirColourTexture) {
    m_shaders.sources[shader] = stepping_shader;
    m_textures.textures[state_a] = {8, 8, ComputeTextureKind::State};
    m_textures.textures[state_b] = {8, 8, ComputeTextureKind::State};
    m_textures.textures[color] = {8, 8, ComputeTextureKind::Color};
    FontTable fonts;
    const auto builtin = load_builtin_fonts(fonts);
    GlyphAtlas atlas;
    FrameRenderer renderer;
    resize_headless_target(*m_state, 32, 32);
    m_state->pixels_per_logical = render_scale(32, 32, false, m_state->surface_scale);
    std::vector<uint8_t> px;
    for (uint32_t frame = 1; frame <= 3; ++frame) {
        // Odd frames read state_a and write state_b, even frames the reverse, so each frame reads
        // what the one before wrote.
        const bool odd = frame % 2 == 1;
        // Two groups of 4 x 4 on each axis cover the 8 x 8 texture. The frame number arrives as
        // params.step, so after three frames s.y is 1 + 2 + 3 = 6 and green is 6/6; s.x grows by 1
        // or 2 a frame to 3 or 6, so red alternates between 0.5 and 1.
        const std::vector<DrawOp> ops{
            dispatch(frame, 0, odd ? state_a : state_b, odd ? state_b : state_a, color, 2),
            draw::Clear{.a = 1},
            draw::Sprite{.texture = color, .x = 0, .y = 0, .w = 32, .h = 32, .r = 1, .g = 1, .b = 1, .a = 1}};
        // The compute step has to come before the render, because the sprite samples the colour
        // texture the dispatch writes.
        run(ops);
        auto r = renderer.render_frame(*m_state, ops, false, fonts, atlas, builtin[0], 0, true, nullptr);
        ASSERT_TRUE(r.ok()) << r.error().to_string();
        px = test_draw::read_texture(*m_state, m_state->headless_target.get(), 32, 32);
    }
    // px is overwritten in each frame, so the golden image is compared with the third one.
    test_draw::expect_golden("compute_two_states", 32, 32, px);
}

}  // namespace
}  // namespace quorvane::gpu

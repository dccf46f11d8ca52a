// Custom-shader pipelines on lavapipe: built once per handle, failures logged once, freed
// handles pruned, missing sources reported per frame, and pending pipelines never stall a frame.
#include "gpu/custom_shaders.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "gpu/builtin_fonts.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "gpu/golden_image.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/render_targets.h"
#include "gpu/render_encode.h"
#include "test_support.h"

namespace quorvane::gpu {
namespace {

using gpu::DrawOp;

// Paints its quad in the instance colour: enough to see it drew.
constexpr std::string_view flat_shader = R"(
struct Uniforms { screen_size: vec2<f32>, gamma_correct: f32, time: f32 };
@group(0) @binding(0) var<uniform> u: Uniforms;
struct Out { @builtin(position) pos: vec4<f32>, @location(0) color: vec4<f32> };
@vertex fn vs_main(@location(0) v: vec2<f32>, @location(1) p: vec2<f32>, @location(2) s: vec2<f32>,
                   @location(3) c: vec4<f32>) -> Out {
    var o: Out;
    let px = p + v * s;
    o.pos = vec4<f32>(px.x / u.screen_size.x * 2.0 - 1.0, 1.0 - px.y / u.screen_size.y * 2.0, 0.0, 1.0);
    o.color = c;
    return o;
}
@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> { return i.color; }
)";
constexpr std::string_view no_fs_main =
    "@vertex fn vs_main(@location(0) v: vec2<f32>) -> @builtin(position) vec4<f32> { return vec4<f32>(v, 0.0, 1.0); }\n";

// Reads its texture at the quad's uv, tints it, and adds blue by uv.y times the fragment's share
// of the screen width: screen_size, uv and the texture all show in the picture.
constexpr std::string_view textured_shader = R"(
struct Uniforms { screen_size: vec2<f32>, gamma_correct: f32, time: f32 };
@group(0) @binding(0) var<uniform> u: Uniforms;
@group(1) @binding(0) var tex: texture_2d<f32>;
struct Out { @builtin(position) pos: vec4<f32>, @location(0) uv: vec2<f32>, @location(1) color: vec4<f32> };
@vertex fn vs_main(@location(0) v: vec2<f32>, @location(1) p: vec2<f32>, @location(2) s: vec2<f32>,
                   @location(3) c: vec4<f32>) -> Out {
    var o: Out;
    let px = p + v * s;
    o.pos = vec4<f32>(px.x / u.screen_size.x * 2.0 - 1.0, 1.0 - px.y / u.screen_size.y * 2.0, 0.0, 1.0);
    o.uv = v;
    o.color = c;
    return o;
}
@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> {
    let d = vec2<f32>(textureDimensions(tex));
    let t = textureLoad(tex, vec2<i32>(min(i.uv * d, d - 1.0)), 0);
    let across = i.pos.x / u.screen_size.x;
    return vec4<f32>(t.rgb * i.color.rgb + vec3<f32>(0.0, 0.0, across * i.uv.y), 1.0);
}
)";

class FakeShaders final : public ShaderSourceTable {
public:
    std::optional<std::string_view> shader_source(uint32_t handle) const override {
        auto it = sources.find(handle);
        if (it == sources.end()) return std::nullopt;
        return std::string_view(it->second);
    }
    ShaderAcceptance acceptance(uint32_t handle) const override {
        auto it = acceptances.find(handle);
        return it == acceptances.end() ? ShaderAcceptance::Accepted : it->second;
    }
    std::map<uint32_t, std::string> sources;
    std::map<uint32_t, ShaderAcceptance> acceptances;  // Accepted when absent
};

DrawOp red_quad(uint32_t shader, float x = 8) {
    return draw::CustomShaderQuad{.shader = shader, .x = x, .y = 8, .w = 16, .h = 16, .r = 1, .g = 0, .b = 0, .a = 1};
}

class CustomShadersGpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = TRY_OR_FAIL(test_draw::headless_state(SurfaceColorPolicy::ModernLinear));
        m_builtin = load_builtin_fonts(m_fonts);
        resize_headless_target(*m_state, 64, 32);
        m_state->pixels_per_logical = render_scale(64, 32, false, m_state->surface_scale);
    }

    // One frame as the shell draws it: pipelines first, then the render; the pixels read back.
    std::vector<uint8_t> frame(const std::vector<DrawOp>& ops) {
        build_custom_shader_pipelines(*m_state, ops, m_shaders);
        auto r = m_renderer.render_frame(*m_state, ops, false, m_fonts, m_atlas, m_builtin[0], 0, true, nullptr);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
        return test_draw::read_texture(*m_state, m_state->headless_target.get(), 64, 32);
    }
    std::array<int, 4> at(const std::vector<uint8_t>& px, uint32_t x, uint32_t y) const {
        return test_draw::pixel(px, 64, x, y);
    }

    std::unique_ptr<GpuState> m_state;
    FakeShaders m_shaders;
    FontTable m_fonts;
    std::array<uint32_t, builtin_font_count> m_builtin{};
    GlyphAtlas m_atlas;
    FrameRenderer m_renderer;
};

const std::array<int, 4> black{0, 0, 0, 255};
const std::array<int, 4> red{255, 0, 0, 255};

TEST_F(CustomShadersGpuTest, HundredQuadsOfOneShaderBuildOnePipeline) {
    m_shaders.sources[257] = flat_shader;
    std::vector<DrawOp> ops{draw::Clear{.a = 1}};
    for (int i = 0; i < 100; ++i) ops.push_back(red_quad(257, 8 + (i % 3) * 16));
    test::LogCapture log;
    const auto px = frame(ops);
    frame(ops);
    EXPECT_EQ(m_state->ready_shader_pipelines.size(), 1u);
    EXPECT_EQ(log.count_exact(fmt::format("shader pipeline: creating for handle 257 ({} bytes WGSL)", flat_shader.size())), 1u);
    EXPECT_EQ(log.count_exact("shader pipeline: created successfully for handle 257"), 1u);
    EXPECT_EQ(at(px, 16, 16), red);
    EXPECT_EQ(log.count("GPU validation error"), 0u) << log.all();
}

TEST_F(CustomShadersGpuTest, AFailedShaderIsReportedOnceAndThenLeftAlone) {
    m_shaders.sources[513] = no_fs_main;
    const std::vector<DrawOp> ops{draw::Clear{.a = 1}, red_quad(513)};
    test::LogCapture log;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(at(frame(ops), 16, 16), black);
    EXPECT_EQ(log.count("shader pipeline: GPU validation error for handle 513: "), 1u) << log.all();
    EXPECT_EQ(log.count("creating for handle 513"), 1u);
    EXPECT_EQ(log.count("GPU validation error:"), 0u) << log.all();  // nothing reached the device's own log
    EXPECT_TRUE(m_state->failed_shader_handles.contains(513));
}

// A missing shader is said once a second at most, however many quads and frames name one: a
// million quads naming a million missing handles would otherwise log a line each, every frame.
TEST_F(CustomShadersGpuTest, FreedShadersArePrunedAndMissingSourcesReportedOnceASecond) {
    m_shaders.sources[257] = flat_shader;
    frame({red_quad(257)});
    ASSERT_TRUE(m_state->ready_shader_pipelines.contains(257));
    m_shaders.sources.erase(257);
    test::LogCapture log;
    const std::vector<DrawOp> ops{draw::Clear{.a = 1}, red_quad(0), red_quad(257), red_quad(1), red_quad(1)};
    for (int i = 0; i < 2; ++i) EXPECT_EQ(at(frame(ops), 16, 16), black);
    EXPECT_FALSE(m_state->ready_shader_pipelines.contains(257));
    EXPECT_EQ(log.count("shader pipeline: source not found for handle "), 1u) << log.all();
    EXPECT_EQ(log.count_exact("shader pipeline: source not found for handle 0"), 1u) << log.all();
}

// Dawn's own reading of a source it cannot parse is the handle's failure: on a device other
// threads may call, the module is made on the shader worker, in an error scope of its own.
TEST_F(CustomShadersGpuTest, ASourceDawnCannotReadFailsItsHandleOnly) {
    m_shaders.sources[769] = "fn broken( {";
    m_shaders.sources[257] = flat_shader;
    test::LogCapture log;
    const std::vector<DrawOp> ops{draw::Clear{.a = 1}, red_quad(769, 40), red_quad(257)};
    const auto px = frame(ops);
    EXPECT_EQ(at(px, 16, 16), red);
    EXPECT_TRUE(m_state->failed_shader_handles.contains(769));
    EXPECT_EQ(log.count("shader pipeline: GPU validation error for handle 769: "), 1u) << log.all();
    EXPECT_EQ(log.count("GPU validation error:"), 0u) << log.all();
}

// The host's check decides what is drawn: a shader still being checked is skipped (and built
// once accepted), a refused one is never built.
TEST_F(CustomShadersGpuTest, AShaderIsBuiltOnlyOnceItsCheckHasAcceptedIt) {
    m_shaders.sources[257] = flat_shader;
    m_shaders.sources[513] = flat_shader;
    m_shaders.acceptances[257] = ShaderAcceptance::Checking;
    m_shaders.acceptances[513] = ShaderAcceptance::Refused;
    const std::vector<DrawOp> ops{draw::Clear{.a = 1}, red_quad(257), red_quad(513, 40)};
    test::LogCapture log;
    auto px = frame(ops);
    EXPECT_EQ(at(px, 16, 16), black);
    EXPECT_EQ(at(px, 48, 16), black);
    EXPECT_TRUE(m_state->pending_shader_pipelines.empty());
    EXPECT_TRUE(m_state->failed_shader_handles.contains(513));
    m_shaders.acceptances.erase(257);
    px = frame(ops);
    EXPECT_EQ(at(px, 16, 16), red);
    EXPECT_EQ(at(px, 48, 16), black);
    EXPECT_EQ(log.count("creating for handle 513"), 0u) << log.all();
}

TEST_F(CustomShadersGpuTest, APendingPipelineSkipsItsQuadsUntilDone) {
    m_shaders.sources[257] = flat_shader;
    const std::vector<DrawOp> ops{draw::Clear{.a = 1}, red_quad(257)};
    m_state->guest_pipeline_wait = std::chrono::nanoseconds(0);
    EXPECT_EQ(at(frame(ops), 16, 16), black);
    EXPECT_TRUE(m_state->pending_shader_pipelines.contains(257));
    m_state->guest_pipeline_wait = std::chrono::seconds(5);
    EXPECT_EQ(at(frame(ops), 16, 16), red);
    EXPECT_TRUE(m_state->pending_shader_pipelines.empty());
}

constexpr uint32_t target = 2'560'257;

// A 16 x 16 render target holding four coloured squares.
std::vector<DrawOp> paint_target() {
    return {draw::BeginRenderTarget{.render_target = target},
            draw::Clear{.r = 0, .g = 0, .b = 0, .a = 1},
            draw::Rect{.filled = true, .x = 0, .y = 0, .w = 8, .h = 8, .r = 1, .g = 0, .b = 0, .a = 1},
            draw::Rect{.filled = true, .x = 8, .y = 0, .w = 8, .h = 8, .r = 0, .g = 1, .b = 0, .a = 1},
            draw::Rect{.filled = true, .x = 0, .y = 8, .w = 8, .h = 8, .r = 1, .g = 1, .b = 1, .a = 1},
            draw::EndRenderTarget{}};
}

TEST_F(CustomShadersGpuTest, GoldenShaderReadsScreenSizeUvAndItsTexture) {
    m_shaders.sources[257] = textured_shader;
    ASSERT_TRUE(create_render_target(*m_state, target, 16, 16));
    std::vector<DrawOp> ops = paint_target();
    ops.push_back(draw::Clear{.r = 0.2f, .g = 0.2f, .b = 0.2f, .a = 1});
    ops.push_back(draw::CustomShaderQuad{.shader = 257, .texture = target, .x = 4, .y = 2, .w = 56, .h = 28,
                                         .r = 1, .g = 0.5f, .b = 1, .a = 1});
    const auto px = frame(ops);
    EXPECT_GT(at(px, 10, 8)[0], 200);    // the red square, tinted
    EXPECT_LT(at(px, 40, 8)[0], 10);     // the green one has no red
    test_draw::expect_golden("custom_shader_textured", 64, 32, px);
}

TEST_F(CustomShadersGpuTest, GoldenShaderDrawsIntoARenderTarget) {
    m_shaders.sources[257] = textured_shader;
    m_shaders.sources[513] = flat_shader;
    ASSERT_TRUE(create_render_target(*m_state, target, 16, 16));
    constexpr uint32_t second = 2'560'513;
    ASSERT_TRUE(create_render_target(*m_state, second, 32, 16));
    std::vector<DrawOp> ops = paint_target();
    ops.push_back(draw::BeginRenderTarget{.render_target = second});
    ops.push_back(draw::Clear{.r = 0, .g = 0, .b = 0.5f, .a = 1});
    ops.push_back(draw::CustomShaderQuad{.shader = 257, .texture = target, .x = 0, .y = 0, .w = 16, .h = 16,
                                         .r = 1, .g = 1, .b = 1, .a = 1});
    ops.push_back(draw::CustomShaderQuad{.shader = 513, .x = 20, .y = 4, .w = 8, .h = 8, .r = 1, .g = 1, .b = 0, .a = 1});
    ops.push_back(draw::EndRenderTarget{});
    ops.push_back(draw::Clear{.a = 1});
    ops.push_back(draw::Sprite{.texture = second, .x = 0, .y = 0, .w = 64, .h = 32, .u1 = 1, .v1 = 1,
                               .r = 1, .g = 1, .b = 1, .a = 1});
    const auto px = frame(ops);
    EXPECT_GT(at(px, 48, 16)[1], 200);  // the flat yellow square, scaled up on screen
    test_draw::expect_golden("custom_shader_into_target", 64, 32, px);
}

// A frame still on the GPU past the retire time since it became the oldest in flight retires the
// guest shaders it runs, each said once; a frame younger than that retires nothing.
TEST(RetireHeldShaders, AFrameThatHoldsTheGpuRetiresItsShadersOnce) {
    using namespace std::chrono_literals;
    GpuState state;  // no device: retiring reaches no GPU
    constexpr uint32_t custom = 257, compute = 7'680'257;
    state.ready_shader_pipelines[custom] = std::make_shared<RenderPipeline>();
    state.compute_pipelines[compute] = std::make_shared<ComputePipeline>();
    FrameInFlight frame;
    frame.number = 9;
    frame.guest_shaders = {{false, custom}, {true, compute}};
    state.frames_in_flight.push_back(frame);
    state.frames_in_flight.push_back(frame);
    test::LogCapture log;
    const auto t0 = std::chrono::steady_clock::now();
    retire_shaders_of_held_frame(state, t0);  // the oldest from now on
    retire_shaders_of_held_frame(state, t0 + guest_shader_retire_time - 1ms);
    EXPECT_TRUE(state.failed_shader_handles.empty());
    EXPECT_TRUE(state.ready_shader_pipelines.contains(custom));

    retire_shaders_of_held_frame(state, t0 + guest_shader_retire_time);
    EXPECT_TRUE(state.failed_shader_handles.contains(custom));
    EXPECT_TRUE(state.failed_compute_shaders.contains(compute));
    EXPECT_FALSE(state.ready_shader_pipelines.contains(custom));
    EXPECT_FALSE(state.compute_pipelines.contains(compute));
    EXPECT_EQ(log.count_exact("custom shader 257 is retired: frame 9 that runs it still holds the GPU after 2000 ms; "
                              "its draws are skipped from now on"),
              1u)
        << log.all();
    EXPECT_EQ(log.count_exact("compute shader 7680257 is retired: frame 9 that runs it still holds the GPU after 2000 "
                              "ms; its dispatches are skipped from now on"),
              1u)
        << log.all();
    // Said once: the same frame later, and the next frame with the same shaders, add nothing.
    retire_shaders_of_held_frame(state, t0 + 10s);
    state.frames_in_flight.pop_front();
    retire_shaders_of_held_frame(state, t0 + 10s);
    retire_shaders_of_held_frame(state, t0 + 20s);
    EXPECT_EQ(log.count("is retired"), 2u) << log.all();
}

}  // namespace
}  // namespace quorvane::gpu

namespace quorvane::gpu {
namespace {

// A frame naming more custom shaders than one frame may draw with: the first ones draw, the
// quads of the rest are skipped with one warning, and no pipeline is made for them.
TEST_F(CustomShadersGpuTest, AFramePastItsCountOfShadersSkipsTheRest) {
    m_state->guest_pipeline_wait = std::chrono::minutes(1);
    std::vector<DrawOp> ops{draw::Clear{.a = 1}};
    const size_t shaders = max_custom_shaders_per_frame + 6;
    for (size_t i = 0; i < shaders; ++i) {
        const auto handle = static_cast<uint32_t>(((i + 1) << 8) | 1);
        m_shaders.sources[handle] = flat_shader;
        ops.push_back(red_quad(handle, i < max_custom_shaders_per_frame ? 8 : 40));
    }
    test::LogCapture log;
    frame(ops);
    const auto px = frame(ops);
    EXPECT_EQ(at(px, 16, 16), red);
    EXPECT_EQ(at(px, 48, 16), black) << "a quad past the count was drawn";
    EXPECT_EQ(m_state->ready_shader_pipelines.size(), max_custom_shaders_per_frame);
    EXPECT_EQ(log.count("custom shaders; 6 quads of the others are skipped"), 1u) << log.all();
}

}  // namespace
}  // namespace quorvane::gpu

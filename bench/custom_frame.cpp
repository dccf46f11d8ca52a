// What custom shaders cost a frame: render_frame's 10,000 sprites drawn into a 1280×800 render
// target that one sprite shows, then the same draws with half of them as custom-shader quads
// through a WGSL copy of the built-in textured mode. Frames are interleaved; each is timed until
// the GPU is idle. Prints both medians and their ratio (the target is at most 1.2).
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_frames.h"
#include "bench_stats.h"
#include "gpu/builtin_fonts.h"
#include "gpu/custom_shaders.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/render_encode.h"
#include "gpu/render_targets.h"
#include "gpu/texture_cache.h"

using namespace quorvane;
using namespace quorvane::gpu;
using Clock = std::chrono::steady_clock;
using bench::median;

namespace {

constexpr int sprite_count = 10000;
constexpr int warmup_frames = 5;
constexpr int measured_frames = 30;
constexpr uint32_t texture = 0x101;
constexpr uint32_t shader = 257;
constexpr uint32_t target = 2'560'257;

// The built-in textured mode in a guest's words: the texel at uv times the quad's colour.
constexpr std::string_view textured_copy = R"(
struct Uniforms { screen_size: vec2<f32>, gamma_correct: f32, time: f32 };
@group(0) @binding(0) var<uniform> u: Uniforms;
@group(1) @binding(0) var tex: texture_2d<f32>;
struct Out { @builtin(position) pos: vec4<f32>, @location(0) uv: vec2<f32>, @location(1) color: vec4<f32> };
@vertex fn vs_main(@location(0) v: vec2<f32>, @location(1) p: vec2<f32>, @location(2) s: vec2<f32>,
                   @location(3) c: vec4<f32>, @location(4) uv_pos: vec2<f32>, @location(5) uv_size: vec2<f32>) -> Out {
    var o: Out;
    let px = p + v * s;
    o.pos = vec4<f32>(px.x / u.screen_size.x * 2.0 - 1.0, 1.0 - px.y / u.screen_size.y * 2.0, 0.0, 1.0);
    o.uv = uv_pos + v * uv_size;
    o.color = c;
    return o;
}
@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> {
    let d = vec2<f32>(textureDimensions(tex));
    return textureLoad(tex, vec2<i32>(min(i.uv * d, d - 1.0)), 0) * i.color;
}
)";

class OneShader final : public ShaderSourceTable {
public:
    std::optional<std::string_view> shader_source(uint32_t handle) const override {
        if (handle != shader) return std::nullopt;
        return textured_copy;
    }
    // The copy neither loops nor calls: its pixels weigh what a sprite's do.
    ShaderWork work(uint32_t) const override { return {0, std::nullopt}; }
};

std::vector<DrawOp> scene(bool half_custom) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> x(0, 1248), y(0, 768);
    std::vector<DrawOp> ops{draw::BeginRenderTarget{.render_target = target},
                            draw::Clear{.r = 0.1f, .g = 0.1f, .b = 0.1f, .a = 1}};
    for (int i = 0; i < sprite_count; ++i) {
        const float px = x(rng), py = y(rng);
        // The custom half comes second, so each half batches as the built-in sprites do.
        if (half_custom && i >= sprite_count / 2)
            ops.push_back(draw::CustomShaderQuad{.shader = shader, .texture = texture, .x = px, .y = py, .w = 32,
                                                 .h = 32, .r = 1, .g = 1, .b = 1, .a = 1});
        else
            ops.push_back(draw::Sprite{.texture = texture, .x = px, .y = py, .w = 32, .h = 32});
    }
    ops.push_back(draw::EndRenderTarget{});
    ops.push_back(draw::Sprite{.texture = target, .x = 0, .y = 0, .w = 1280, .h = 800});
    return ops;
}

}  // namespace

int main() {
    auto made = bench::frame_gpu_state();
    if (!made) return 1;
    GpuState& state = *made;
    std::vector<uint8_t> pixels(32 * 32 * 4, 200);
    ensure_texture_gpu(state, texture, CpuTexture{32, 32, pixels, false});
    if (!create_render_target(state, target, 1280, 800)) {
        std::fprintf(stderr, "Error: the render target was not created\n");
        return 1;
    }
    FontTable fonts;
    const auto builtin = load_builtin_fonts(fonts);
    GlyphAtlas atlas;
    FrameRenderer renderer;
    const OneShader shaders;
    state.guest_pipeline_wait = std::chrono::seconds(10);  // the benchmark measures drawing, not compiling

    const std::vector<DrawOp> scenes[2] = {scene(false), scene(true)};
    std::vector<double> wall_ms[2];
    for (int f = 0; f < warmup_frames + measured_frames; ++f) {
        for (int s = 0; s < 2; ++s) {
            const auto t0 = Clock::now();
            build_custom_shader_pipelines(state, scenes[s], shaders);
            auto r = renderer.render_frame(state, scenes[s], false, fonts, atlas, builtin[0], 0, true, nullptr);
            if (!r.ok()) {
                std::fprintf(stderr, "Error: %s\n", r.error().to_string().c_str());
                return 1;
            }
            if (!test_draw::wait_queue_idle(state)) {
                std::fprintf(stderr, "Error: the GPU did not finish a frame\n");
                return 1;
            }
            if (f >= warmup_frames) wall_ms[s].push_back(bench::ms_since(t0));
        }
    }
    if (!state.ready_shader_pipelines.contains(shader)) {
        std::fprintf(stderr, "Error: the custom shader's pipeline was not built\n");
        return 1;
    }
    const double builtin_ms = median(wall_ms[0]), custom_ms = median(wall_ms[1]);
    std::printf("frame of %d quads into a 1280x800 render target, %d frames each, medians to GPU idle:\n",
                sprite_count, measured_frames);
    std::printf("  built-in sprites          %8.3f ms\n", builtin_ms);
    std::printf("  half custom-shader quads  %8.3f ms\n", custom_ms);
    std::printf("  ratio                     %8.3f (target <= 1.2)\n", custom_ms / builtin_ms);
    return 0;
}

// What fresh custom shaders cost the process over time: 300 updates, each freeing the 200
// shaders of the one before and making 200 new distinct ones, every source checked by the WGSL
// checks' queue and the frame drawing a quad of each. Prints the resident memory after 50
// updates and after 300 (target: the 300th within 100 MiB of the 50th), and the time an update.
// With an argument, only that part: "checks" (no frames) or "frames" (no checks).
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_frames.h"
#include "bench_stats.h"
#include "core/log.h"
#include "gpu/builtin_fonts.h"
#include "gpu/custom_shaders.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "gpu/render_encode.h"
#include "gpu/texture_cache.h"
#include "gpu/wgsl_check.h"
#include "support/test_support.h"

using namespace quorvane;
using namespace quorvane::gpu;

namespace {

constexpr int early_updates = 50;
constexpr int measured_updates = 300;
constexpr uint32_t shaders_per_update = 200;
constexpr uint32_t texture = 0x101;

// The built-in textured mode in a guest's words, with a constant of its own so that every
// shader is a new module to Dawn.
std::string fresh_source(uint64_t n) {
    return fmt::format(R"(
struct Uniforms {{ screen_size: vec2<f32>, gamma_correct: f32, time: f32 }};
@group(0) @binding(0) var<uniform> u: Uniforms;
@group(1) @binding(0) var tex: texture_2d<f32>;
struct Out {{ @builtin(position) pos: vec4<f32>, @location(0) uv: vec2<f32>, @location(1) color: vec4<f32> }};
const K: f32 = {}.0;
@vertex fn vs_main(@location(0) v: vec2<f32>, @location(1) p: vec2<f32>, @location(2) s: vec2<f32>,
                   @location(3) c: vec4<f32>, @location(4) uv_pos: vec2<f32>, @location(5) uv_size: vec2<f32>) -> Out {{
    var o: Out;
    let px = p + v * s;
    o.pos = vec4<f32>(px.x / u.screen_size.x * 2.0 - 1.0, 1.0 - px.y / u.screen_size.y * 2.0, 0.0, 1.0);
    o.uv = uv_pos + v * uv_size;
    o.color = c * (K / (K + 1.0));
    return o;
}}
@fragment fn fs_main(i: Out) -> @location(0) vec4<f32> {{
    let d = vec2<f32>(textureDimensions(tex));
    return textureLoad(tex, vec2<i32>(min(i.uv * d, d - 1.0)), 0) * i.color;
}}
)", n);
}

class ChurnTable final : public ShaderSourceTable {
public:
    std::optional<std::string_view> shader_source(uint32_t handle) const override {
        auto it = m_sources.find(handle);
        if (it == m_sources.end()) return std::nullopt;
        return it->second;
    }
    std::map<uint32_t, std::string> m_sources;
};

}  // namespace

int main(int argc, char** argv) {
    log::set_filter("error");
    const std::string only = argc > 1 ? argv[1] : "";
    const bool checked = only != "frames", drawn = only != "checks";
    auto made = bench::frame_gpu_state();
    if (!made) return 1;
    GpuState& state = *made;
    std::vector<uint8_t> pixels(32 * 32 * 4, 200);
    ensure_texture_gpu(state, texture, CpuTexture{32, 32, pixels, false});
    auto checks = WgslCheckQueue::start();
    if (!checks) {
        std::fprintf(stderr, "Error: %s\n", checks.error().to_string().c_str());
        return 1;
    }
    FontTable fonts;
    const auto builtin = load_builtin_fonts(fonts);
    GlyphAtlas atlas;
    FrameRenderer renderer;
    ChurnTable shaders;
    state.guest_pipeline_wait = std::chrono::seconds(10);

    uint64_t next = 1;
    uint64_t early = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int update = 1; update <= measured_updates; ++update) {
        shaders.m_sources.clear();
        std::vector<DrawOp> ops;
        for (uint32_t i = 0; i < shaders_per_update; ++i, ++next) {
            std::string source = fresh_source(next);
            if (checked) (void)(*checks)->check(source, ShaderUse::Quad)->wait(std::chrono::seconds(10));
            // Handles as the shader table hands them out: fresh ones each time.
            const auto handle = static_cast<uint32_t>((next % 9999 + 1) << 8 | (next / 9999 % 255 + 1));
            shaders.m_sources[handle] = std::move(source);
            ops.push_back(draw::CustomShaderQuad{.shader = handle, .texture = texture, .x = float(i % 20) * 40,
                                                 .y = float(i / 20) * 40, .w = 32, .h = 32, .r = 1, .g = 1, .b = 1,
                                                 .a = 1});
        }
        if (!drawn) ops.clear();
        build_custom_shader_pipelines(state, ops, shaders);
        if (!bench::draw_until_idle(renderer, state, ops, fonts, atlas, builtin[0])) return 1;
        if (update == early_updates) early = test::resident_bytes().value_or(0);
    }
    const double ms = bench::ms_since(start);
    const uint64_t late = test::resident_bytes().value_or(0);
    std::printf("%s%u fresh shaders an update: resident after %d updates %7.1f MiB, after %d %7.1f MiB: %+6.1f MiB "
                "(target under 100)  %.1f ms an update, %zu pipelines kept\n",
                only.empty() ? "" : (only + ": ").c_str(), shaders_per_update, early_updates, double(early) / (1 << 20), measured_updates,
                double(late) / (1 << 20), (double(late) - double(early)) / (1 << 20), ms / measured_updates,
                state.ready_shader_pipelines.size());
    return 0;
}

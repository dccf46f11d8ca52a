// Frame cost of 10,000 alpha-blended, textured 32-px quads on a 1280×800 headless target, and
// the cost of reading one frame back as PNG.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_stats.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/headless.h"
#include "gpu/readback.h"
#include "gpu/texture_cache.h"

using namespace quorvane;
using namespace quorvane::gpu;
using Clock = std::chrono::steady_clock;
using bench::median;

namespace {

constexpr int quad_count = 10000;
constexpr int warmup_frames = 5;
constexpr int measured_frames = 30;
constexpr float quad_px = 32.0f;

}  // namespace

int main() {
    auto made = test_draw::headless_state(SurfaceColorPolicy::ModernLinear);
    if (!made.ok()) {
        std::fprintf(stderr, "Error: %s\n", made.error().to_string().c_str());
        return 1;
    }
    GpuState& state = **made;

    std::vector<uint8_t> sprite(32 * 32 * 4);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            uint8_t* p = &sprite[(y * 32 + x) * 4];
            p[0] = uint8_t(x * 8);
            p[1] = uint8_t(y * 8);
            p[2] = 200;
            p[3] = uint8_t(128 + ((x ^ y) & 1) * 127);
        }
    if (!ensure_texture_gpu(state, 257, CpuTexture{32, 32, sprite, true})) return 1;
    WGPUBindGroup sprite_bg = state.textures.at(257).bind_group->get();

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> px(0.0f, 1280.0f - quad_px), py(0.0f, 800.0f - quad_px), tint(0.3f, 1.0f);
    std::vector<QuadInstance> quads;
    for (int i = 0; i < quad_count; ++i)
        quads.push_back(test_draw::quad(px(rng), py(rng), quad_px, quad_px, {tint(rng), tint(rng), tint(rng), 0.8f}, 2));
    Buffer instances = test_draw::make_buffer(state, WGPUBufferUsage_Vertex, quads.data(), quads.size() * sizeof(QuadInstance));

    test_draw::Draw draw;
    draw.pipeline = state.quad.quad_alpha.get();
    draw.uniforms = default_uniforms(1280, 800, false);
    draw.texture = sprite_bg;
    draw.clear = WGPUColor{0.1, 0.1, 0.2, 1.0};

    std::vector<double> frame_ms;
    for (int frame = 0; frame < warmup_frames + measured_frames; ++frame) {
        const auto start = Clock::now();
        WGPUTextureView view = ensure_headless_target(state);
        test_draw::submit_pass(state, view, draw, [&](WGPURenderPassEncoder pass) {
            wgpuRenderPassEncoderSetVertexBuffer(pass, 0, state.quad.quad_verts.get(), 0, WGPU_WHOLE_SIZE);
            wgpuRenderPassEncoderSetVertexBuffer(pass, 1, instances.get(), 0, WGPU_WHOLE_SIZE);
            wgpuRenderPassEncoderDraw(pass, 6, quad_count, 0, 0);
        });
        mark_headless_frame_rendered(state);
        if (!test_draw::wait_queue_idle(state)) {
            std::fprintf(stderr, "Error: the GPU did not finish frame %d\n", frame);
            return 1;
        }
        if (frame >= warmup_frames)
            frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

    const auto start = Clock::now();
    auto png = read_back_frame_png(state);
    const double readback_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    const auto raw_start = Clock::now();
    const auto raw = test_draw::read_texture(state, state.headless_target.get(), 1280, 800);
    const double raw_ms = std::chrono::duration<double, std::milli>(Clock::now() - raw_start).count();
    const auto encode_start = Clock::now();
    const auto encoded = encode_png_rgba(1280, 800, raw);
    const double encode_ms = std::chrono::duration<double, std::milli>(Clock::now() - encode_start).count();

    std::printf("gpu_quads: %d textured alpha-blended %.0f-px quads at 1280x800\n", quad_count, quad_px);
    std::printf("  frame median %.2f ms, min %.2f ms over %d frames\n", median(frame_ms),
                *std::min_element(frame_ms.begin(), frame_ms.end()), measured_frames);
    std::printf("  readback + PNG %.2f ms (%zu bytes)\n", readback_ms, png ? png->size() : size_t{0});
    std::printf("  of which copy + map %.2f ms, PNG encoding %.2f ms\n", raw_ms, encode_ms);
    return png && !encoded.empty() ? 0 : 1;
}

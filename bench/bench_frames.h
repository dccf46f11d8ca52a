#pragma once
// What the frame benchmarks share: their GPU state, the sprite-and-text scene, and one frame
// drawn through the renderer until the GPU is idle.
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "gpu/draw_op.h"
#include "gpu/frame_end.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/render_encode.h"
#include "platform/process_memory.h"

namespace quorvane::bench {

// A 1280×800 headless GPU state; null after printing why there is none.
inline std::unique_ptr<gpu::GpuState> frame_gpu_state(gpu::SurfaceColorPolicy policy = gpu::SurfaceColorPolicy::ModernLinear) {
    platform::keep_freed_heap_memory();  // as the executable does at start
    auto made = gpu::test_draw::headless_state(policy);
    if (!made.ok()) {
        std::fprintf(stderr, "Error: %s\n", made.error().to_string().c_str());
        return nullptr;
    }
    return std::move(made.value());
}

constexpr int scene_sprite_count = 10000;
constexpr int scene_glyphs_per_text = 20;
constexpr int scene_glyph_count = 2000;

// 10,000 32-px sprites of `texture` and 2,000 glyphs at random places on 1280×800, the same
// every run.
inline std::vector<gpu::DrawOp> sprites_and_text_scene(uint32_t texture) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> x(0, 1248), y(0, 768);
    std::vector<gpu::DrawOp> ops{gpu::draw::Clear{.r = 0.1f, .g = 0.1f, .b = 0.1f, .a = 1}};
    for (int i = 0; i < scene_sprite_count; ++i)
        ops.push_back(gpu::draw::Sprite{.texture = texture, .x = x(rng), .y = y(rng), .w = 32, .h = 32});
    for (int i = 0; i < scene_glyph_count / scene_glyphs_per_text; ++i) {
        gpu::draw::Text t;
        t.x = x(rng);
        t.y = y(rng);
        t.size = 14;
        t.r = t.g = t.b = t.a = 1;
        t.text = "QuickBrownFoxesJumps";  // 20 visible glyphs
        ops.push_back(std::move(t));
    }
    return ops;
}

// Renders `ops` and waits until the GPU is idle; false after printing why it could not.
inline bool draw_until_idle(gpu::FrameRenderer& renderer, gpu::GpuState& state, const std::vector<gpu::DrawOp>& ops,
                            gpu::FontTable& fonts, gpu::GlyphAtlas& atlas, uint32_t font,
                            const gpu::XrEyeViews* eyes = nullptr) {
    auto r = renderer.render_frame(state, ops, false, fonts, atlas, font, 0, true, eyes);
    if (!r.ok()) {
        std::fprintf(stderr, "Error: %s\n", r.error().to_string().c_str());
        return false;
    }
    if (!gpu::test_draw::wait_queue_idle(state)) {
        std::fprintf(stderr, "Error: the GPU did not finish a frame\n");
        return false;
    }
    // As the frame step does; after the first frames this also starts timing frames and compiling
    // the remaining quad pipelines. Waiting for those here keeps the compiles out of measured frames.
    auto settled = gpu::settle_frame_work(state);
    if (settled && gpu::warming_started(state))
        settled = gpu::ensure_pipelines(state.quad, state.device.get(), state.wait_instance.get(),
                                        gpu::all_quad_pipelines);
    if (!settled) {
        std::fprintf(stderr, "Error: %s\n", settled.error().to_string().c_str());
        return false;
    }
    return true;
}

}  // namespace quorvane::bench

// CPU cost of planning and encoding one frame of 10,000 sprites and 2,000 glyphs on a
// 1280×800 headless target, the frame's wall time until the GPU is idle, and the GPU frame time
// from the renderer's own timestamp queries where the device has them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "gpu/builtin_fonts.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "bench_frames.h"
#include "bench_stats.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/render_encode.h"
#include "gpu/texture_cache.h"

using namespace quorvane;
using namespace quorvane::gpu;
using Clock = std::chrono::steady_clock;
using bench::median;

namespace {

constexpr int warmup_frames = 5;
constexpr int measured_frames = 30;

}  // namespace

int main() {
    auto made = bench::frame_gpu_state();
    if (!made) return 1;
    GpuState& state = *made;
    std::vector<uint8_t> pixels(32 * 32 * 4, 200);
    ensure_texture_gpu(state, 0x101, CpuTexture{32, 32, pixels, false});

    FontTable fonts;
    const auto builtin = load_builtin_fonts(fonts);
    GlyphAtlas atlas;

    const std::vector<gpu::DrawOp> ops = bench::sprites_and_text_scene(0x101);

    FrameRenderer renderer;
    std::vector<double> plan_ms, encode_ms, wall_ms, gpu_ms;
    uint64_t seen_samples = 0;
    // A frame's GPU time may be read back frames later; only the measured frames' count.
    auto take_gpu_samples = [&] {
        for (const GpuFrameSample& s : gpu_samples_after(renderer.timing(), seen_samples)) {
            seen_samples = s.seq;
            if (s.frame > uint64_t{warmup_frames}) gpu_ms.push_back(s.ns / 1e6);
        }
    };
    for (int f = 0; f < warmup_frames + measured_frames; ++f) {
        const auto t0 = Clock::now();
        if (!bench::draw_until_idle(renderer, state, ops, fonts, atlas, builtin[0])) return 1;
        take_gpu_samples();
        if (f < warmup_frames) continue;
        plan_ms.push_back(renderer.last_cpu_times().plan_ms);
        encode_ms.push_back(renderer.last_cpu_times().encode_ms);
        wall_ms.push_back(bench::ms_since(t0));
    }
    renderer.collect_gpu_samples(state, std::chrono::seconds(5));
    take_gpu_samples();
    std::printf("frame of %d sprites + %zu glyphs, %d frames, medians:\n", bench::scene_sprite_count,
                renderer.last_plan().glyph_instances.size(), measured_frames);
    std::printf("  plan (CPU)           %8.3f ms\n", median(plan_ms));
    std::printf("  encode+submit (CPU)  %8.3f ms\n", median(encode_ms));
    std::printf("  frame to GPU idle    %8.3f ms\n", median(wall_ms));
    if (!gpu_ms.empty())
        std::printf("  GPU frame time       %8.3f ms (%zu samples)\n", median(gpu_ms), gpu_ms.size());
    else
        std::printf("  GPU frame time       unavailable (no timestamp samples on this device)\n");
    return 0;
}

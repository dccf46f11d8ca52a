// Frame cost of N textured, alpha-blended S-px sprites on a 1280×800 headless target through the
// whole renderer (plan, upload, encode, submit, until the queue is idle), against the minimal
// Dawn program in reference/raw_quads drawing the same quads into the same format. The two run
// interleaved in rounds, so a busy machine slows both alike, ours with its GPU timestamps off as
// the reference takes none, and once more with them on; then one frame's PNG readback.
//   bench_gpu_quads [N=10000] [S=32] [linear|legacy] [rounds=5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bench_frames.h"
#include "bench_stats.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/readback.h"
#include "gpu/render_encode.h"
#include "gpu/texture_cache.h"
#include "platform/process_memory.h"
#include "reference/raw_quads.h"

using namespace quorvane;
using namespace quorvane::gpu;
using Clock = std::chrono::steady_clock;
using bench::median;

namespace {

constexpr uint32_t target_width = 1280;
constexpr uint32_t target_height = 800;
constexpr uint32_t sprite_handle = 257;
constexpr int warmup_frames = 3;
constexpr int frames_per_round = 8;
constexpr int min_rounds = 5;

int fail(const Error& e) {
    std::fprintf(stderr, "Error: %s\n", e.to_string().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    bench::reference::RawQuadsSettings settings;
    settings.quads = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 10000;
    settings.quad_px = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 32;
    const std::string_view policy_arg = argc > 3 ? argv[3] : "linear";
    const int rounds = std::max(min_rounds, argc > 4 ? std::atoi(argv[4]) : min_rounds);
    if (settings.quad_px == 0 || settings.quad_px > 1024 || (policy_arg != "linear" && policy_arg != "legacy")) {
        std::fprintf(stderr, "usage: bench_gpu_quads [quads] [size 1..1024] [linear|legacy] [rounds>=5]\n");
        return 2;
    }
    // As the executable starts: the driver's per-frame allocations reuse the heap's pages, for
    // the reference as for ours.
    platform::keep_freed_heap_memory();
    const SurfaceColorPolicy policy =
        policy_arg == "legacy" ? SurfaceColorPolicy::LegacyEncoded : SurfaceColorPolicy::ModernLinear;
    settings.width = target_width;
    settings.height = target_height;

    const auto created_at = Clock::now();
    auto made = test_draw::headless_state(policy);
    if (!made.ok()) return fail(made.error());
    const double state_ms = bench::ms_since(created_at);
    GpuState& state = **made;
    settings.encoding = is_srgb_format(state.surface_format) ? bench::reference::TargetEncoding::Srgb
                                                             : bench::reference::TargetEncoding::Unorm;
    auto raw = bench::reference::RawQuads::create(settings);
    if (!raw.ok()) return fail(raw.error());

    // A guest texture with the default (linear) filtering, so it carries a mip chain.
    const std::vector<uint8_t> texels = bench::reference::sprite_texels(settings.quad_px);
    if (!ensure_texture_gpu(state, sprite_handle, CpuTexture{settings.quad_px, settings.quad_px, texels, false}))
        return 1;
    const float side = static_cast<float>(settings.quad_px);
    std::vector<DrawOp> ops{draw::Clear{.r = 0.1f, .g = 0.1f, .b = 0.2f, .a = 1}};
    for (const auto& q : bench::reference::place_quads(settings))
        ops.push_back(draw::Sprite{.texture = sprite_handle, .x = q.x, .y = q.y, .w = side, .h = side,
                                   .r = q.r, .g = q.g, .b = q.b, .a = q.a});

    FontTable fonts;
    GlyphAtlas atlas;
    FrameRenderer renderer;
    auto ours_frame = [&]() -> Result<double> {
        const auto start = Clock::now();
        if (!bench::draw_until_idle(renderer, state, ops, fonts, atlas, 0)) return Error::msg("a frame failed");
        return bench::ms_since(start);
    };
    // The first frame waits for the pipelines still compiling and pays the driver's first-draw work.
    double first_frame_ms = 0;
    for (int i = 0; i < warmup_frames; ++i) {
        auto first = ours_frame();
        if (!first.ok()) return fail(first.error());
        if (i == 0) first_frame_ms = *first;
        if (auto r = (*raw)->frame(); !r.ok()) return fail(r.error());
    }
    // The reference times nothing on the GPU, so the comparison is with our GPU timestamps off;
    // a third pass in each round has them on, as a run's frames do, to show what they cost.
    const bool timestamps = state.timestamps_enabled;
    std::vector<double> ours_ms, raw_ms, timed_ms;
    for (int round = 0; round < rounds; ++round) {
        state.timestamps_enabled = false;
        for (int i = 0; i < frames_per_round; ++i) {
            auto r = ours_frame();
            if (!r.ok()) return fail(r.error());
            ours_ms.push_back(*r);
        }
        for (int i = 0; i < frames_per_round; ++i) {
            auto r = (*raw)->frame();
            if (!r.ok()) return fail(r.error());
            raw_ms.push_back(*r);
        }
        state.timestamps_enabled = timestamps;
        for (int i = 0; i < frames_per_round && timestamps; ++i) {
            auto r = ours_frame();
            if (!r.ok()) return fail(r.error());
            timed_ms.push_back(*r);
        }
    }
    const double ours = median(ours_ms), ref = median(raw_ms);
    std::printf("gpu_quads: %u textured alpha-blended %u-px quads at %ux%u, %s (%s), %d rounds of %d frames\n",
                settings.quads, settings.quad_px, target_width, target_height, std::string(policy_arg).c_str(),
                std::string(texture_format_name(state.surface_format)).c_str(), rounds, frames_per_round);
    std::printf("  ours median       %8.2f ms\n", ours);
    std::printf("  raw_quads median  %8.2f ms\n", ref);
    std::printf("  ratio             %8.2f\n", ref > 0 ? ours / ref : 0.0);
    if (!timed_ms.empty()) {
        const double timed = median(timed_ms);
        std::printf("  ours, GPU-timed   %8.2f ms, ratio %.2f\n", timed, ref > 0 ? timed / ref : 0.0);
    }

    std::printf("  ours start-up     %8.2f ms to a GPU state, first frame %.2f ms\n", state_ms,
                first_frame_ms);
    const auto start = Clock::now();
    auto png = read_back_frame_png(state);
    const double readback_ms = bench::ms_since(start);
    std::printf("  readback + PNG    %8.2f ms (%zu bytes)\n", readback_ms, png ? png->size() : size_t{0});
    return png ? 0 : 1;
}

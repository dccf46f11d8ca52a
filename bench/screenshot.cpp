// Cost of one console screenshot of a 1280×800 frame: the readback into the kept staging
// buffer against one made fresh for the shot (what every shot paid before the buffer was kept),
// interleaved A B A B so both see the same machine, and the PNG encoding alone.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_stats.h"
#include "gpu/builtin_fonts.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/readback.h"
#include "gpu/render_encode.h"

using namespace quorvane;
using namespace quorvane::gpu;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::ms_since;

namespace {

// Each round takes two shots, one of each kind, so 30 are timed.
constexpr int rounds = 15;
constexpr int rect_count = 200;

}  // namespace

int main() {
    auto made = test_draw::headless_state(SurfaceColorPolicy::ModernLinear);
    if (!made.ok()) {
        std::fprintf(stderr, "Error: %s\n", made.error().to_string().c_str());
        return 1;
    }
    GpuState& state = **made;
    FontTable fonts;
    const auto builtin = load_builtin_fonts(fonts);
    GlyphAtlas atlas;
    FrameRenderer renderer;

    // A card-table-like frame: a plain background, rects and a little text.
    std::mt19937 rng(11);
    // The fixed seed gives the same frame on every run. Cards reach at most x = 1260, inside the
    // frame, but y = 824, so the lowest are cut off by the bottom edge.
    std::uniform_real_distribution<float> x(0, 1200), y(0, 740), c(0.2f, 1.0f);
    std::vector<DrawOp> ops{draw::Clear{.r = 0.05f, .g = 0.3f, .b = 0.15f, .a = 1}};
    for (int i = 0; i < rect_count; ++i)
        ops.push_back(draw::Rect{.x = x(rng), .y = y(rng), .w = 60, .h = 84, .r = c(rng), .g = c(rng), .b = c(rng), .a = 1});
    draw::Text title;
    title.x = 40;
    title.y = 40;
    title.size = 24;
    title.r = title.g = title.b = title.a = 1;
    title.text = "Screenshot benchmark";
    ops.push_back(std::move(title));

    // Returns the milliseconds for readback and encoding together, or -1 on failure. The frame is
    // drawn and the queue idle before the clock starts, so rendering is not counted.
    auto shot = [&](bool fresh_buffer, double* encode_ms) -> double {
        auto r = renderer.render_frame(state, ops, false, fonts, atlas, builtin[0], 0, true, nullptr);
        if (!r.ok() || !test_draw::wait_queue_idle(state)) return -1;
        // Dropping the kept buffer makes the readback allocate another, and that allocation falls
        // inside the timed part.
        if (fresh_buffer) state.readback_staging.buffer.reset();
        const auto start = Clock::now();
        auto png = read_back_frame_png(state);
        const double total = ms_since(start);
        if (!png) return -1;
        // The timed readback already includes one encoding. This encodes the same frame again on
        // its own, after `total` is taken, so that the encoding's share can be subtracted later.
        if (encode_ms) {
            const auto& cfg = state.surface_config;
            const auto pixels = test_draw::read_texture(state, state.headless_target.get(), cfg.width, cfg.height);
            const auto encode_start = Clock::now();
            const auto encoded = encode_png_rgba(cfg.width, cfg.height, pixels);
            *encode_ms = ms_since(encode_start);
            if (encoded.empty()) return -1;
        }
        return total;
    };

    // Warm-up: pipelines, the atlas and the first buffer.
    for (int i = 0; i < 3; ++i)
        if (shot(false, nullptr) < 0) return 1;

    std::vector<double> fresh_ms, kept_ms, encode_ms;
    // Taken after the warm-up, so buffers made there are not counted.
    const uint64_t allocations_before = state.readback_staging.allocations;
    for (int round = 0; round < rounds; ++round) {
        // The fresh shot goes first and leaves behind the buffer that the kept shot reuses.
        const double fresh = shot(true, nullptr);
        const uint64_t before_kept = state.readback_staging.allocations;
        double encode = 0;
        const double kept = shot(false, &encode);
        if (fresh < 0 || kept < 0) {
            std::fprintf(stderr, "Error: a screenshot failed\n");
            return 1;
        }
        // A kept shot that allocated would be timing the fresh case, so the run stops instead of
        // printing a misleading median.
        if (state.readback_staging.allocations != before_kept) {
            std::fprintf(stderr, "Error: a kept-buffer screenshot allocated a buffer\n");
            return 1;
        }
        fresh_ms.push_back(fresh);
        kept_ms.push_back(kept);
        encode_ms.push_back(encode);
    }
    const double fresh = median(fresh_ms), kept = median(kept_ms), encode = median(encode_ms);
    std::printf("screenshot of a 1280x800 frame, %d interleaved rounds, medians:\n", rounds);
    std::printf("  fresh staging buffer each shot   %8.2f ms\n", fresh);
    // The ratio is kept over fresh, so below 1 means keeping the buffer is faster: 6 ms against 8
    // ms prints 0.75x.
    std::printf("  kept staging buffer              %8.2f ms (%.2fx)\n", kept, kept / fresh);
    std::printf("    of which PNG encoding          %8.2f ms\n", encode);
    // Differences of medians, not medians of differences. The encoding time is measured on the
    // kept shots only and subtracted from both: with 8 ms fresh, 6 ms kept and 5 ms encoding, this
    // prints 3 and 1.
    std::printf("    readback without encoding      %8.2f ms fresh, %.2f ms kept\n", fresh - encode, kept - encode);
    std::printf("  staging buffers allocated: %llu over %d shots (%d of them forced fresh)\n",
                static_cast<unsigned long long>(state.readback_staging.allocations - allocations_before), 2 * rounds,
                rounds);
    return 0;
}

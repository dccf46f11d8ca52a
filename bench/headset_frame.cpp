// What a headset costs a frame: render_frame's scene of 10,000 sprites and 2,000 glyphs drawn
// flat on a 1280×800 headless target, then under 2 and 8 hand-built eyes in a grid on the
// target. The flat picture is drawn once into the virtual screen whatever the eye count, and
// each eye adds one textured rectangle, so 8 eyes should cost little more than 2.
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "bench_stats.h"
#include "gpu/builtin_fonts.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/headset.h"
#include "gpu/render_encode.h"
#include "gpu/texture_cache.h"

using namespace quorvane;
using namespace quorvane::gpu;
using Clock = std::chrono::steady_clock;
using bench::median;

namespace {

constexpr int sprite_count = 10000;
constexpr int glyph_count = 2000;
constexpr int glyphs_per_text = 20;
constexpr int warmup_frames = 5;
constexpr int measured_frames = 30;
constexpr uint32_t target_width = 1280, target_height = 800;

// Eyes in a grid of `columns` × `rows` rectangles of the screen's own aspect, each seeing the
// 1280 × 800 virtual screen fill its rectangle. Both grids cover half the target, so the eye
// stage samples as many pixels, at the same (isotropic) footprint shape, whatever the count.
XrEyeViews eyes_in_a_grid(uint32_t columns, uint32_t rows) {
    constexpr Mat4 identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const uint32_t w = target_width / columns, h = target_height / 2 / rows;
    XrEyeViews v;
    for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < columns; ++c)
            v.eyes.push_back(EyeView{identity, identity, c * w, r * h, w, h});
    v.screen_origin = {-1, 1, 0};
    v.screen_first_axis = {2.0f / 1280, 0, 0};
    v.screen_second_axis = {0, -2.0f / 800, 0};
    v.screen_width = 1280;
    v.screen_height = 800;
    return v;
}

}  // namespace

int main() {
    auto made = test_draw::headless_state(SurfaceColorPolicy::ModernLinear);
    if (!made.ok()) {
        std::fprintf(stderr, "Error: %s\n", made.error().to_string().c_str());
        return 1;
    }
    GpuState& state = *made.value();
    std::vector<uint8_t> pixels(32 * 32 * 4, 200);
    ensure_texture_gpu(state, 0x101, CpuTexture{32, 32, pixels, false});
    FontTable fonts;
    const auto builtin = load_builtin_fonts(fonts);
    GlyphAtlas atlas;

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> x(0, 1248), y(0, 768);
    std::vector<gpu::DrawOp> ops{gpu::draw::Clear{.r = 0.1f, .g = 0.1f, .b = 0.1f, .a = 1}};
    for (int i = 0; i < sprite_count; ++i)
        ops.push_back(gpu::draw::Sprite{.texture = 0x101, .x = x(rng), .y = y(rng), .w = 32, .h = 32});
    for (int i = 0; i < glyph_count / glyphs_per_text; ++i) {
        gpu::draw::Text t;
        t.x = x(rng);
        t.y = y(rng);
        t.size = 14;
        t.r = t.g = t.b = t.a = 1;
        t.text = "QuickBrownFoxesJumps";
        ops.push_back(std::move(t));
    }

    struct Case {
        const char* name;
        std::optional<XrEyeViews> eyes;
        double median_ms = 0;
    };
    Case cases[] = {{"flat", std::nullopt}, {"2 eyes", eyes_in_a_grid(2, 1)}, {"8 eyes", eyes_in_a_grid(4, 2)}};
    FrameRenderer renderer;
    for (Case& c : cases) {
        std::vector<double> wall_ms;
        for (int f = 0; f < warmup_frames + measured_frames; ++f) {
            const auto t0 = Clock::now();
            auto r = renderer.render_frame(state, ops, false, fonts, atlas, builtin[0], 0, true, c.eyes ? &*c.eyes : nullptr);
            if (!r.ok()) {
                std::fprintf(stderr, "Error: %s\n", r.error().to_string().c_str());
                return 1;
            }
            if (!test_draw::wait_queue_idle(state)) {
                std::fprintf(stderr, "Error: the GPU did not finish a frame\n");
                return 1;
            }
            if (f >= warmup_frames) wall_ms.push_back(bench::ms_since(t0));
        }
        c.median_ms = median(wall_ms);
        std::printf("%-7s frame to GPU idle, median of %d: %8.3f ms (%zu passes)\n", c.name, measured_frames, c.median_ms,
                    renderer.last_plan().passes.size());
    }
    std::printf("8-eye / 2-eye ratio: %.3f (target at most 1.2)\n", cases[2].median_ms / cases[1].median_ms);
    return 0;
}

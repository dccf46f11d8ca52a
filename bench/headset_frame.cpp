// What a headset costs a frame: render_frame's scene of 10,000 sprites and 2,000 glyphs drawn
// flat on a 1280×800 headless target, then under 2 and 8 hand-built eyes in a grid on the
// target. The flat picture is drawn once into the virtual screen whatever the eye count, and
// each eye adds one textured rectangle, so 8 eyes should cost little more than 2.
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "bench_frames.h"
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
    auto made = bench::frame_gpu_state();
    if (!made) return 1;
    GpuState& state = *made;
    std::vector<uint8_t> pixels(32 * 32 * 4, 200);
    ensure_texture_gpu(state, 0x101, CpuTexture{32, 32, pixels, false});
    FontTable fonts;
    const auto builtin = load_builtin_fonts(fonts);
    GlyphAtlas atlas;

    const std::vector<gpu::DrawOp> ops = bench::sprites_and_text_scene(0x101);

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
            if (!bench::draw_until_idle(renderer, state, ops, fonts, atlas, builtin[0], c.eyes ? &*c.eyes : nullptr)) return 1;
            if (f >= warmup_frames) wall_ms.push_back(bench::ms_since(t0));
        }
        c.median_ms = median(wall_ms);
        std::printf("%-7s frame to GPU idle, median of %d: %8.3f ms (%zu passes)\n", c.name, measured_frames, c.median_ms,
                    renderer.last_plan().passes.size());
    }
    std::printf("8-eye / 2-eye ratio: %.3f (target at most 1.2)\n", cases[2].median_ms / cases[1].median_ms);
    return 0;
}

#pragma once
// The walk over a frame's draw records, the first half of planning: segments, batches, glyph
// runs and instances, with the transform, render-target, scissor and room-plane stacks.
#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "gpu/draw_op.h"
#include "gpu/render_plan.h"

namespace quorvane::gpu {

// Fills `plan`'s segments and instance lists from `ops`. `plan.logical_size`, `gamma_correct`
// and `headset` (the checked eyes) are set before. A part of the frame that passes the instance
// limit, the fill budget or the segment limit loses the records after the one that crossed it, up
// to the next part; they are counted in `dropped_records`, `fill_skipped_records` and
// `segment_skipped_records`.
// The pass segments a frame may have: a quarter of its uniform slots, `eyes` per segment.
uint64_t frame_segment_limit(const PlanSettings&, uint32_t eyes);
void walk_draw_list(std::span<const DrawOp> ops, const PlanSettings&, const TextResources&, FramePlan& plan);

// The part of a pass target that records can cover, in the units their coordinates use, and
// the target pixels one square unit stands for over every pass that draws it.
struct FillArea {
    float width = 0, height = 0;  // 0: never drawn
    double pixels_per_unit = 0;
};
// That part under a scissor: the box a record's fill is clipped to, its corners as (x, y).
struct FillClip {
    float low[2] = {0, 0};
    float high[2] = {0, 0};
    float pixels_per_unit = 0;
};
FillClip fill_clip(const FillArea&, const ScissorState&);

double rotated_quad_fill_pixels(const QuadInstance&, const FillClip&);
// What the GPU shades for a quad: its box clipped, in target pixels (a rotated quad's bounding
// box, but never more than its own area); 0 for a box that is not a number. Once per quad of
// every frame, so kept to a few comparisons.
inline double quad_fill_pixels(const QuadInstance& q, const FillClip& clip) {
    if (std::fabs(q.rotation) > 0.0001f) return rotated_quad_fill_pixels(q, clip);
    // Both axes in one loop, which the compiler does as one vector operation. std::max(0, d) is
    // 0 for a NaN d: the comparisons are false. In floats: a clipped quad is at most a target's
    // pixels, far inside their range.
    float side[2];
    for (int i = 0; i < 2; ++i)
        side[i] = std::max(0.0f, std::min(q.quad_pos[i] + q.quad_size[i], clip.high[i]) - std::max(q.quad_pos[i], clip.low[i]));
    return side[0] * side[1] * clip.pixels_per_unit;
}

// A quad of plain colour, every other field zero.
QuadInstance solid_instance(float x, float y, float w, float h, std::array<float, 4> color);

// The fragment mode of a textured RGB quad (screenshots).
constexpr float rgb_texture_mode = 2.0f;

}  // namespace quorvane::gpu

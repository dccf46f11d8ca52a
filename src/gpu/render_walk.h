#pragma once
// The walk over a frame's draw records, the first half of planning: segments, batches, glyph
// runs and instances, with the transform, render-target, scissor and room-plane stacks.
#include <array>
#include <span>

#include "gpu/draw_op.h"
#include "gpu/render_plan.h"

namespace quorvane::gpu {

// Fills `plan`'s segments and instance lists from `ops`. `plan.logical_size`, `gamma_correct`
// and `headset` (the checked eyes) are set before; records past the instance limit are counted
// in `dropped_records`.
void walk_draw_list(std::span<const DrawOp> ops, const PlanSettings&, const TextResources&, FramePlan& plan);

// A quad of plain colour, every other field zero.
QuadInstance solid_instance(float x, float y, float w, float h, std::array<float, 4> color);

// The fragment mode of a textured RGB quad (screenshots).
constexpr float rgb_texture_mode = 2.0f;

}  // namespace quorvane::gpu

#pragma once
#include <array>
#include <vector>

#include "gpu/draw_op.h"
#include "shell/xr_state.h"

// What the user aims with while a session runs: each active controller's body, a glowing tip
// while its trigger is held, its beam (fading towards a room surface it meets, with a reticle
// there), and the circle cursor on the flat screen. All ordinary draw records: 3D pieces are
// strips inside push/pop room-plane pairs, the cursor is in the screen's own pixels.
namespace quorvane::shell {

using Rgba4 = std::array<float, 4>;

// A strip from p0 to p1, `width` metres across, turned to face the eye; its unit is one
// millimetre. Its first axis runs across the segment, the second along it from p0 to p1.
PlaneRect segment_plane(Vec3 p0, Vec3 p1, float width, Vec3 eye);
// A push-room-plane record with that strip, a filled rectangle over it, a pop record.
void push_xr_pointer_visual(Vec3 p0, Vec3 p1, float width, Vec3 eye, const Rgba4& color,
                            std::vector<gpu::DrawOp>& out);

struct PointerScene {
    const XrSnapshot* snapshot = nullptr;
    const std::vector<gpu::DrawOp>* frame = nullptr;  // the list the visuals go over
    bool flat_content = true;  // the frame draws outside every room plane
    bool grabbing = false;     // a placement is being dragged
};
// The records, in drawing order; none without session geometry or while no session is active.
std::vector<gpu::DrawOp> xr_pointer_pass(const PointerScene&);

// The cursor's radius, and the pressed one: 9 × 0.7 in f32.
constexpr float xr_cursor_radius = 9.0f;
constexpr float xr_cursor_pressed_radius = 9.0f * 0.7f;

}  // namespace quorvane::shell

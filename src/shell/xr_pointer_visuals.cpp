/*
 * Builds the draw operations that show the controllers in a headset: bodies, lit tips, beams, the
 * reticle on room planes and the cursor on the flat screen. xr_pointer_visuals gathers the scene
 * and xr_pointer_pass turns it into operations, testing each active hand's ray against the screen
 * and against the room planes found in the frame's own operations. Solid shapes are thin strips
 * turned towards the eye by segment_plane, each drawn between a push and a pop of its plane. The
 * cursor comes last and lies outside any such plane.
 */
#include "shell/xr_pointer_visuals.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "shell/app.h"
#include "shell/shell_seams.h"

namespace quorvane::shell {
namespace {

using gpu::DrawOp;
namespace draw = gpu::draw;

// One plane unit is a millimetre, which is why segment_plane multiplies metres by 1000 for its
// extents.
constexpr float strip_unit_m = 0.001f;
// The controller body runs from 3 cm behind the grip point to 9 cm ahead of it; the tip glows
// over its last 2 cm.
constexpr float body_back_m = 0.03f, body_front_m = 0.09f, tip_start_m = 0.07f;
// The tip is wider than the body, so it shows around the body's front end instead of being hidden
// in it.
constexpr float body_width_m = 0.028f, tip_width_m = 0.0336f, beam_width_m = 0.004f;
constexpr float miss_beam_m = 3.0f;
constexpr float pointer_alpha = 0.85f, other_alpha = 0.45f, miss_alpha = 0.18f;
constexpr int beam_segments = 8;
constexpr float reticle_half_m = 0.008f, reticle_width_m = 0.016f, reticle_lift_m = 0.002f;

constexpr Rgba4 body_color{0.85f, 0.87f, 0.92f, 0.95f};
constexpr Rgba4 grabbing_body_color{1.0f, 0.72f, 0.25f, 0.95f};
constexpr Rgba4 tip_color{0.45f, 0.85f, 1.0f, 1.0f};
constexpr Rgba4 shade{0.0f, 0.0f, 0.0f, 0.55f};
constexpr Rgba4 light{1.0f, 1.0f, 1.0f, 0.95f};

draw::PushRoomPlane push_of(const PlaneRect& s) {
    return {.origin_x = s.corner.x, .origin_y = s.corner.y, .origin_z = s.corner.z,
            .x_step_x = s.a.x, .x_step_y = s.a.y, .x_step_z = s.a.z,
            .y_step_x = s.b.x, .y_step_y = s.b.y, .y_step_z = s.b.z,
            .width = s.extent_a, .height = s.extent_b};
}

// The reverse of push_of: turns a plane from the frame back into a rectangle a ray can be tested
// against.
PlaneRect room_plane_rect(const draw::PushRoomPlane& p) {
    return {{p.origin_x, p.origin_y, p.origin_z}, {p.x_step_x, p.x_step_y, p.x_step_z},
            {p.y_step_x, p.y_step_y, p.y_step_z}, p.width, p.height};
}

draw::Rect filled_rect(float w, float h, const Rgba4& c) {
    return {.filled = true, .x = 0, .y = 0, .w = w, .h = h, .r = c[0], .g = c[1], .b = c[2], .a = c[3]};
}

draw::Circle circle(float cx, float cy, float radius, bool filled, float thickness, const Rgba4& c) {
    return {.filled = filled, .cx = cx, .cy = cy, .radius = radius, .r = c[0], .g = c[1], .b = c[2], .a = c[3],
            .stroke_thickness = thickness};
}

Rgba4 white(float alpha) { return {1.0f, 1.0f, 1.0f, alpha}; }

// The nearest room plane the ray meets, by distance; NaN distances never win.
std::optional<float> nearest_room_hit(const std::vector<PlaneRect>& planes, Vec3 p, Vec3 d) {
    std::optional<float> best;
    for (const PlaneRect& plane : planes) {
        const auto hit = ray_hit_plane(plane, p, d);
        if (!hit) continue;
        // The hit is turned back into a point in space so that planes with different step lengths
        // compare in metres.
        const float distance = length(plane.corner + plane.a * hit->u + plane.b * hit->v - p);
        if (std::isnan(distance)) continue;
        if (!best || distance < *best) best = distance;
    }
    return best;
}

void room_ray(Vec3 p, Vec3 d, Vec3 tip, float distance, float alpha, bool pointer, Vec3 eye, std::vector<DrawOp>& out) {
    // The first 15% of the way from tip to hit is solid and eight fading strips share the rest.
    // For a hit at 1.09 m the solid part ends at 0.24 m. The distance must exceed body_front_m, or
    // the beam would run backwards; the caller checks this.
    const float s0 = (distance - body_front_m) * 0.15f + body_front_m;
    push_xr_pointer_visual(tip, p + d * s0, beam_width_m, eye, white(0.7f * alpha), out);
    const float step = (distance - s0) / beam_segments;
    for (int k = 0; k < beam_segments; ++k) {
        const Vec3 a = p + d * (s0 + static_cast<float>(k) * step);
        const Vec3 b = p + d * (s0 + static_cast<float>(k + 1) * step);
        const PlaneRect strip = segment_plane(a, b, beam_width_m, eye);
        // Runs from 8/9 down to 1/9 of the solid part's alpha, and is squared when drawn so the
        // beam thins out quickly. At alpha 0.85 the solid part has 0.595, the first strip about
        // 0.28 and the last about 0.004.
        const float fade = (1.0f - static_cast<float>(k + 1) / 9.0f) * 0.7f * alpha;
        out.push_back(push_of(strip));
        // The 4 is beam_width_m in plane units, so the two must change together.
        out.push_back(filled_rect(4.0f, strip.extent_b, white(fade * fade)));
        out.push_back(draw::PopRoomPlane{});
    }
    if (!pointer) return;
    // Pulled 2 mm back towards the hand so the reticle does not lie in the plane it marks.
    const Vec3 c = p + d * (distance - reticle_lift_m);
    const PlaneRect square = segment_plane(c - Vec3{0, reticle_half_m, 0}, c + Vec3{0, reticle_half_m, 0},
                                           reticle_width_m, eye);
    // The square is 16 units wide, so the dark disc has radius 8 and the light one of radius 6
    // leaves a 2 unit rim.
    const float r = square.extent_a / 2.0f;
    out.push_back(push_of(square));
    out.push_back(circle(r, r, r, true, 0.0f, shade));
    out.push_back(circle(r, r, 6.0f, true, 0.0f, light));
    out.push_back(draw::PopRoomPlane{});
}

}  // namespace

PlaneRect segment_plane(Vec3 p0, Vec3 p1, float width, Vec3 eye) {
    // The floor on the length keeps the division below defined when both points coincide.
    const float len = std::max(length(p1 - p0), 1e-4f);
    const Vec3 d = (p1 - p0) * (1.0f / len);
    // At right angles to both the segment and the line to the eye, which turns the strip's broad
    // side to the viewer. When the eye is in line with the segment this is nearly zero, so the
    // world's up axis is used, and for a vertical segment the x axis.
    Vec3 side = cross(eye - p0, d);
    if (dot(side, side) < 1e-8f) side = cross(Vec3{0, 1, 0}, d);
    if (dot(side, side) < 1e-8f) side = Vec3{1, 0, 0};
    if (const float n = length(side); n >= 1e-12f) side = side * (1.0f / n);
    PlaneRect strip;
    // Moved back by half the width so the segment runs down the middle of the strip.
    strip.corner = p0 - side * (width / 2.0f);
    strip.a = side * strip_unit_m;
    strip.b = d * strip_unit_m;
    strip.extent_a = std::max(width * 1000.0f, 1.0f);
    strip.extent_b = std::max(len * 1000.0f, 1.0f);
    return strip;
}

void push_xr_pointer_visual(Vec3 p0, Vec3 p1, float width, Vec3 eye, const Rgba4& color, std::vector<DrawOp>& out) {
    const PlaneRect strip = segment_plane(p0, p1, width, eye);
    out.push_back(push_of(strip));
    out.push_back(filled_rect(strip.extent_a, strip.extent_b, color));
    out.push_back(draw::PopRoomPlane{});
}

std::vector<DrawOp> xr_pointer_pass(const PointerScene& scene) {
    std::vector<DrawOp> out;
    const XrSnapshot& snap = *scene.snapshot;
    // Also guards the session access below, where the screen's plane is read.
    if (!snap.session || !snap.active) return out;
    const Vec3 eye = snap.head.position;
    // Hand 1 is the pointer whenever it is active, otherwise hand 0. Only the pointer gets the
    // stronger beam and the reticle.
    const size_t pointer = snap.hands[1].active ? 1 : 0;
    std::vector<PlaneRect> rooms;
    if (scene.frame)
        for (const DrawOp& op : *scene.frame)
            if (const auto* plane = op.get_if<draw::PushRoomPlane>()) rooms.push_back(room_plane_rect(*plane));
    const PlaneRect screen = plane_of(snap.session->screen);

    for (size_t i = 0; i < 2; ++i) {
        const XrController& hand = snap.hands[i];
        if (!hand.active) continue;
        const Vec3 p = hand.position;
        const Vec3 d = forward_direction(hand.orientation);
        // The grab state is shared by both hands, so the hand's own grip decides which body
        // changes colour.
        const bool orange = hand.holds_grip() && scene.grabbing;
        push_xr_pointer_visual(p - d * body_back_m, p + d * body_front_m, body_width_m, eye,
                               orange ? grabbing_body_color : body_color, out);
        const Vec3 tip = p + d * body_front_m;
        if (hand.holds_trigger()) push_xr_pointer_visual(p + d * tip_start_m, tip, tip_width_m, eye, tip_color, out);

        const auto screen_hit = ray_hit_plane(screen, p, d);
        const Vec3 end = screen_hit ? screen.corner + screen.a * screen_hit->u + screen.b * screen_hit->v
                                    : p + d * miss_beam_m;
        const float screen_distance = length(end - p);
        float alpha = i == pointer ? pointer_alpha : other_alpha;
        const std::optional<float> room = nearest_room_hit(rooms, p, d);
        // On equal distances the screen wins. With no room hit the fallback of 0 does no harm, as
        // the test below needs a room hit anyway.
        const bool screen_first = screen_hit && scene.flat_content && screen_distance <= room.value_or(0.0f);
        // A room plane within 9 cm of the grip lies behind the front of the body, so that hand
        // gets a plain beam instead.
        if (room && *room > body_front_m && !screen_first) {
            room_ray(p, d, tip, *room, alpha, i == pointer, eye, out);
            continue;
        }
        // Dimmed from 0.85 or 0.45 to 0.18 when the ray points at nothing usable, which includes
        // the screen while the content is not flat.
        if (!(screen_hit && scene.flat_content)) alpha = miss_alpha;
        push_xr_pointer_visual(tip, end, beam_width_m, eye, white(alpha), out);
    }

    if (!scene.flat_content) return out;
    const auto hit = xr_controller_screen_hit(snap);
    if (!hit) return out;
    const float r = hit->pressed ? xr_cursor_pressed_radius : xr_cursor_radius;
    // The dark ring goes first and slightly larger, to keep the light ring and centre dot visible
    // on bright content.
    out.push_back(circle(hit->x, hit->y, r + 2.5f, false, 4.0f, shade));
    out.push_back(circle(hit->x, hit->y, r, false, 2.5f, light));
    out.push_back(circle(hit->x, hit->y, 1.5f, true, 0.0f, light));
    return out;
}

std::vector<DrawOp> xr_pointer_visuals(App& app, const std::vector<DrawOp>& ops) {
    // One snapshot serves the whole pass, so bodies, beams and cursor agree. The scene only points
    // to it and to the operations, and is used up within this call.
    const XrSnapshot snap = xr_snapshot();
    const bool grabbing = app.xr_screen.mode != 0 || app.xr_room.mode != 0;
    return xr_pointer_pass({&snap, &ops, app.xr_flat_content, grabbing});
}

}  // namespace quorvane::shell

/*
 * Checks the draw records that xr_pointer_pass emits for the two hands, and the strip geometry
 * that segment_plane computes. Snapshots are built by hand with session() and hand(), so no
 * simulated session has to run. The pass takes a snapshot, an optional frame of room records to
 * aim at, a flag for flat content and a flag for a grab. strips() and flat_circles() then split
 * its output into room pieces and cursor circles. Expectations index into those lists, so the
 * order of the records is part of what is tested.
 */
#include "shell/xr_pointer_visuals.h"

#include <gtest/gtest.h>

#include <numbers>

#include "shell/xr_sim.h"

namespace quorvane::shell {
namespace {

using gpu::DrawOp;
namespace draw = gpu::draw;

// A quarter turn to the left: forward swings from -Z to -X, which runs parallel to the default
// screen and therefore misses it.
constexpr float half_pi = std::numbers::pi_v<float> / 2.0f;

XrSnapshot session() {
    XrSnapshot snap;
    snap.active = true;
    snap.session = XrSession{{}, ScreenQuad{}};
    snap.head.position = {0, 1.3f, 0};
    return snap;
}

// Pitch is fixed at 0, so the ray stays at the hand's height. From {0, 1, -1} with yaw 0 it meets
// the default screen at pixel (640, 640): the top edge is at 1.8 m and a pixel is 0.00125 m, so
// (1.8 - 1) / 0.00125 = 640.
XrController hand(Vec3 position, float yaw, float trigger = 0) {
    XrController c;
    c.active = 1;
    c.position = position;
    c.orientation = yaw_pitch_quat(yaw, 0);
    c.trigger = trigger;
    return c;
}

// The pieces of the pass: each room-plane strip with the record drawn in it, and the flat records.
struct Piece {
    // Held by value, because some tests pass strips() a temporary list that is gone before the
    // pieces are read.
    draw::PushRoomPlane plane;
    DrawOp body;
};
// Relies on one body record standing directly after its PushRoomPlane; further records in the same
// plane would not be seen. Writing the bound as i + 1 < size() covers a push at the very end and
// also an empty list, where size() - 1 would wrap around.
std::vector<Piece> strips(const std::vector<DrawOp>& ops) {
    std::vector<Piece> out;
    for (size_t i = 0; i + 1 < ops.size(); ++i)
        if (const auto* p = ops[i].get_if<draw::PushRoomPlane>()) out.push_back({*p, ops[i + 1]});
    return out;
}
// Tracks the nesting of room planes and keeps circles at depth 0, so a reticle's disc inside a
// plane is not mistaken for the cursor.
std::vector<draw::Circle> flat_circles(const std::vector<DrawOp>& ops) {
    std::vector<draw::Circle> out;
    int depth = 0;
    for (const DrawOp& op : ops) {
        if (op.is<draw::PushRoomPlane>()) ++depth;
        else if (op.is<draw::PopRoomPlane>()) --depth;
        else if (const auto* c = op.get_if<draw::Circle>(); c && depth == 0) out.push_back(*c);
    }
    return out;
}

TEST(XrPointerPass, NothingWithoutSessionGeometry) {
    XrSnapshot snap = session();
    snap.hands[1] = hand({0, 1, -1}, 0);
    // The hand aims at the screen, so it is the missing geometry that empties the result.
    snap.session.reset();
    EXPECT_TRUE(xr_pointer_pass({&snap, nullptr, true, false}).empty());
    snap = session();
    snap.active = false;
    EXPECT_TRUE(xr_pointer_pass({&snap, nullptr, true, false}).empty());
}

TEST(XrPointerPass, AMissIsAThreeMetreFaintBeam) {
    XrSnapshot snap = session();
    snap.hands[1] = hand({0, 1, 0}, half_pi);
    const auto ops = xr_pointer_pass({&snap, nullptr, true, false});
    const auto pieces = strips(ops);
    ASSERT_EQ(pieces.size(), 2u);  // body, beam
    const auto& body = pieces[0].body.as<draw::Rect>();
    EXPECT_EQ(body.r, 0.85f);
    EXPECT_EQ(body.a, 0.95f);
    EXPECT_FLOAT_EQ(body.h, 120.0f);  // 3 cm behind to 9 cm ahead, in millimetres
    EXPECT_FLOAT_EQ(body.w, 28.0f);
    const auto& beam = pieces[1].body.as<draw::Rect>();
    EXPECT_EQ(beam.a, 0.18f);
    EXPECT_NEAR(pieces[1].plane.height, 2910.0f, 1e-2);  // from the tip at 9 cm to 3 m
    EXPECT_FLOAT_EQ(beam.w, 4.0f);
    // The flat flag is on, but without a hit on the screen there is no place to put a cursor.
    EXPECT_TRUE(flat_circles(ops).empty());
}

TEST(XrPointerPass, TheCursorShrinksWhileTheTriggerIsPressed) {
    struct Case {
        float trigger;
        float radius;
        size_t strips;  // body, the glowing tip while the trigger is held, beam
    };
    // Half a pull (0.5) is not yet a press, 0.8 is. The pressed radius is compared exactly, so it
    // is spelled 6.2999997f; 6.3f is the next float up and would fail.
    const Case cases[] = {{0.0f, 9.0f, 2}, {0.5f, 9.0f, 2}, {0.8f, 6.2999997f, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        XrSnapshot snap = session();
        snap.hands[1] = hand({0, 1, -1}, 0, c.trigger);
        const auto ops = xr_pointer_pass({&snap, nullptr, true, false});
        const auto pieces = strips(ops);
        ASSERT_EQ(pieces.size(), c.strips);
        // Taken from the back because the glowing tip sits between body and beam, moving the beam
        // from index 1 to index 2 during a press.
        EXPECT_EQ(pieces.back().body.as<draw::Rect>().a, 0.85f) << "the pointer's beam ends on the screen";
        const auto circles = flat_circles(ops);
        ASSERT_EQ(circles.size(), 3u);
        EXPECT_FLOAT_EQ(circles[0].cx, 640.0f);
        EXPECT_FLOAT_EQ(circles[0].cy, 640.0f);
        // Circles come in drawing order: the wide outer ring, the ring at the cursor's own radius,
        // then the centre dot, which keeps its size during a press.
        EXPECT_EQ(circles[0].radius, c.radius + 2.5f);
        EXPECT_EQ(circles[0].stroke_thickness, 4.0f);
        EXPECT_FALSE(circles[0].filled);
        EXPECT_EQ(circles[1].radius, c.radius);
        EXPECT_EQ(circles[1].stroke_thickness, 2.5f);
        EXPECT_EQ(circles[2].radius, 1.5f);
        EXPECT_TRUE(circles[2].filled);
    }
    EXPECT_EQ(xr_cursor_pressed_radius, 6.2999997f);
}

TEST(XrPointerPass, TheOtherHandsBeamIsDimmer) {
    XrSnapshot snap = session();
    snap.hands[0] = hand({-0.2f, 1, -1}, 0);
    snap.hands[1] = hand({0.2f, 1, -1}, 0);
    // The left hand's body and beam come first, then the right hand's, so the beams are at 1 and
    // 3. With both hands active the right one is the pointer.
    const auto pieces = strips(xr_pointer_pass({&snap, nullptr, true, false}));
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[1].body.as<draw::Rect>().a, 0.45f);
    EXPECT_EQ(pieces[3].body.as<draw::Rect>().a, 0.85f);
    // Alone, the left hand is the pointer.
    snap.hands[1].active = 0;
    EXPECT_EQ(strips(xr_pointer_pass({&snap, nullptr, true, false}))[1].body.as<draw::Rect>().a, 0.85f);
}

TEST(XrPointerPass, ARoomSurfaceGetsAFadingBeamAndAReticle) {
    XrSnapshot snap = session();
    snap.hands[1] = hand({0, 1, 0}, half_pi);
    // A wall 1 m to the left, facing +X.
    const std::vector<DrawOp> frame = {draw::PushRoomPlane{.origin_x = -1, .origin_y = 2, .origin_z = -1,
                                                           .x_step_x = 0, .x_step_y = 0, .x_step_z = 0.01f,
                                                           .y_step_x = 0, .y_step_y = -0.01f, .y_step_z = 0,
                                                           .width = 200, .height = 200},
                                       draw::Rect{}, draw::PopRoomPlane{}};
    const auto ops = xr_pointer_pass({&snap, &frame, false, false});
    const auto pieces = strips(ops);
    ASSERT_EQ(pieces.size(), 1u + 1u + 8u + 1u);  // body, stem, eight segments, reticle
    EXPECT_FLOAT_EQ(pieces[1].body.as<draw::Rect>().a, 0.7f * 0.85f);
    // The divisor 9 keeps the last segment from vanishing. For k = 0 the fade is 8/9 * 0.595 =
    // 0.529 and the alpha 0.280; for k = 7 they are 0.066 and 0.0044.
    for (int k = 0; k < 8; ++k) {
        SCOPED_TRACE(k);
        const float fade = (1.0f - static_cast<float>(k + 1) / 9.0f) * 0.7f * 0.85f;
        EXPECT_FLOAT_EQ(pieces[2 + k].body.as<draw::Rect>().a, fade * fade);
    }
    const auto& reticle = pieces.back();
    EXPECT_FLOAT_EQ(reticle.plane.width, 16.0f);
    // The wall is at x = -1 and the hand at x = 0, so the reticle floats 2 mm off the wall on the
    // hand's side.
    EXPECT_NEAR(reticle.plane.origin_x, -0.998f, 1e-5);
    const auto& disc = reticle.body.as<draw::Circle>();
    EXPECT_FLOAT_EQ(disc.radius, 8.0f);
    EXPECT_TRUE(flat_circles(ops).empty()) << "no cursor while the game draws only in its room";
}

TEST(XrPointerPass, ARoomSurfaceInsideTheBodyGetsAPlainBeam) {
    XrSnapshot snap = session();
    // The surface is 5 cm away, short of the body's tip at 9 cm, so no length is left for a stem
    // and segments.
    snap.hands[1] = hand({0, 1, 0}, half_pi);
    const std::vector<DrawOp> frame = {draw::PushRoomPlane{.origin_x = -0.05f, .origin_y = 2, .origin_z = -1,
                                                           .x_step_z = 0.01f, .y_step_y = -0.01f,
                                                           .width = 200, .height = 200}};
    const auto pieces = strips(xr_pointer_pass({&snap, &frame, false, false}));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[1].body.as<draw::Rect>().a, 0.18f);
}

TEST(XrPointerPass, AGrabTurnsTheGrippingBodyOrange) {
    XrSnapshot snap = session();
    snap.hands[1] = hand({0, 1, -1}, 0);
    snap.hands[1].grip = 0.9f;
    // The grip is 0.9 in both calls; the last flag alone decides the colour.
    EXPECT_EQ(strips(xr_pointer_pass({&snap, nullptr, true, true}))[0].body.as<draw::Rect>().g, 0.72f);
    EXPECT_EQ(strips(xr_pointer_pass({&snap, nullptr, true, false}))[0].body.as<draw::Rect>().g, 0.87f);
}

TEST(SegmentPlane, FacesTheEyeAndFallsBackOnItsLine) {
    struct Case {
        const char* name;
        Vec3 p0, p1, eye;
        Vec3 side;  // the unit first axis
    };
    // An eye on the beam's line gives no sideways direction, and the result then matches an eye
    // straight above. For a vertical beam that substitute is parallel too, so +X is expected.
    const Case cases[] = {
        {"eye above a beam along -Z", {0, 0, 0}, {0, 0, -1}, {0, 1, 0}, {-1, 0, 0}},
        {"eye on the beam's line", {0, 0, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}},
        {"vertical beam through the eye", {0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PlaneRect strip = segment_plane(c.p0, c.p1, 0.004f, c.eye);
        // One strip unit is a millimetre, so the axis step is 0.001 m and a width of 0.004 m
        // becomes 4 units.
        EXPECT_NEAR(strip.a.x, c.side.x * 0.001f, 1e-9);
        EXPECT_NEAR(strip.a.y, c.side.y * 0.001f, 1e-9);
        EXPECT_NEAR(strip.a.z, c.side.z * 0.001f, 1e-9);
        EXPECT_FLOAT_EQ(strip.extent_a, 4.0f);
        EXPECT_FLOAT_EQ(strip.extent_b, 1000.0f);
        // The corner lies half a width to the side of p0, which centres the strip on the segment.
        EXPECT_NEAR(strip.corner.x, c.p0.x - c.side.x * 0.002f, 1e-7);
    }
    // A zero-length segment still has one unit of length.
    EXPECT_FLOAT_EQ(segment_plane({0, 0, 0}, {0, 0, 0}, 0.0001f, {0, 1, 0}).extent_b, 1.0f);
    // A width of 0.0001 m would be 0.1 units and is raised to 1.
    EXPECT_FLOAT_EQ(segment_plane({0, 0, 0}, {0, 0, 0}, 0.0001f, {0, 1, 0}).extent_a, 1.0f);
}

}  // namespace
}  // namespace quorvane::shell

/*
 * Exercises the simulated headset: a head pose and a target size go in, and a snapshot with two
 * eye views, a screen quad and the hands comes out. That state is shared by the whole process and
 * outlives a test, which is why the fixture resets it on both sides. The matrices are
 * column-major, with the translation in elements 12 to 14. The last test follows a trigger press
 * through tick_xr into the App's input and checks that xr_reset undoes it.
 */
#include "shell/xr_sim.h"

#include <numbers>

#include "host/platform_functions.h"
#include "shell/input_block.h"
#include "shell/shell_seams.h"
#include "shell/shell_test_app.h"
#include "shell/xr_placement.h"

namespace quorvane::shell {
namespace {

// Ending the session does not clear the hands' poses, so a test here must not assume that the
// hands are at their defaults.
class XrSim : public ::testing::Test {
protected:
    void SetUp() override { xr_reset_state(); }
    void TearDown() override { xr_reset_state(); }
};

TEST_F(XrSim, EyesSplitTheTargetSideBySide) {
    struct Case {
        uint32_t width, height;
        uint32_t eye_width, eye_height;
    };
    // An eye gets half the width, rounded down but at least 1: 3 / 2 gives 1, and 1 / 2 would give
    // 0 and is raised to 1. The height is not divided.
    const Case cases[] = {{2048, 1024, 1024, 1024}, {3, 1, 1, 1}, {256, 128, 128, 128}, {1, 1, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        xr_set_sim_head(SimHeadPose{0, 1.3f, 0, 0, 0}, c.width, c.height);
        const XrSnapshot snap = xr_snapshot();
        ASSERT_TRUE(snap.session);
        ASSERT_EQ(snap.session->eyes.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            const EyeView& eye = snap.session->eyes[i];
            EXPECT_EQ(eye.viewport_x, i * c.eye_width);
            EXPECT_EQ(eye.viewport_y, 0u);
            EXPECT_EQ(eye.viewport_width, c.eye_width);
            EXPECT_EQ(eye.viewport_height, c.eye_height);
            // Horizontal scale is the eye's height over its width, so a 1024 x 1024 eye gets 1.
            EXPECT_EQ(eye.projection[0], static_cast<float>(c.eye_height) / static_cast<float>(c.eye_width));
        }
    }
}

TEST_F(XrSim, TheProjectionLooksDownMinusZWithTheClipPlanes) {
    xr_set_sim_head(SimHeadPose{0, 1.3f, 0, 0, 0}, 2048, 1024);
    // These values fit a near plane at 0.05 m and a far plane at 100 m with depth from 0 to 1:
    // -100 / 99.95 = -1.0005003 and -5 / 99.95 = -0.050025. The -1 in element 11 makes w equal to
    // -z, so what lies ahead has a positive w.
    const std::array<float, 16> expected{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1.0005003f, -1, 0, 0, -0.050025f, 0};
    EXPECT_EQ(xr_snapshot().session->eyes[0].projection, expected);
}

TEST_F(XrSim, AStraightHeadSeesTheDefaultScreenFromBothEyes) {
    xr_set_sim_head(SimHeadPose{0, 1.3f, 0, 0, 0}, 2048, 1024);
    const XrSnapshot snap = xr_snapshot();
    EXPECT_TRUE(snap.active);
    EXPECT_TRUE(xr_active());
    // No placement has been stored since the reset, so the default quad is used.
    EXPECT_EQ(snap.session->screen, ScreenQuad{});
    const auto& left = snap.session->eyes[0].view;
    const auto& right = snap.session->eyes[1].view;
    // A view moves the world opposite to its eye: the left eye at x = -0.032 gives +0.032, and the
    // height of 1.3 m gives -1.3. The eyes are 6.4 cm apart.
    EXPECT_EQ((std::array<float, 3>{left[12], left[13], left[14]}), (std::array<float, 3>{0.032f, -1.3f, 0.0f}));
    EXPECT_EQ((std::array<float, 3>{right[12], right[13], right[14]}), (std::array<float, 3>{-0.032f, -1.3f, 0.0f}));
    EXPECT_EQ(snap.head.orientation, (Quat{0, 0, 0, 1}));
    EXPECT_EQ(snap.head.position, (Vec3{0, 1.3f, 0}));
    EXPECT_EQ(snap.sim_head, (SimHeadPose{0, 1.3f, 0, 0, 0}));
}

TEST_F(XrSim, AQuarterTurnLooksDownMinusX) {
    xr_set_sim_head(SimHeadPose{0, 1.6f, 0, std::numbers::pi_v<float> / 2.0f, 0}, 2048, 1024);
    const XrSnapshot snap = xr_snapshot();
    // Half the angle goes into the quaternion, so y and w are the sine and cosine of 45 degrees.
    const Quat expected{0, 0.7071068f, 0, 0.7071068f};
    for (size_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(snap.head.orientation[i], expected[i]) << i;
    const Vec3 f = forward_direction(snap.head.orientation);
    EXPECT_NEAR(f.x, -1.0f, 1e-6);
    EXPECT_NEAR(f.z, 0.0f, 1e-6);
    // The left eye sits 3.2 cm towards +Z; the view takes it back to the origin.
    const auto& view = snap.session->eyes[0].view;
    const Vec3 eye{0, 1.6f, 0.032f};
    // Elements 0, 4, 8 and 12 form the first row of the matrix; the next two lines take the second
    // and third rows.
    EXPECT_NEAR(view[0] * eye.x + view[4] * eye.y + view[8] * eye.z + view[12], 0.0f, 1e-6);
    EXPECT_NEAR(view[1] * eye.x + view[5] * eye.y + view[9] * eye.z + view[13], 0.0f, 1e-6);
    EXPECT_NEAR(view[2] * eye.x + view[6] * eye.y + view[10] * eye.z + view[14], 0.0f, 1e-6);
}

TEST_F(XrSim, TheRendererGetsBothEyesAndTheScreenOnlyDuringASession) {
    EXPECT_TRUE(eye_views_of(xr_snapshot()).eyes.empty());
    xr_set_sim_head(SimHeadPose{0, 1.3f, 0, 0, 0}, 256, 128);
    const gpu::XrEyeViews views = eye_views_of(xr_snapshot());
    ASSERT_EQ(views.eyes.size(), 2u);
    EXPECT_EQ(views.eyes[1].viewport_x, 128u);
    EXPECT_EQ(views.screen_origin, (std::array<float, 3>{-0.8f, 1.8f, -2.0f}));
    // The axes are steps in metres per pixel: 1280 * 0.00125 = 1.6 m across. The second axis is
    // negative because rows run downwards from the top-left origin.
    EXPECT_EQ(views.screen_first_axis, (std::array<float, 3>{0.00125f, 0, 0}));
    EXPECT_EQ(views.screen_second_axis, (std::array<float, 3>{0, -0.00125f, 0}));
    EXPECT_EQ(views.screen_width, 1280.0f);
    EXPECT_EQ(views.screen_height, 800.0f);
    xr_reset_state();
    EXPECT_TRUE(eye_views_of(xr_snapshot()).eyes.empty());
}

TEST_F(XrSim, AStoredScreenPlacementBuildsTheQuad) {
    set_xr_screen(ScreenPlacement{0, 1.3f, -2, 0, 2.56f});
    xr_set_sim_head(SimHeadPose{0, 1.3f, 0, 0, 0}, 2048, 1024);
    const ScreenQuad quad = xr_snapshot().session->screen;
    // The placement gives the width in metres while the pixel count stays at 1280, so a step is
    // 2.56 / 1280 = 0.002 m. The height follows as 800 * 0.002 = 1.6 m, which puts the top edge
    // 0.8 m above the centre.
    EXPECT_FLOAT_EQ(quad.right.x, 0.002f);
    EXPECT_FLOAT_EQ(quad.origin.x, -1.28f);
    EXPECT_FLOAT_EQ(quad.origin.y, 1.3f + 0.8f);
    EXPECT_EQ(quad.width, 1280.0f);
}

TEST_F(XrSim, HandsBeyondTheRightOneAreIgnored) {
    XrController hand;
    hand.active = 1;
    hand.trigger = 0.7f;
    // The reset keeps the hands' poses: a third hand changes neither of what is there.
    const auto before = xr_snapshot().hands;
    xr_set_hand(2, hand);
    EXPECT_EQ(xr_snapshot().hands[0], before[0]);
    EXPECT_EQ(xr_snapshot().hands[1], before[1]);
    // No session is running here, yet the hand is stored in full.
    xr_set_hand(1, hand);
    EXPECT_EQ(xr_snapshot().hands[1], hand);
}

TEST_F(XrSim, TheResetEndsTheSessionAndKeepsTheHandsPoses) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(test_app::make_app(dir));
    xr_set_sim_head(SimHeadPose{0, 1.3f, 0, 0, 0}, 2048, 1024);
    XrController hand;
    hand.active = 1;
    hand.position = {0, 1, -1};
    hand.trigger = 0.8f;
    xr_set_hand(1, hand);
    // Fills the room slot so that its being empty after the reset proves something; the pulse
    // below does the same for the haptics queue.
    publish_xr_room(SeatPlacement{});
    host::xr_haptic_pulse(1, 0.5f, 10);
    EXPECT_EQ(host::haptic_pulses().snapshot().size(), 1u);
    tick_xr(*app);
    // Hand 1 aims at the screen with its trigger pulled, so the tick has to turn that into a held
    // mouse button before there is anything to release.
    ASSERT_TRUE(xr_pointer_down());
    ASSERT_EQ(app->input.mouse_buttons & 1u, 1u);

    // Takes the App, unlike the fixture's xr_reset_state, because the held button lives in the
    // App's input.
    xr_reset(*app);
    EXPECT_FALSE(xr_active());
    EXPECT_FALSE(xr_pointer_down());
    EXPECT_EQ(app->input.mouse_buttons & 1u, 0u) << "the trigger's press is released with the session";
    EXPECT_FALSE(xr_room_slot());
    EXPECT_FALSE(xr_screen_slot());
    EXPECT_TRUE(host::haptic_pulses().snapshot().empty());
    const XrSnapshot snap = xr_snapshot();
    EXPECT_FALSE(snap.session);
    EXPECT_FALSE(snap.sim_head);
    EXPECT_EQ(snap.hands[1].active, 0u);
    EXPECT_EQ(snap.hands[1].position, (Vec3{0, 1, -1}));
    EXPECT_EQ(snap.head.orientation, (Quat{0, 0, 0, 1}));
    // The guests' block is all zero.
    const InputBlockSource source = input_block_source(*app, 0.0f);
    EXPECT_FALSE(source.xr);
    // With no session both arguments come from an empty source, and the block must still be
    // written as zeros.
    const auto block = encode_xr_block(source.xr, source.room);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](uint8_t b) { return b == 0; }));
    // Haptics queue only while a session runs.
    host::xr_haptic_pulse(1, 0.5f, 10);
    EXPECT_TRUE(host::haptic_pulses().snapshot().empty());
}

}  // namespace
}  // namespace quorvane::shell

/*
 * Covers the path from a controller's pose to the App's input: a ray is met with the screen plane,
 * the pointing hand is chosen, and tick_xr turns triggers, sticks and the back button into mouse,
 * key and navigation changes. The first tests call the geometry helpers directly. The XrTick tests
 * set a hand, move a pinned clock with at(), and look at the App after that one tick. Taps and
 * holds are told apart by time and by the previous tick, so the order and spacing of the at()
 * calls matter.
 */
#include "shell/xr_state.h"

#include <cmath>
#include <numbers>

#include "host/guest_world.h"
#include "host/platform_functions.h"
#include "shell/navigation.h"
#include "shell/shell_seams.h"
#include "shell/shell_test_app.h"
#include "shell/xr_placement.h"
#include "shell/xr_sim.h"

namespace quorvane::shell {
namespace {

// Positive yaw turns left, towards -X, which takes the aim off the screen.
constexpr float half_pi = std::numbers::pi_v<float> / 2.0f;

// The default screen quad: 1.6 m × 1.0 m centred at (0, 1.3, −2), facing +Z.
const PlaneRect screen = plane_of(ScreenQuad{});

TEST(RayHitPlane, MeetsTheRectangleOnlyAheadAndInside) {
    struct Case {
        const char* name;
        Vec3 p, d;
        std::optional<std::array<float, 2>> uv;
    };
    // Hits are in pixels from the top-left corner: x = 0 gives (0 + 0.8) / 0.00125 = 640. The
    // corner itself counts as inside, a distance of zero does not count as ahead, and the plane
    // can be hit from either side. The outside rows would land at u = -80 and at v = 880, past the
    // height of 800.
    const Case cases[] = {
        {"straight at the centre", {0, 1.3f, 0}, {0, 0, -1}, std::array<float, 2>{640, 400}},
        {"at the top-left corner", {-0.8f, 1.8f, -1}, {0, 0, -1}, std::array<float, 2>{0, 0}},
        {"parallel to the screen", {0, 1.3f, 0}, {1, 0, 0}, std::nullopt},
        {"parallel along its height", {0, 1.3f, -1}, {0, 1, 0}, std::nullopt},
        {"the screen behind the ray", {0, 1.3f, -3}, {0, 0, -1}, std::nullopt},
        {"starting on the plane", {0, 1.3f, -2}, {0, 0, -1}, std::nullopt},
        {"left of the screen", {-0.9f, 1.3f, 0}, {0, 0, -1}, std::nullopt},
        {"below the screen", {0, 0.7f, 0}, {0, 0, -1}, std::nullopt},
        {"from behind the screen", {0, 1.3f, -4}, {0, 0, 1}, std::array<float, 2>{640, 400}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hit = ray_hit_plane(screen, c.p, c.d);
        // Has to stop the case on a mismatch, because the lines below read c.uv whenever there is
        // a hit.
        ASSERT_EQ(hit.has_value(), c.uv.has_value());
        if (!hit) continue;
        EXPECT_NEAR(hit->u, (*c.uv)[0], 1e-3);
        EXPECT_NEAR(hit->v, (*c.uv)[1], 1e-3);
    }
}

TEST(ForwardDirection, FollowsYawAndPitch) {
    struct Case {
        float yaw, pitch;
        Vec3 forward;
    };
    const Case cases[] = {{0, 0, {0, 0, -1}}, {half_pi, 0, {-1, 0, 0}}, {-half_pi, 0, {1, 0, 0}}, {0, half_pi, {0, 1, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.yaw << " " << c.pitch);
        const Vec3 f = forward_direction(yaw_pitch_quat(c.yaw, c.pitch));
        EXPECT_NEAR(f.x, c.forward.x, 1e-6);
        EXPECT_NEAR(f.y, c.forward.y, 1e-6);
        EXPECT_NEAR(f.z, c.forward.z, 1e-6);
    }
    // Looking straight up leaves no horizontal direction: the head counts as facing −Z.
    EXPECT_EQ(horizontal_forward(yaw_pitch_quat(0.3f, half_pi)), (std::array<float, 2>{0.0f, -1.0f}));
}

XrController hand_at(Vec3 position, float yaw = 0, float trigger = 0, uint32_t buttons = 0) {
    XrController c;
    c.active = 1;
    c.position = position;
    c.orientation = yaw_pitch_quat(yaw, 0);
    c.trigger = trigger;
    c.buttons = buttons;
    return c;
}

TEST(ControllerScreenHit, TheRightHandPointsWhenActive) {
    XrSnapshot snap;
    snap.active = true;
    // The right hand is not active, so the left one points.
    snap.hands[0] = hand_at({0, 1.3f, 0}, 0, 0.9f);
    EXPECT_FALSE(xr_controller_screen_hit(snap)) << "no session geometry";
    snap.session = XrSession{{}, ScreenQuad{}};
    auto hit = xr_controller_screen_hit(snap);
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->x, 640, 1e-3);
    EXPECT_TRUE(hit->pressed);
    // The right hand aims away: it is still the pointer, so nothing is hit.
    snap.hands[1] = hand_at({0, 1.3f, 0}, std::numbers::pi_v<float>);
    EXPECT_FALSE(xr_controller_screen_hit(snap));
    // The trigger's button bit alone is no press here.
    snap.hands[1] = hand_at({0.4f, 1.3f, 0}, 0, 0.0f, 1u);
    hit = xr_controller_screen_hit(snap);
    ASSERT_TRUE(hit);
    EXPECT_NEAR(hit->x, 960, 1e-2);
    EXPECT_FALSE(hit->pressed);
}

// An App with a pinned clock and the simulated head at (0, 1.3, 0); each test starts and ends
// with no session.
class XrTick : public ::testing::Test {
protected:
    // Also called by hand from the back-tap test to get a fresh App for each case, so it must work
    // repeatedly within one test. Pinning the clock makes virtual_time_us the time the tick sees.
    void SetUp() override {
        xr_reset_state();
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir));
        ASSERT_OK(host::init_all_mods(m_app->world()));
        m_app->host().clock_pinned = true;
        m_app->host().virtual_time_us = 0;
    }
    void TearDown() override { xr_reset_state(); }

    void start() { xr_set_sim_head(SimHeadPose{0, 1.3f, 0, 0, 0}, 2048, 1024); }
    // Moves the clock and runs a single tick. Rounding, rather than truncating, keeps a time such
    // as 0.1 * 3 from slipping by a microsecond.
    void at(double seconds) {
        m_app->host().virtual_time_us = static_cast<int64_t>(std::llround(seconds * 1e6));
        tick_xr(*m_app);
    }
    void open_game(std::string_view fixture = "shell/console_game.wasm") {
        test_app::install_game(m_dir, "rocket", fixture);
        ASSERT_TRUE(nav_push(nav_stack(*m_app), "rocket"));
        ASSERT_OK(open_game_by_name(*m_app, "rocket"));
    }
    // Needs both: the menu is gone and at least one mod is loaded.
    bool in_game() const { return !m_app->menu && !m_app->world().mods.empty(); }
    // Aims sideways with the trigger released, so the back button is the one input that can act.
    XrController back(bool pressed) { return hand_at({0, 1.0f, -0.5f}, half_pi, 0, pressed ? xr_back_button_bit : 0); }

    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
};

TEST_F(XrTick, WithoutASessionNothingChanges) {
    // A marker value that a tick without a session has to leave alone. The second at(7.0) uses the
    // same time, so the session is what makes the difference.
    m_app->xr_last_time = 4.5;
    at(7.0);
    EXPECT_EQ(m_app->xr_last_time, 4.5);
    EXPECT_FALSE(m_app->xr_game);
    EXPECT_FALSE(xr_room_slot());
    start();
    at(7.0);
    EXPECT_EQ(m_app->xr_last_time, 7.0);
    EXPECT_EQ(m_app->xr_game, std::optional<std::string>("games"));
    EXPECT_TRUE(xr_room_slot());
}

TEST_F(XrTick, SticksTapOnceEachWayAndTheTriggerTapsEnterOffTheScreen) {
    start();
    struct Step {
        float stick_x, stick_y, trigger;
        std::vector<XrKey> pressed;
    };
    // Each row is one tick. A stick counts as pushed somewhere above 0.5 and by 0.7; holding it
    // does not repeat the tap, while swinging straight from right to left taps again without
    // stopping at the centre. Returning to 0.5 rearms it.
    const Step steps[] = {
        {1.0f, 0, 0, {XrKey::Right}},
        {1.0f, 0, 0, {}},
        {-1.0f, 0, 0, {XrKey::Left}},
        {0.5f, 0, 0, {}},
        {0.7f, 0, 0, {XrKey::Right}},
        {0, 0.9f, 0, {XrKey::Up}},
        {0, -0.9f, 0.9f, {XrKey::Enter, XrKey::Down}},
        {0, 0, 0.9f, {}},
        {0, 0, 0, {}},
    };
    int frame = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(frame);
        // Aiming sideways, off the screen.
        XrController c = hand_at({0, 1.0f, 0}, half_pi, s.trigger);
        c.thumbstick = {s.stick_x, s.stick_y};
        xr_set_hand(0, c);
        at(0.1 * ++frame);
        // The list is compared in order, so Enter has to come before the stick's key when both are
        // tapped in one tick.
        EXPECT_EQ(m_app->xr_keys_held, s.pressed);
        for (XrKey key : {XrKey::Enter, XrKey::Left, XrKey::Right, XrKey::Up, XrKey::Down}) {
            // Checking the absent keys as well shows that a tap lasts one tick: Right is up again
            // in the second row although the stick is still pushed.
            const bool expected = std::find(s.pressed.begin(), s.pressed.end(), key) != s.pressed.end();
            EXPECT_EQ(m_app->input.held_keys.is_held(xr_key_code(key)), expected) << xr_key_name(key);
        }
    }
}

TEST_F(XrTick, TheTriggerOnTheScreenHoldsThePrimaryButton) {
    start();
    // At 1 m height the ray lands on row (1.8 - 1) / 0.00125 = 640.
    xr_set_hand(1, hand_at({0, 1.0f, -1.0f}, 0, 0.8f));
    at(0.1);
    EXPECT_TRUE(m_app->xr_keys_held.empty()) << "a press on the screen is no Enter";
    EXPECT_FLOAT_EQ(m_app->input.pointer_x, 640.0f);
    EXPECT_FLOAT_EQ(m_app->input.pointer_y, 640.0f);
    EXPECT_EQ(m_app->input.mouse_buttons & 1u, 1u);
    EXPECT_TRUE(xr_pointer_down());
    // Pointing away releases it.
    xr_set_hand(1, hand_at({0, 1.0f, -1.0f}, half_pi, 0.8f));
    at(0.2);
    EXPECT_EQ(m_app->input.mouse_buttons & 1u, 0u);
    EXPECT_FALSE(xr_pointer_down());
}

TEST_F(XrTick, HoldingBackForTwoAndAHalfSecondsRecentresOnce) {
    open_game();
    start();
    // The queue is shared, so it is emptied to count just the pulses of the recentre.
    host::haptic_pulses().clear();
    test::LogCapture logs;
    // Steps of 0.25 are exact in binary, so the loop really reaches 2.5 and makes 11 ticks, the
    // last one at the threshold.
    for (double t = 0.0; t <= 2.5; t += 0.25) {
        xr_set_hand(1, back(true));
        at(t);
    }
    xr_set_hand(1, back(false));
    at(2.75);
    // The screen ends up 0.3 m below the head's 1.3 m and 2.5 m ahead. 0.99999994 is the float
    // just below 1, and the text has to match to the digit.
    EXPECT_EQ(logs.count("[xr] recentred: screen 0 0.99999994 -2.5 0 2.2; seat [0.0, 0.0, 0.0] table 0.74"), 1u);
    const auto pulses = host::haptic_pulses().snapshot();
    // Both hands get a pulse, though the right one alone held the button.
    ASSERT_EQ(pulses.size(), 2u);
    EXPECT_EQ(pulses[0].hand, 0u);
    EXPECT_EQ(pulses[1].hand, 1u);
    EXPECT_FLOAT_EQ(pulses[1].intensity, 0.6f);
    EXPECT_EQ(pulses[1].millis, 80);
    EXPECT_TRUE(in_game()) << "the release after a recentre does nothing";
}

TEST_F(XrTick, BackTapsLeaveTheGameUnlessItKeepsEscape) {
    struct Case {
        const char* name;
        bool flat_content;
        std::string_view fixture;
        uint8_t keeps;  // the fixture's answer to mod_keeps_escape
        std::vector<double> taps;
        bool left;
    };
    // An empty taps list stands for the single long press. With flat content one tap leaves;
    // without it a second tap has to follow soon, and a start 1.6 s after the first is too late. A
    // game that keeps Escape stays open.
    const Case cases[] = {
        {"one tap in a flat game", true, "shell/console_game.wasm", 0, {0.0}, true},
        {"a long tap does nothing", true, "shell/console_game.wasm", 0, {}, false},
        {"one tap in a room-only game", false, "shell/console_game.wasm", 0, {0.0}, false},
        {"two taps within a second in a room-only game", false, "shell/console_game.wasm", 0, {0.0, 0.5}, true},
        {"two taps too far apart", false, "shell/console_game.wasm", 0, {0.0, 1.6}, false},
        {"the game keeps Escape", true, "shell/events_mod_keeps.wasm", 1, {0.0}, false},
        {"the game gives Escape up", true, "shell/events_mod_keeps.wasm", 0, {0.0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first case sets up twice, since gtest has already done it once. m_dir is shared, so
        // the game is installed under the same name again for each case.
        SetUp();
        open_game(c.fixture);
        test_app::poke(*m_app, 0x204, c.keeps);
        start();
        m_app->xr_flat_content = c.flat_content;
        test::LogCapture logs;
        // A tap is down for 0.1 s; the long one for 1.5 s.
        const std::vector<double> taps = c.taps.empty() ? std::vector<double>{0.0} : c.taps;
        // 1.5 s is too long for a tap and still short of the 2.5 s that would recentre.
        const double hold = c.taps.empty() ? 1.5 : 0.1;
        for (double t : taps) {
            xr_set_hand(1, back(true));
            // Taps at 0 and 0.5 give ticks at 10.0, 10.1, 10.5 and 10.6. The list must be in
            // rising order, or the clock would run backwards.
            at(10.0 + t);
            xr_set_hand(1, back(false));
            at(10.0 + t + hold);
        }
        EXPECT_EQ(!in_game(), c.left);
        // Two taps still make a single exit, so the line may appear just once.
        EXPECT_EQ(logs.count_exact("headset back button: leaving the game for the menu"), c.left ? 1u : 0u);
        TearDown();
    }
}

}  // namespace
}  // namespace quorvane::shell

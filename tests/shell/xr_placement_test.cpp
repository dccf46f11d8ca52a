/*
 * Checks how the floating screen and the room seat are placed, dragged and remembered. The first
 * tests call the number parsing, the default seat and the drag step directly, on values built by
 * hand. The later ones go through an App: a session is started, stored entries are loaded into the
 * App and the shared slots, drag ticks move them, and letting go writes the entry back. Loading
 * needs the session first, since the seat's anchor comes from the head. A simulated head switches
 * storage off, so the tests that need storage clear it while keeping the session.
 */
#include "shell/xr_placement.h"

#include <cmath>
#include <numbers>

#include "host/guest_world.h"
#include "shell/navigation.h"
#include "shell/shell_seams.h"
#include "shell/shell_test_app.h"
#include "shell/xr_sim.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

// A tracked hand with the grip fully closed. Tests let go by setting the grip to 0 and leaving the
// hand active.
XrController gripping(Vec3 position, float stick_y = 0) {
    XrController c;
    c.active = 1;
    c.position = position;
    c.grip = 1.0f;
    c.thumbstick = {0, stick_y};
    return c;
}

TEST(XrStorageForm, ShortestNumbersAndDebugLists) {
    const float numbers[] = {1.0f, 1.3f, -2.0f, 0.0f, 2.2f};
    // The storage form drops a needless ".0" while the list form keeps it.
    EXPECT_EQ(xr_storage_form(numbers), "1 1.3 -2 0 2.2");
    EXPECT_EQ(xr_position_list(0.0f, 1.3f, -2.0f), "[0.0, 1.3, -2.0]");
    // Any white space separates numbers, a word that is no number is skipped, and an exponent is
    // read: 4e1 is 40.
    EXPECT_EQ(parse_xr_numbers(" 1\t2.5\n-3 x 4e1 "), (std::vector<float>{1.0f, 2.5f, -3.0f, 40.0f}));
}

TEST(StoredXrEntries, KeepOnlyWholeEntriesWithinTheirBounds) {
    struct Case {
        std::string_view text;
        bool screen_ok;
        bool room_ok;
    };
    // A screen entry has five numbers, the last a width from 0.4 to 8. A room entry has six, the
    // fifth a scale from 0.5 to 2.5 and the sixth a table height from 0.4 to 1.4. The bounds
    // themselves are accepted. As the counts differ, no text can be both.
    const Case cases[] = {
        {"0 1.3 -2 0 1.6", true, false},
        {"0 1.3 word -2 0 1.6", true, false},
        {"0 1.3 -2 0 0.4", true, false},
        {"0 1.3 -2 0 8", true, false},
        {"0 1.3 -2 0 0.3", false, false},
        {"0 1.3 -2 0 8.5", false, false},
        {"0 1.3 -2 inf 1.6", false, false},
        {"0 1.3 -2 0", false, false},
        {"0 0 0 0 1 0.9", false, true},
        {"0 0 0 0 2.5 1.4", false, true},
        {"0 0 0 0 0.5 0.4", false, true},
        {"0 0 0 0 2.6 0.9", false, false},
        {"0 0 0 0 1 1.5", false, false},
        {"0 0 0 0 1 0.3", false, false},
        {"0 0 0 nan 1 0.9", false, false},
        {"0 0 0 0 1 0.9 7", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(stored_xr_screen(c.text).has_value(), c.screen_ok);
        EXPECT_EQ(stored_xr_room(c.text).has_value(), c.room_ok);
    }
    EXPECT_EQ(stored_xr_screen("0 1.3 word -2 0 1.6"), (ScreenPlacement{0.0f, 1.3f, -2.0f, 0.0f, 1.6f}));
}

TEST(DefaultXrSeat, TheTableFollowsTheHeadWithinItsBounds) {
    struct Case {
        float head_y, table;
    };
    // The table stands 0.56 m below the head, held within 0.4 to 1.4 m: 0.8 − 0.56 = 0.24 becomes
    // 0.4, and 2.1 − 0.56 = 1.54 becomes 1.4.
    const Case cases[] = {{0.8f, 0.4f}, {1.3f, 1.3f - 0.56f}, {2.1f, 1.4f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head_y);
        XrHeadPose head;
        head.position = {1.0f, c.head_y, 2.0f};
        const SeatPlacement seat = default_xr_seat(head);
        EXPECT_EQ(seat.table, c.table);
        // The anchor takes the head's x and z but lies on the floor, so its height is 0 whatever
        // the head's.
        EXPECT_EQ(seat.anchor, (std::array<float, 4>{1.0f, 0.0f, 2.0f, 0.0f}));
        EXPECT_EQ(seat.seat, seat.anchor);
        EXPECT_EQ(seat.scale, 1.0f);
    }
}

TEST(DragXrPlacement, TwoHandsScaleAndOneHandMoves) {
    XrSnapshot snap;
    XrPlacement screen = initial_xr_screen();
    // The step returns 0 when nothing is held, 1 while a grab lasts, and 2 on the one tick that
    // ends it.
    EXPECT_EQ(drag_xr_placement(screen, snap, 0, 0), 0);

    // Both grips 0.5 m apart, then 1 m apart: twice the size.
    snap.hands[0] = gripping({-0.25f, 1.0f, -1.0f});
    snap.hands[1] = gripping({0.25f, 1.0f, -1.0f});
    EXPECT_EQ(drag_xr_placement(screen, snap, 0, 0), 1);
    EXPECT_EQ(screen.mode, 2u);
    EXPECT_EQ(screen.size, 1.6f) << "the grab start does not move it";
    snap.hands[0].position.x = -0.5f;
    snap.hands[1].position.x = 0.5f;
    EXPECT_EQ(drag_xr_placement(screen, snap, 0, 0), 1);
    // The size follows the ratio of the distances since the grab began: 1.6 × 1.0 / 0.5 = 3.2. The
    // midpoint between the hands has not moved and their line has not turned, so place and yaw
    // stay.
    EXPECT_FLOAT_EQ(screen.size, 3.2f);
    EXPECT_FLOAT_EQ(screen.yaw, 0.0f);
    EXPECT_FLOAT_EQ(screen.z, -2.0f);
    // Far apart: held at the bound.
    snap.hands[0].position.x = -5.0f;
    snap.hands[1].position.x = 5.0f;
    drag_xr_placement(screen, snap, 0, 0);
    // Ten metres apart would give 1.6 × 10 / 0.5 = 32.
    EXPECT_EQ(screen.size, xr_screen_max_width_m);

    // The left hand lets go: a one-hand grab starts where the screen stands.
    const float x = screen.x, y = screen.y, z = screen.z;
    snap.hands[0].grip = 0.0f;
    // Going from two hands to one is a new grab and not a release, so this returns 1. Were the old
    // start kept, the screen would jump.
    EXPECT_EQ(drag_xr_placement(screen, snap, 0, 0), 1);
    EXPECT_EQ(screen.mode, 1u);
    EXPECT_EQ(screen.grab_hand, 1u);
    EXPECT_EQ((std::array<float, 3>{screen.x, screen.y, screen.z}), (std::array<float, 3>{x, y, z}));

    // Moving the hand by (3 − x, 1.5 − y, −z) takes the screen to (3, 1.5, 0), facing the head.
    snap.hands[1].position = snap.hands[1].position + Vec3{3.0f - x, 1.5f - y, 0.0f - z};
    EXPECT_EQ(drag_xr_placement(screen, snap, 0, 0), 1);
    EXPECT_NEAR(screen.x, 3.0f, 1e-5);
    EXPECT_NEAR(screen.y, 1.5f, 1e-5);
    EXPECT_NEAR(screen.z, 0.0f, 1e-5);
    // Straight to the right of the head, the screen has to look along −x to face it, a quarter
    // turn from its yaw of 0.
    EXPECT_NEAR(screen.yaw, -std::numbers::pi_v<float> / 2.0f, 1e-5);

    snap.hands[1].grip = 0.0f;
    // The release is reported once, so a caller that saves on 2 saves once per grab.
    EXPECT_EQ(drag_xr_placement(screen, snap, 0, 0), 2);
    EXPECT_EQ(drag_xr_placement(screen, snap, 0, 0), 0);
}

TEST(DragXrPlacement, HandsCloserThanFiveCentimetresCountAsFive) {
    XrSnapshot snap;
    XrPlacement room = initial_xr_room();
    room.size = 1.0f;
    snap.hands[0] = gripping({0, 1, -1});
    snap.hands[1] = gripping({0.01f, 1, -1});
    drag_xr_placement(room, snap, 0, 0);
    EXPECT_EQ(room.start_distance, 0.05f);
    snap.hands[1].position.x = 0.1f;
    drag_xr_placement(room, snap, 0, 0);
    // From the counted 0.05 m to 0.1 m the ratio is 2. The real 0.01 m would have made it 10.
    EXPECT_FLOAT_EQ(room.size, 2.0f);
}

// Placements of a running game: the App's memory, the slots and the storage entries.
class XrPlacements : public ::testing::Test {
protected:
    void SetUp() override {
        xr_reset_state();
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir));
        // The name ends the storage keys, as in quorvane.vr.room.rocket.
        m_app->xr_game = "rocket";
    }
    void TearDown() override { xr_reset_state(); }
    // A session whose head is not the simulated one, so the entries are read and written.
    void start_unsimulated(Vec3 head) {
        xr_set_sim_head(SimHeadPose{head.x, head.y, head.z, 0, 0}, 2048, 1024);
        // Setting a simulated head is what starts the session; dropping just the head afterwards
        // leaves the session running.
        with_xr_state([](XrState& state) { state.sim_head.reset(); });
    }
    // Writes the file directly, so a test can also plant an entry that the shell would refuse.
    void store(std::string_view key, std::string_view value) { test::write_text(m_app->host().storage_root / key, value); }
    std::optional<std::string> stored(std::string_view key) { return read_storage_file(m_app->host(), key); }

    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
};

TEST_F(XrPlacements, AStoredRoomSeatsTheUserRelativeToTheAnchor) {
    start_unsimulated({1.0f, 1.5f, 2.0f});
    store("quorvane.vr.room.rocket", "0 0 0 0 1 0.9");
    store("quorvane.vr.screen.rocket", "1 2 3 0.5 4");
    load_xr_placements(*m_app, xr_snapshot());
    ASSERT_TRUE(m_app->xr_seat);
    // The stored offsets are all 0, so the seat is the anchor itself: the head's x and z at floor
    // height.
    EXPECT_EQ(m_app->xr_seat->seat, (std::array<float, 4>{1.0f, 0.0f, 2.0f, 0.0f}));
    EXPECT_EQ(m_app->xr_seat->table, 0.9f);
    EXPECT_EQ(xr_room_slot(), m_app->xr_seat);
    EXPECT_EQ(xr_screen_slot(), (ScreenPlacement{1, 2, 3, 0.5f, 4}));
    EXPECT_EQ(m_app->xr_screen.size, 4.0f);
    // The quad's right vector is the step for one pixel: 4 m over 1280 pixels, turned by the yaw
    // of 0.5.
    EXPECT_FLOAT_EQ(xr_snapshot().session->screen.right.x, 4.0f / 1280.0f * std::cos(0.5f));

    // Five numbers are no room entry: the default seat, with the table from the head.
    store("quorvane.vr.room.rocket", "0 0 0 0 1");
    load_xr_placements(*m_app, xr_snapshot());
    // 1.5 − 0.56 = 0.94 replaces the 0.9 of the first load, so a refused entry does not leave the
    // old seat standing.
    EXPECT_FLOAT_EQ(m_app->xr_seat->table, 1.5f - 0.56f);
}

TEST_F(XrPlacements, ASeatOffsetIsStoredInTheAnchorsFrame) {
    start_unsimulated({0, 1.3f, 0});
    store("quorvane.vr.room.rocket", "0.5 0 -1 0.25 1.2 0.8");
    load_xr_placements(*m_app, xr_snapshot());
    const SeatPlacement loaded = *m_app->xr_seat;
    // The head is at x = z = 0 with no yaw, so offsets from the anchor and room coordinates are
    // the same numbers here.
    EXPECT_NEAR(loaded.seat[0], 0.5f, 1e-6);
    EXPECT_NEAR(loaded.seat[2], -1.0f, 1e-6);
    // Grab the seat with one hand and let go where it stands: the same numbers go back.
    m_app->xr_flat_content = false;
    // With the flat-content flag off, a grab takes the seat; the tests that leave it as it was
    // move the screen.
    XrSnapshot snap = xr_snapshot();
    snap.hands[0] = gripping({0, 1, -0.5f});
    apply_xr_drag(*m_app, snap, 0.016);
    snap.hands[0].grip = 0.0f;
    apply_xr_drag(*m_app, snap, 0.016);
    const auto numbers = stored_xr_room(stored("quorvane.vr.room.rocket").value_or(""));
    ASSERT_TRUE(numbers);
    EXPECT_NEAR((*numbers)[0], 0.5f, 1e-6);
    EXPECT_NEAR((*numbers)[2], -1.0f, 1e-6);
    EXPECT_NEAR((*numbers)[3], 0.25f, 1e-6);
    EXPECT_EQ((*numbers)[4], 1.2f);
    EXPECT_EQ((*numbers)[5], 0.8f);
}

TEST_F(XrPlacements, AGripAndAStickMoveTheTableAQuarterMetrePerSecond) {
    start_unsimulated({0, 1.3f, 0});
    load_xr_placements(*m_app, xr_snapshot());
    m_app->xr_flat_content = false;
    const float start = m_app->xr_seat->table;
    XrSnapshot snap = xr_snapshot();
    snap.hands[1] = gripping({0, 1, -0.5f}, 1.0f);
    // The first tick starts the grab; ten of 0.1 s and one of 5 s (counted as 0.1 s) follow.
    apply_xr_drag(*m_app, snap, 0.1);
    for (int i = 0; i < 10; ++i) apply_xr_drag(*m_app, snap, 0.1);
    // The tick that starts the grab moves the table too: 11 × 0.1 s × 0.25 m/s = 0.275 m.
    EXPECT_NEAR(m_app->xr_seat->table, start + 0.25f * 1.1f, 1e-5);
    apply_xr_drag(*m_app, snap, 5.0);
    // Capping the step keeps a long pause between frames from throwing the table: 5 s adds 0.025
    // m, not 1.25 m.
    EXPECT_NEAR(m_app->xr_seat->table, start + 0.25f * 1.2f, 1e-5);
    EXPECT_EQ(xr_room_slot(), m_app->xr_seat);
}

TEST_F(XrPlacements, TheSimulatedHeadsetNeverReadsOrWritesStorage) {
    xr_set_sim_head(SimHeadPose{0.5f, 1.6f, 0, 1.0f, 0}, 2048, 1024);
    store("quorvane.vr.screen.rocket", "1 2 3 0.5 4");
    load_xr_placements(*m_app, xr_snapshot());
    // These are the starting values, not the stored 1 2 3, and the head's own place and yaw do not
    // shift them.
    EXPECT_EQ(m_app->xr_screen.x, 0.0f);
    EXPECT_EQ(m_app->xr_screen.y, 1.3f);
    EXPECT_EQ(m_app->xr_screen.z, -2.0f);
    EXPECT_EQ(m_app->xr_screen.size, 1.6f);
    EXPECT_FALSE(xr_screen_slot());
    EXPECT_EQ(xr_snapshot().session->screen, ScreenQuad{});
    XrSnapshot snap = xr_snapshot();
    snap.hands[1] = gripping({0, 1, -1});
    // A full grab and release, which would write an entry if the head were not simulated.
    apply_xr_drag(*m_app, snap, 0.016);
    snap.hands[1].grip = 0;
    apply_xr_drag(*m_app, snap, 0.016);
    EXPECT_EQ(stored("quorvane.vr.screen.rocket"), std::optional<std::string>("1 2 3 0.5 4"));
    EXPECT_FALSE(stored("quorvane.vr.room.rocket"));
}

TEST_F(XrPlacements, ReleasingTheScreenRemembersIt) {
    start_unsimulated({0, 1.3f, 0});
    load_xr_placements(*m_app, xr_snapshot());
    test::LogCapture logs;
    XrSnapshot snap = xr_snapshot();
    snap.hands[1] = gripping({0, 1, -1});
    apply_xr_drag(*m_app, snap, 0.016);
    snap.hands[1].position.x = 1.0f;
    apply_xr_drag(*m_app, snap, 0.016);
    snap.hands[1].grip = 0;
    apply_xr_drag(*m_app, snap, 0.016);
    const std::string form = stored("quorvane.vr.screen.rocket").value_or("");
    // The log line carries the very text that was stored.
    EXPECT_EQ(logs.count_exact("[xr] screen placed at " + form), 1u);
    const auto placed = stored_xr_screen(form);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->x, 1.0f);
    // The slot equals what is parsed back from the file, so the stored form loses no precision.
    EXPECT_EQ(xr_screen_slot(), placed);
}

}  // namespace
}  // namespace quorvane::shell

// The games menu's input step over an in-memory menu record (1280 × 800, three columns of
// 384 × 240 tiles), the scroll physics under it, and opening games through a real App.
#include "shell/menu_update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "host/guest_host.h"
#include "host/guest_world.h"
#include "host/host_state.h"
#include "shell/app.h"
#include "shell/menu_layout.h"
#include "shell/mod_selector.h"
#include "shell/navigation.h"
#include "shell/scroll_physics.h"
#include "shell_test_app.h"
#include "support/test_support.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

// --- scroll physics -------------------------------------------------------------------------

struct Sample {
    // Milliseconds keep the tables readable; the tracker itself takes microseconds.
    int64_t ms;
    float y;
};

ScrollTracker tracked(const std::vector<Sample>& samples) {
    ScrollTracker tracker;
    // Replays a gesture: the first sample begins the tracking and the later ones are pushed, as a
    // press followed by moves would do.
    for (size_t i = 0; i < samples.size(); ++i) {
        if (i == 0) begin_scroll_tracking(tracker, samples[i].ms * 1000, samples[i].y);
        else push_scroll_sample(tracker, samples[i].ms * 1000, samples[i].y);
    }
    return tracker;
}

TEST(ScrollTracker, ReleaseVelocityFollowsTheLastHundredMilliseconds) {
    struct Case {
        const char* what;
        std::vector<Sample> samples;
        int64_t now_ms;
        bool drag;
        float velocity;
    };
    // Velocity is the distance moved up divided by the time, in px/ms: 40 px in 20 ms gives 2. The
    // flick of 200 px in 10 ms would give 20 and is held at 8. In the last case only the samples
    // at 150 and 200 ms lie in the window, so 50 / 50 = 1, where the whole gesture would give 950
    // / 200.
    const Case cases[] = {
        {"40 px up within 20 ms", {{0, 100}, {10, 80}, {20, 60}}, 20, true, 2.0f},
        {"a faster flick is capped", {{0, 300}, {10, 100}}, 10, true, 8.0f},
        {"a fast flick down is capped too", {{0, 100}, {10, 300}}, 10, true, -8.0f},
        {"the last 60 ms kept the same y", {{0, 100}, {10, 60}, {40, 60}, {70, 60}}, 70, true, 0.0f},
        {"a rest of exactly 50 ms still flings", {{0, 100}, {20, 60}, {70, 60}}, 70, true, 40.0f / 70.0f},
        {"0.05 px/ms is no fling", {{0, 100}, {20, 99}}, 20, true, 0.0f},
        {"a single frame", {{0, 100}}, 16, true, 0.0f},
        {"a press that was no drag", {{0, 100}, {10, 60}}, 10, false, 0.0f},
        {"samples before the window do not count", {{0, 1000}, {150, 100}, {200, 50}}, 200, true, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScrollTracker tracker = tracked(c.samples);
        // The release returns the velocity, stores the same value in the tracker for the coasting
        // that follows, and empties the samples so that the next gesture starts fresh.
        EXPECT_FLOAT_EQ(fling_velocity(tracker, c.now_ms * 1000, c.drag), c.velocity);
        EXPECT_FLOAT_EQ(tracker.velocity, c.velocity);
        EXPECT_TRUE(tracker.samples.empty());
    }
}

TEST(ScrollTracker, KeepsTwoSamplesAndOneJustBeforeTheWindow) {
    ScrollTracker tracker = tracked({{0, 0}, {50, 1}, {120, 2}, {300, 3}});
    // At 300 ms the window reaches back to 200 ms, which leaves one sample inside it. The sample
    // at 120 ms is kept as well, since a velocity needs two points.
    ASSERT_EQ(tracker.samples.size(), 2u);
    EXPECT_EQ(tracker.samples[0].time_us, 120'000);
    tracker = tracked({{0, 0}, {50, 1}, {120, 2}, {160, 3}});
    // 50 ms lies before the window of 160 ms, but 120 ms does not, so 50 ms stays.
    ASSERT_EQ(tracker.samples.size(), 3u);
    EXPECT_EQ(tracker.samples[0].time_us, 50'000);
}

TEST(ScrollTracker, BeginStopsAFlingAndSaysSo) {
    ScrollTracker tracker;
    tracker.velocity = 3.0f;
    // The return value says whether a fling was running. A second begin finds the velocity already
    // at zero and returns false, although samples are present.
    EXPECT_TRUE(begin_scroll_tracking(tracker, 5, 10.0f));
    EXPECT_EQ(tracker.velocity, 0.0f);
    EXPECT_EQ(tracker.samples.size(), 1u);
    EXPECT_FALSE(begin_scroll_tracking(tracker, 6, 10.0f));
}

TEST(ScrollTracker, FlingCoastsDecaysAndStopsAtTheEnds) {
    struct Case {
        const char* what;
        float velocity, scroll, dt_ms, max_scroll;
        float new_velocity;
        bool moved;
    };
    // The share of the velocity left after 16 ms of exponential decay.
    const float f16 = std::exp(fling_decay_per_ms * 16.0f);
    // A step of 2 px/ms over 16 ms covers up to 32 px, so a start 1 px from either end runs into
    // it. The slow case begins just above the 0.02 limit and falls below it within the step.
    const Case cases[] = {
        {"coasts and decays", 2.0f, 100.0f, 16.0f, 400.0f, 2.0f * f16, true},
        {"reaching the top stops", -2.0f, 1.0f, 16.0f, 400.0f, 0.0f, true},
        {"reaching the bottom stops", 2.0f, 399.0f, 16.0f, 400.0f, 0.0f, true},
        {"falling under 0.02 px/ms stops", 0.0201f, 100.0f, 16.0f, 400.0f, 0.0f, true},
        {"no time, no step", 2.0f, 100.0f, 0.0f, 400.0f, 2.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScrollTracker tracker;
        tracker.velocity = c.velocity;
        const float scroll = advance_fling(tracker, c.scroll, c.dt_ms, c.max_scroll);
        EXPECT_FLOAT_EQ(tracker.velocity, c.new_velocity);
        // The frame in which a fling stops still moves the grid; just the step of zero length
        // leaves it in place.
        EXPECT_EQ(scroll != c.scroll, c.moved);
    }
    ScrollTracker tracker;
    tracker.velocity = 2.0f;
    // The distance is the integral of the decaying velocity over the step, v * (e^(k * t) - 1) /
    // k, and not v * t. That way the distance coasted does not depend on how the time is cut into
    // frames.
    EXPECT_FLOAT_EQ(advance_fling(tracker, 100.0f, 16.0f, 400.0f),
                    100.0f + 2.0f * (f16 - 1.0f) / fling_decay_per_ms);
}

// --- the menu step ----------------------------------------------------------------------------

ModSelector menu_of(size_t games, std::vector<size_t> vr_rooms = {}) {
    // Fills the record by hand, without folders or textures. The complete lists and the shown
    // lists get the same entries, so nothing is filtered out.
    ModSelector menu;
    for (size_t i = 0; i < games; ++i) {
        const std::string name = "game" + std::to_string(i);
        MenuEntry entry{name, name + "/build/" + name + ".wasm", false};
        // Marks the entry when its index is among the given ones; duplicates do no harm.
        for (size_t v : vr_rooms) entry.has_vr_room |= v == i;
        menu.all_entries.push_back(entry);
        menu.entries.push_back(entry);
        // The art lists run parallel to the entry lists, so each entry gets an empty slot at its
        // own index.
        menu.all_arts.emplace_back();
        menu.arts.emplace_back();
    }
    // Entry 0 is selected just when it exists; with no games the selection keeps its default.
    if (games > 0) menu.selected = 0;
    return menu;
}

// Drives one record like the frame does: every call is one menu step, 16 ms apart.
struct Driver {
    ModSelector menu;
    // Kept from step to step: a button, key or wheel value stays in force until a test changes it.
    MenuFrameInput in;
    // Collects what the steps asked for, leaving out the empty action, so its size tells how many
    // things a gesture set off.
    std::vector<MenuAction> actions;

    explicit Driver(ModSelector m) : menu(std::move(m)) {
        in.pointer_x = 1.0f;  // outside the grid and every button
        in.pointer_y = 1.0f;
    }
    MenuAction step() {
        // The clock moves before the step, so each step sees a later time. Velocities in these
        // tests follow from this 16 ms spacing.
        in.now_us += 16'000;
        MenuAction action = step_menu(menu, in, product_menu_data());
        if (!std::holds_alternative<std::monostate>(action)) actions.push_back(action);
        return action;
    }
    // Sets the position without a step, so that a jump and a release can fall into the same frame.
    void at(float x, float y) { in.pointer_x = x, in.pointer_y = y; }
    // The pointer arrives and presses in one step, with no hover step before it.
    void down(float x, float y) {
        at(x, y);
        in.primary_down = true;
        step();
    }
    void move(float x, float y) {
        at(x, y);
        step();
    }
    // Releases at the last position set, which may be one the menu has not yet seen if at() was
    // used.
    void up() {
        in.primary_down = false;
        step();
    }
    void click(float x, float y) {
        down(x, y);
        up();
    }
    // The keys are a bit set with eight to a byte: key 13 is bit 5 of byte 1.
    void set_key(uint8_t bit, bool on) {
        if (on) in.keys[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
        else in.keys[bit / 8] &= static_cast<uint8_t>(~(1u << (bit % 8)));
    }
    // Takes two steps, one down and one up. The release matters: without it the same key pressed
    // again would look like one long hold.
    void press(uint8_t bit) {
        set_key(bit, true);
        step();
        set_key(bit, false);
        step();
    }
};

// Three tiles of 384 with gaps of 20 take 1192 px, which leaves 44 on each side; 44 + 192 = 236.
// Neighbouring centres are 384 + 20 = 404 apart.
constexpr float tile0_x = 236.0f, tile0_y = 433.0f;  // the first tile's centre, three columns, one row

// A tile's centre in the record's layout.
std::pair<float, float> centre(const ModSelector& menu, size_t index) {
    // Tests that press at this point rely on the step using the same 1280 × 800 layout.
    const MenuRect r = menu_tile_rect(menu, index, 1280, 800);
    return {r.x + r.w / 2, r.y + r.h / 2};
}

TEST(MenuStep, ATapOpensTheTileAndADragScrolls) {
    struct Case {
        float dy;
        bool opens;
        float scroll;
    };
    // Up to 6 px of vertical movement still count as a tap. At 7 px the grid follows by the full
    // 7, not by the 1 px beyond the limit. Dragging down from the top opens nothing and stays at
    // scroll 0.
    const Case cases[] = {{-5.0f, true, 0.0f}, {-6.0f, true, 0.0f}, {-7.0f, false, 7.0f}, {7.0f, false, 0.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dy);
        // Twelve games make four rows, more than the window shows, so there is room to scroll.
        Driver d(menu_of(12));
        const auto [x, y] = centre(d.menu, 0);
        d.down(x, y);
        d.move(x, y + c.dy);
        d.up();
        EXPECT_EQ(d.actions.size(), c.opens ? 1u : 0u);
        if (c.opens) {
            EXPECT_EQ(d.actions[0], MenuAction(OpenGame{"game0", "game0/build/game0.wasm", true}));
        }
        EXPECT_FLOAT_EQ(d.menu.scroll, c.scroll);
    }
}

TEST(MenuStep, ReleasingOnAnotherTileOpensNothing) {
    Driver d(menu_of(3));
    d.down(tile0_x, tile0_y);
    // The jump and the release share a step. As the move is purely sideways it is no drag, so what
    // prevents the opening is that press and release hit different tiles.
    d.at(tile0_x + 404.0f, tile0_y);  // the next tile, same row: no vertical move
    d.up();
    EXPECT_TRUE(d.actions.empty());
}

TEST(MenuStep, APressDuringAFlingStopsItAndOpensNothing) {
    Driver d(menu_of(12));
    const auto [x, y] = centre(d.menu, 0);
    // Set directly to stand for a fling under way. The press is used up by stopping it, so the
    // release on the same tile must not count as a tap.
    d.menu.tracker.velocity = 3.0f;
    d.down(x, y);
    EXPECT_EQ(d.menu.tracker.velocity, 0.0f);
    d.up();
    EXPECT_TRUE(d.actions.empty());
    d.click(x, y);  // the next tap counts again
    EXPECT_EQ(d.actions.size(), 1u);
}

TEST(MenuStep, ATouchFlickCoastsUntilTheGridEnds) {
    test::LogCapture logs;
    Driver d(menu_of(12));
    d.in.touch_pointer = true;
    d.down(tile0_x, tile0_y);
    // Each step moves 40 px in 16 ms. From press to last move that is 160 px in 64 ms, or 2.5
    // px/ms.
    for (int i = 1; i <= 4; ++i) d.move(tile0_x, tile0_y - 40.0f * static_cast<float>(i));  // 2.5 px/ms up
    d.up();
    EXPECT_TRUE(d.actions.empty());
    // The release comes one step after the last move and does not lower the velocity: counting its
    // 16 ms would give 160 / 80 = 2.
    EXPECT_FLOAT_EQ(d.menu.tracker.velocity, 2.5f);
    EXPECT_EQ(logs.count("menu fling: released at 2.500px/ms"), 1u);
    const float max_scroll = max_menu_scroll(d.menu, 1280, 800);
    float last = d.menu.scroll;
    // The limit of 400 steps turns a fling that does not end into a failed check below instead of
    // an endless loop.
    for (int i = 0; i < 400 && d.menu.tracker.velocity != 0.0f; ++i) {
        d.step();
        // While coasting the grid may not move backwards, not even in the step where it meets the
        // end.
        EXPECT_GE(d.menu.scroll, last);
        last = d.menu.scroll;
    }
    EXPECT_EQ(d.menu.tracker.velocity, 0.0f);
    EXPECT_FLOAT_EQ(d.menu.scroll, max_scroll);  // no bounce
}

TEST(MenuStep, AMouseDragNeverFlings) {
    Driver d(menu_of(12));
    // The same gesture as the touch flick, but without touch_pointer set. The grid follows the
    // drag by 4 * 40 = 160 px and then stays there.
    d.down(tile0_x, tile0_y);
    for (int i = 1; i <= 4; ++i) d.move(tile0_x, tile0_y - 40.0f * static_cast<float>(i));
    d.up();
    EXPECT_EQ(d.menu.tracker.velocity, 0.0f);
    EXPECT_FLOAT_EQ(d.menu.scroll, 160.0f);
}

TEST(MenuStep, TheWheelScrollsFortyPixelsALineAndStopsAFling) {
    Driver d(menu_of(12));
    d.menu.tracker.velocity = 3.0f;
    // Negative lines scroll down the list: -2 lines give +80 px. The 5 lines back up would reach
    // 80 - 200 = -120 and are held at 0.
    d.in.wheel_lines = -2.0f;
    d.step();
    EXPECT_FLOAT_EQ(d.menu.scroll, 80.0f);
    EXPECT_EQ(d.menu.tracker.velocity, 0.0f);
    d.in.wheel_lines = 5.0f;
    d.step();
    EXPECT_FLOAT_EQ(d.menu.scroll, 0.0f);
}

TEST(MenuStep, ArrowKeysNeverLeaveTheList) {
    struct Case {
        const char* what;
        size_t games;
        std::vector<uint8_t> keys;
        size_t selected;
    };
    using namespace menu_key;
    // With three columns, Down adds 3 to the index and Up takes 3 away. A move whose target does
    // not exist is dropped, not shortened: among 5 games, Down from entry 2 would be entry 5, so
    // the selection stays at 2.
    const Case cases[] = {
        {"Left on entry 0", 3, {left}, 0},
        {"Up on the first row", 3, {up}, 0},
        {"Down on the last row", 3, {down}, 0},
        {"Right to the end and past it", 3, {right, right, right}, 2},
        {"Down a row", 6, {down}, 3},
        {"Down onto a short row's gap", 5, {right, right, down}, 2},
        {"Down then Up", 6, {right, down, up}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d(menu_of(c.games));
        for (uint8_t key : c.keys) d.press(key);
        EXPECT_EQ(d.menu.selected, c.selected);
        EXPECT_TRUE(d.actions.empty());
    }
}

TEST(MenuStep, KeysMoveTheSelectionUnderARestingPointerAndAMoveTakesItBack) {
    using namespace menu_key;
    Driver d(menu_of(12));
    const auto [x0, y0] = centre(d.menu, 0);
    // Moving onto a tile selects it. From there the keys lead from 0 over 1 and 2 to 5, while the
    // pointer still rests on tile 0.
    d.move(x0, y0);
    EXPECT_EQ(d.menu.selected, 0u);
    d.press(right);
    d.press(right);
    d.press(down);
    EXPECT_EQ(d.menu.selected, 5u);
    // A further step with the pointer unmoved must not pull the selection back to the tile beneath
    // it. What counts is movement, not position.
    d.step();
    EXPECT_EQ(d.menu.selected, 5u);
    const auto [x1, y1] = centre(d.menu, 1);
    d.move(x1, y1);
    EXPECT_EQ(d.menu.selected, 1u);
    // Enter follows the selection, which the pointer has just set to entry 1.
    d.press(enter);
    ASSERT_EQ(d.actions.size(), 1u);
    EXPECT_EQ(d.actions[0], MenuAction(OpenGame{"game1", "game1/build/game1.wasm", true}));
}

TEST(MenuStep, EnterOpensTheSelectedGameOrItsPlayChoiceDuringXr) {
    struct Case {
        bool xr;
        bool vr_room;
        bool opens;
    };
    // The choice appears when XR is active and the game has a VR room. If either is missing, Enter
    // opens the game at once.
    const Case cases[] = {{false, false, true}, {false, true, true}, {true, false, true}, {true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "xr=" << c.xr << " vr_room=" << c.vr_room);
        // Just entry 1 gets a room, and it is the one that Right selects.
        Driver d(menu_of(3, c.vr_room ? std::vector<size_t>{1} : std::vector<size_t>{}));
        d.in.xr_active = c.xr;
        d.press(menu_key::right);
        d.press(menu_key::enter);
        ASSERT_EQ(d.actions.size(), c.opens ? 1u : 0u);
        if (c.opens) EXPECT_EQ(d.actions[0], MenuAction(OpenGame{"game1", "game1/build/game1.wasm", true}));
        else EXPECT_EQ(d.menu.choice, 1u);
    }
}

TEST(ChoiceStep, KeysAndCardsPickTheRoomTheScreenOrBack) {
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> chords;  // keys pressed together, one step each
        // Three outcomes share this field: true for the room, false for the screen, and empty when
        // nothing may be opened. An empty value is therefore not the same as false.
        std::optional<bool> room_view;             // none: nothing opens
        bool still_open;
    };
    using namespace menu_key;
    // The focus starts on the room. In the case with Up and Enter in one step, the arrow is
    // applied first: the focus leaves Back for the room, and Enter then picks the room.
    const Case cases[] = {
        {"Enter opens the room", {{enter}}, true, false},
        {"Right then Enter opens the screen", {{right}, {enter}}, false, false},
        {"Right, Left, Enter opens the room", {{right}, {left}, {enter}}, true, false},
        {"Down then Enter is Back", {{down}, {enter}}, std::nullopt, false},
        {"Escape closes", {{escape}}, std::nullopt, false},
        {"Up and Enter together on Back open the room", {{down}, {up, enter}}, true, false},
        {"Right alone only moves the focus", {{right}}, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d(menu_of(2, {0}));
        d.menu.xr_active = true;
        d.in.xr_active = true;
        // This Enter opens the choice and is released again before the chords start, so it cannot
        // also pick a card.
        d.press(enter);
        ASSERT_EQ(d.menu.choice, 0u);
        for (const auto& chord : c.chords) {
            // The keys of a chord go down before the single step, so the menu sees them as new
            // presses in the same frame.
            for (uint8_t key : chord) d.set_key(key, true);
            d.step();
            for (uint8_t key : chord) d.set_key(key, false);
            d.step();
        }
        EXPECT_EQ(d.menu.choice.has_value(), c.still_open);
        if (c.room_view) {
            ASSERT_EQ(d.actions.size(), 1u);
            EXPECT_EQ(std::get<OpenGame>(d.actions[0]).room_view, *c.room_view);
        } else {
            EXPECT_TRUE(d.actions.empty());
        }
    }
}

TEST(ChoiceStep, AClickOnACardPicksIt) {
    const auto cards = choice_card_rects(1280, 800);
    // Card 0 is the room, card 1 the screen and card 2 Back, which closes the choice without an
    // action.
    for (uint8_t card = 0; card < 3; ++card) {
        SCOPED_TRACE(int(card));
        Driver d(menu_of(2, {0}));
        d.in.xr_active = true;
        d.press(menu_key::enter);
        const float x = cards[card].x + cards[card].w / 2, y = cards[card].y + cards[card].h / 2;
        d.click(x, y);
        EXPECT_FALSE(d.menu.choice);
        ASSERT_EQ(d.actions.size(), card == 2 ? 0u : 1u);
        if (card < 2) {
            EXPECT_EQ(std::get<OpenGame>(d.actions[0]).room_view, card == 0);
        }
    }
    Driver d(menu_of(2, {0}));
    d.in.xr_active = true;
    d.press(menu_key::enter);
    // A card is picked when press and release hit the same one. Here the choice stays open, with
    // the focus on card 0, where the pointer ended.
    d.down(cards[1].x + 5, cards[1].y + 5);
    d.move(cards[0].x + 5, cards[0].y + 5);
    d.up();
    EXPECT_TRUE(d.menu.choice);  // pressed on one card, released on another
    EXPECT_EQ(d.menu.choice_focus, 0);
}

TEST(MenuStep, TheUpdateButtonActsOnAReleaseOverIt) {
    struct Case {
        UpdateButtonKind kind;
        bool move_off;
        std::optional<MenuAction> action;
    };
    const Case cases[] = {
        {UpdateButtonKind::Download, false, MenuAction(DownloadUpdate{})},
        {UpdateButtonKind::RetryDownload, false, MenuAction(DownloadUpdate{})},
        {UpdateButtonKind::Apply, false, MenuAction(ApplyUpdate{})},
        {UpdateButtonKind::Download, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        Driver d(menu_of(3));
        d.in.update_kind = c.kind;
        // The button's rectangle is worked out from the menu record, so a step has to carry the
        // update kind from the input into it first. Without this step there would be no rectangle
        // to dereference.
        d.step();
        const MenuRect button = *update_button_rect(d.menu, 1280, 800);
        d.down(button.x + 10, button.y + 10);
        // The press is just remembered; the action comes with the release, and both kinds of
        // release clear the mark.
        EXPECT_TRUE(d.menu.update_pressed);
        if (c.move_off) d.move(button.x + 10, button.y - 40);
        d.up();
        if (c.action) {
            ASSERT_EQ(d.actions.size(), 1u);
            EXPECT_EQ(d.actions[0], *c.action);
        } else {
            EXPECT_TRUE(d.actions.empty());
        }
        EXPECT_FALSE(d.menu.update_pressed);
    }
    Driver none(menu_of(3));
    // With no update kind in the input the button has no rectangle, so there is nothing to hit.
    none.step();
    EXPECT_FALSE(update_button_rect(none.menu, 1280, 800));
}

TEST(MenuStep, TopBarButtonsOpenTheirDialogsOnARelease) {
    struct Case {
        const char* what;
        bool unlock_button;
        bool release_inside;
        bool opens;
    };
    const Case cases[] = {
        {"reset, released inside", false, true, true},
        {"reset, released outside", false, false, false},
        {"unlock, released inside", true, true, true},
        {"unlock, released outside", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d(menu_of(12));
        // The unlock button's rectangle is optional because the button goes away once the menu is
        // unlocked; the reset button's is there in either state.
        const MenuRect button = c.unlock_button ? *unlock_button_rect(d.menu, 1280) : reset_button_rect(d.menu, 1280);
        d.down(button.x + 5, button.y + 5);
        d.move(tile0_x, c.release_inside ? button.y + 5 : tile0_y - 50);  // a held button does not drag the grid
        // The pointer left the button sideways and is back on it in the step of the release.
        // Leaving in between does not cancel the press; where it is released decides.
        if (c.release_inside) d.at(button.x + 5, button.y + 5);
        d.up();
        EXPECT_EQ(c.unlock_button ? d.menu.unlock_open : d.menu.reset_open, c.opens);
        EXPECT_FLOAT_EQ(d.menu.scroll, 0.0f);
    }
    ModSelector unlocked = menu_of(3);
    unlocked.unlocked = true;
    EXPECT_FALSE(unlock_button_rect(unlocked, 1280));
}

TEST(MenuStep, AnOpenDialogHoldsTheGridStill) {
    Driver d(menu_of(12));
    // Opens the unlock dialog through its shortcut, after which wheel, arrow key and click are
    // tried on the grid in turn.
    menu_text_input(d.menu, "u");
    ASSERT_TRUE(d.menu.unlock_open);
    d.in.wheel_lines = -2.0f;
    d.step();
    // The wheel value would otherwise be applied again in each later step, as the input is kept
    // between steps.
    d.in.wheel_lines = 0.0f;
    d.press(menu_key::right);
    d.click(tile0_x + 404.0f, tile0_y);
    EXPECT_FLOAT_EQ(d.menu.scroll, 0.0f);
    EXPECT_EQ(d.menu.selected, 0u);
    EXPECT_TRUE(d.actions.empty());
}

TEST(MenuText, LettersOpenDialogsAndFillTheUnlockField) {
    struct Case {
        const char* what;
        bool unlocked;
        std::vector<std::string> texts;
        bool unlock_open, reset_open;
        std::string field;
    };
    // One character more than the field holds; the first 64 stay.
    const std::string sixty_five(65, 'a');
    // Each text is one call. In the backspace case the field goes abc, ab, abd, ab. The é is two
    // bytes in UTF-8 and goes as a whole. The bytes c2 85 encode the control character U+0085,
    // which is dropped like the tab. Some literals are split because a hex escape would otherwise
    // take in the letters after it, such as the c after \x85.
    const Case cases[] = {
        {"u opens the unlock dialog", false, {"u"}, true, false, ""},
        {"U opens it too", false, {"U"}, true, false, ""},
        {"u does nothing once unlocked", true, {"u"}, false, false, ""},
        {"r opens the reset dialog", false, {"r"}, false, true, ""},
        {"R opens it unlocked too", true, {"R"}, false, true, ""},
        {"two letters at once are no shortcut", false, {"ur"}, false, false, ""},
        {"R in the unlock field is typed", false, {"u", "R"}, true, false, "R"},
        {"backspace and delete remove the last", false, {"u", "abc\x08", "d\x7f"}, true, false, "ab"},
        {"backspace takes a whole character", false, {"u", "a\xc3\xa9", "\x08"}, true, false, "a"},
        {"controls are ignored", false, {"u", "a\tb\xc2\x85" "c"}, true, false, "abc"},
        {"escape closes and empties", false, {"u", "abc\x1b"}, false, false, ""},
        {"what follows escape is not typed", false, {"u", "abc\x1b" "def"}, false, false, ""},
        {"a 65th character is dropped", false, {"u", sixty_five}, true, false, std::string(64, 'a')},
        {"typed text is ignored by the reset dialog", false, {"r", "u"}, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModSelector menu = menu_of(3);
        menu.unlocked = c.unlocked;
        // The texts run in order on one record, so a first "u" opens the dialog and the later
        // texts go into its field.
        for (const std::string& text : c.texts) menu_text_input(menu, text);
        EXPECT_EQ(menu.unlock_open, c.unlock_open);
        EXPECT_EQ(menu.reset_open, c.reset_open);
        EXPECT_EQ(menu.unlock_text, c.field);
    }
    ModSelector menu = menu_of(3);
    menu_text_input(menu, "u");
    // A newline is taken as the wish to submit and raises the flag.
    menu_text_input(menu, "x\n");
    EXPECT_TRUE(menu.unlock_submit);
}

// --- opening a game through the App ----------------------------------------------------------

class MenuOpenGame : public ::testing::Test {
protected:
    void SetUp() override {
        // The games go into the folder before the app is made, since the app's menu lists what is
        // installed at that time.
        test_app::install_game(m_dir, "amber");
        test_app::install_game(m_dir, "birch");
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir));
        ASSERT_TRUE(m_app->menu);
        ASSERT_EQ(m_app->menu->entries.size(), 2u);
    }
    // Where an installed game's module lies. Tests remove or overwrite this file after SetUp,
    // while the menu still lists the game.
    fs::path module(const std::string& name) { return m_dir.path() / "mods" / name / "build" / (name + ".wasm"); }
    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
};

TEST_F(MenuOpenGame, OpensTheGameAndPushesItsName) {
    test::LogCapture logs;
    dispatch_menu_action(*m_app, OpenGame{"birch", "birch/build/birch.wasm", true});
    // A successful opening leaves no menu, one loaded mod, and the game's name on top of the
    // navigation stack.
    EXPECT_FALSE(m_app->menu);
    EXPECT_EQ(m_app->world().mods.size(), 1u);
    EXPECT_EQ(nav_top(m_app->core().nav), "birch");
    EXPECT_EQ(logs.count_exact("selector: loaded mod 'birch'"), 1u);
}

TEST_F(MenuOpenGame, AVanishedGameRebuildsTheMenuAndKeepsTheStack) {
    // The menu was built before this, so it still offers birch. The missing file is first noticed
    // when the action is carried out.
    fs::remove(module("birch"));
    const std::vector<std::string> before = m_app->core().nav;
    test::LogCapture logs;
    dispatch_menu_action(*m_app, OpenGame{"birch", "birch/build/birch.wasm", true});
    EXPECT_EQ(logs.count("selector: 'birch' is no longer installed: "), 1u) << logs.all();
    ASSERT_TRUE(m_app->menu);
    // The menu was built anew from the folder and not merely kept: the vanished game is gone from
    // it.
    ASSERT_EQ(m_app->menu->entries.size(), 1u);
    EXPECT_EQ(m_app->menu->entries[0].name, "amber");
    EXPECT_EQ(m_app->core().nav, before);
    EXPECT_TRUE(m_app->world().mods.empty());
}

TEST_F(MenuOpenGame, AGameThatFailsToLoadIsTakenOffTheStack) {
    // The file still exists, so the game counts as installed and the failure comes later, when the
    // module is loaded.
    test::write_text(module("birch"), "this is not a WebAssembly module");
    const std::vector<std::string> before = m_app->core().nav;
    test::LogCapture logs;
    dispatch_menu_action(*m_app, OpenGame{"birch", "birch/build/birch.wasm", true});
    EXPECT_EQ(logs.count("selector: failed to load 'birch': "), 1u) << logs.all();
    ASSERT_TRUE(m_app->menu);
    // The whole stack is compared, so a name left behind by the failed attempt would show. No
    // half-loaded mod may remain either.
    EXPECT_EQ(m_app->core().nav, before);
    EXPECT_EQ(nav_top(m_app->core().nav), "games");
    EXPECT_TRUE(m_app->world().mods.empty());
}

TEST_F(MenuOpenGame, AClickThroughTheAppOpensTheFirstTile) {
    // Two tiles and a gap take 788 px, so the row starts at 246 and the first centre is 246 + 192
    // = 438. That is half a tile pitch to the right of its place in a full row.
    m_app->input.pointer_x = 236.0f + 202.0f;  // two tiles: the row is centred
    m_app->input.pointer_y = tile0_y;
    m_app->input.mouse_buttons = 1;
    // Changing mouse_buttons by hand is not enough; the button state derived from it has to be
    // refreshed before each update.
    m_app->input.refresh_buttons_out();
    update_menu(*m_app, 0.0f);
    m_app->input.mouse_buttons = 0;
    m_app->input.refresh_buttons_out();
    // The second update sees the release on the same tile, and that is what opens the game.
    update_menu(*m_app, 0.0f);
    EXPECT_FALSE(m_app->menu);
    EXPECT_EQ(nav_top(m_app->core().nav), "amber");
}

TEST_F(MenuOpenGame, TheConsolesKeysNeverReachTheMenuBeneathIt) {
    // Enter goes down while the console is open, so the press belongs to the console.
    m_app->world().console_target = 1.0f;
    m_app->input.held_keys.set_bit(menu_key::enter, true);
    update_menu(*m_app, 0.0f);
    EXPECT_TRUE(m_app->menu);
    // The console closes while its Enter is still held: that is no press on the menu either.
    m_app->world().console_target = 0.0f;
    update_menu(*m_app, 0.0f);
    EXPECT_TRUE(m_app->menu);
    // The release has to be seen by an update of its own. Only after that does the next Enter
    // count as a new press.
    m_app->input.held_keys.set_bit(menu_key::enter, false);
    update_menu(*m_app, 0.0f);
    // The menu's own Enter opens the game.
    m_app->input.held_keys.set_bit(menu_key::enter, true);
    update_menu(*m_app, 0.0f);
    EXPECT_FALSE(m_app->menu);
    EXPECT_EQ(nav_top(m_app->core().nav), "amber");
}

TEST_F(MenuOpenGame, AKeyHeldWhileTheMenuIsBuiltIsNoPressOnIt) {
    // Enter is already down when the menu is built, as it would be when a key press led to the
    // menu. The first update must treat it as held, not as new.
    m_app->input.held_keys.set_bit(menu_key::enter, true);
    build_mod_selector(*m_app);
    update_menu(*m_app, 0.0f);
    EXPECT_TRUE(m_app->menu);
    // Letting go of the key is no press either, so the menu stays.
    m_app->input.held_keys.set_bit(menu_key::enter, false);
    update_menu(*m_app, 0.0f);
    EXPECT_TRUE(m_app->menu);
}

TEST_F(MenuOpenGame, ConsoleJobsNeverPressTheUpdateButton) {
    test::LogCapture logs;
    {
        // Marks what is dispatched inside this block as coming from a console job; the mark ends
        // with the block.
        const AgentInputScope agent;
        dispatch_menu_action(*m_app, ApplyUpdate{});
    }
    // This message would show that the update had been attempted. Its absence, together with the
    // logged refusal, proves that the action was stopped before that.
    EXPECT_EQ(logs.count("Nothing is staged"), 0u);
    EXPECT_EQ(logs.count("not pressed by console jobs"), 1u);
}

}  // namespace
}  // namespace quorvane::shell

/*
 * Sends window events one at a time through on_window_event into a real App and checks what they
 * leave in its input state, its guests' memory, the clipboard and the navigation. Who gets a key
 * depends on state the tests set beforehand: a shown menu keeps text from the game, an open
 * console takes it, and otherwise the running game has it. Key repeats are judged by time and by
 * frames, so a test must choose between sending an event many frames later and sending it in the
 * same turn. Games come from small wasm fixtures, and some of their answers are set by writing
 * guest memory.
 */
#include "shell/window_event.h"

#include "gpu/gpu_state.h"
#include "host/guest_world.h"
#include "shell/app.h"
#include "shell/key_codes.h"
#include "shell/shell_test_app.h"

namespace quorvane::shell {
namespace {

namespace we = window_event;

// Physical key codes. 0 is a real key here, so a press without a known physical key has to pass
// nullopt and not 0.
constexpr uint8_t code_backquote = 0;
constexpr uint8_t code_c = 21;
constexpr uint8_t code_v = 40;
constexpr uint8_t code_alt_left = 50;
// Where the fixtures look for the length of the selection and for the mod's answer about Escape:
// two four-byte values side by side in guest memory.
constexpr uint32_t selection_length_addr = 0x200;
constexpr uint32_t keeps_escape_answer_addr = 0x204;

// Gives the App a client size without a real window. The scale factor stays 1.0, so any scaling a
// test sees comes from the size against the logical 1280 by 800.
class FakeWindow final : public AppWindow {
public:
    FakeWindow(uint32_t width, uint32_t height) : m_width(width), m_height(height) {}
    void request_redraw() override {}
    std::pair<uint32_t, uint32_t> client_size() const override { return {m_width, m_height}; }
    double scale_factor() const override { return 1.0; }
    NativeHandles native_handles() const override { return {}; }

private:
    uint32_t m_width;
    uint32_t m_height;
};

we::LogicalKey named(we::NamedKey key) { return {we::LogicalKey::Kind::Named, key, {}}; }
we::LogicalKey character(std::string text) { return {we::LogicalKey::Kind::Character, we::NamedKey::Other, text}; }

// A repeat comes as a desktop's key repeat does, half a second after the press.
constexpr uint32_t repeat_delay_ms = 500;
// Half a second at 60 frames a second. The two constants belong together: changing one alone would
// give repeats whose time and frame count disagree.
constexpr uint64_t frames_in_repeat_delay = 30;

// A press is stamped 0 and a repeat 500, so by its time stamp a repeat lies half a second after
// its press. Tests about timing build their own we::Key and do not use this.
we::Key press(std::optional<uint8_t> physical, we::LogicalKey logical, std::optional<std::string> text = {},
              bool repeat = false) {
    return we::Key{physical, std::move(logical), std::move(text), true, repeat, repeat ? repeat_delay_ms : 0};
}
we::Key release(std::optional<uint8_t> physical, we::LogicalKey logical) {
    return we::Key{physical, std::move(logical), {}, false, false, 0};
}

// Eight keys to a byte, lowest bit first: bit 47 is the top bit of byte 5, and bit 255 the top bit
// of byte 31.
bool key_bit_set(App& app, uint8_t bit) { return (app.input.key_bits()[bit / 8] >> (bit % 8)) & 1; }

class WindowEventTest : public ::testing::Test {
protected:
    // The console starts closed, as for a player: then the game has the keyboard.
    static host::AppOptions options(bool app_mode = false) {
        host::AppOptions options;
        options.console_collapsed = true;
        // The same name the Escape cases give their running game, so in app mode that game is the
        // App's own.
        if (app_mode) options.app_id = "beta";
        return options;
    }
    // The App comes up with its menu shown. Tests that want keys to reach a game close it first or
    // call run_game.
    void SetUp() override { m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/events_shell.wasm", {}, options())); }

    void send(const WindowEvent& event) {
        // A held key's repeats come the desktop's repeat delay after its press, many frames later.
        if (const auto* key = std::get_if<we::Key>(&event); key && key->repeat)
            m_app->input.frames_taken += frames_in_repeat_delay;
        send_now(event);
    }
    // An event read in the same turn of the event loop as the one before it.
    void send_now(const WindowEvent& event) { on_window_event(*m_app, m_loop, event); }
    void tap_key(uint8_t code, we::LogicalKey logical, std::optional<std::string> text = {}) {
        send(press(code, logical, std::move(text)));
        send(release(code, logical));
    }

    // What the guests will read as typed text: the key ring's unread bytes, then what still waits.
    std::string typed() {
        // What the console got, which the host keeps out of the shared memory, comes after.
        return test_app::game_typed_bytes(*m_app) + test_app::console_typed_bytes(*m_app);
    }

    // The presses of Space the next `frames` frames show: a key still down from the frames
    // before is no new one.
    int space_presses(int frames) {
        int presses = 0;
        for (int n = 0; n < frames; ++n) {
            // One round is one frame as a guest sees it: the input is brought up to date, the key
            // is looked at, and then the latch and the frame's keys are let go so that the next
            // waiting tap can show. m_space_was_down lives in the fixture, so a key held over from
            // an earlier call is not counted again.
            m_app->input.replay_pointer_sample();
            const bool down = key_bit_set(*m_app, 8);
            if (down && !m_space_was_down) ++presses;
            m_space_was_down = down;
            m_app->input.release_latch();
            m_app->input.end_frame_keys();
        }
        return presses;
    }

    // Loads the game into the core under this name and makes it the active one, which is the name
    // pastes are queued for. The menu has to go, because it would keep the keyboard from the game.
    void run_game(const std::string& name, std::string_view fixture) {
        EXPECT_OK(host::load_mod_bytes(m_app->core(), name, test_app::fixture_bytes(fixture)));
        m_app->host().active_mod_name = name;
        m_app->menu.reset();
    }

    void set_selection(std::string_view text) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        host::write_guest_memory(m_app->world(), host::console_selection_addr, {bytes, text.size()});
        // The length is in bytes, not characters, and is written apart from the text: "héllo"
        // gives 6.
        const uint32_t length = static_cast<uint32_t>(text.size());
        host::write_guest_memory(m_app->world(), selection_length_addr,
                                 {reinterpret_cast<const uint8_t*>(&length), sizeof length});
    }
    void set_keeps_escape_answer(int32_t answer) {
        host::write_guest_memory(m_app->world(), keeps_escape_answer_addr,
                                 {reinterpret_cast<const uint8_t*>(&answer), sizeof answer});
    }

    // The modifiers are set back to none at the end, so that keys a test sends afterwards are
    // plain ones.
    void paste_with_control_v() {
        send(we::ModifiersChanged{App::modifier_control});
        tap_key(code_v, character("v"), "v");
        send(we::ModifiersChanged{0});
    }

    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
    test_app::RecordingLoop m_loop;
    bool m_space_was_down = false;
};

TEST_F(WindowEventTest, CloseRequestLeavesTheLoop) {
    send(we::CloseRequested{});
    EXPECT_TRUE(m_loop.exiting());
}

TEST_F(WindowEventTest, FocusAndOcclusionCountActivityFlips) {
    struct Step {
        WindowEvent event;
        uint32_t transitions;
        const char* log;
    };
    // The window is active while it is focused and not occluded, and the counter moves when that
    // joint answer changes, not with every event. Gaining the focus while still hidden therefore
    // counts nothing; the second flip comes when the window is uncovered.
    const Step steps[] = {
        {we::Focused{false}, 1, "lifecycle: Focused(false)"},
        {we::Occluded{true}, 1, "lifecycle: Occluded(true)"},   // already inactive
        {we::Focused{true}, 1, "lifecycle: Focused(true)"},     // still occluded
        {we::Occluded{false}, 2, "lifecycle: Occluded(false)"}, // active again
        {we::Focused{true}, 2, "lifecycle: Focused(true)"},     // no change
    };
    test::LogCapture logs;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        send(steps[i].event);
        EXPECT_EQ(m_app->host().lifecycle_transitions, steps[i].transitions);
        // The capture runs over all steps and "Focused(true)" comes twice, so the count can be
        // more than one.
        EXPECT_GE(logs.count_exact(steps[i].log), 1u);
    }
    EXPECT_TRUE(m_app->host().window_focused);
    EXPECT_TRUE(m_app->host().window_visible);
}

TEST_F(WindowEventTest, TransitionCounterWrapsAt31Bits) {
    m_app->host().lifecycle_transitions = 0x7FFF'FFFF;
    send(we::Focused{false});
    // The count is kept to 31 bits: 0x7FFFFFFF + 1 becomes 0 and not 0x80000000, which a reader
    // with signed 32-bit numbers would see as negative.
    EXPECT_EQ(m_app->host().lifecycle_transitions, 0u);
}

TEST_F(WindowEventTest, ResizeAndScaleWithoutGpuOnlyLog) {
    test::LogCapture logs;
    send(we::Resized{1920, 1080});
    send(we::ScaleFactorChanged{1.5});
    EXPECT_EQ(logs.count_exact("Resized: 1920x1080"), 1u);
    EXPECT_EQ(logs.count_exact("scale factor changed -> 1.5"), 1u);
    // Without a GPU state there is no surface to measure, so the published screen stays at its
    // starting size.
    EXPECT_EQ(m_app->host().window_width, 1280u);
    EXPECT_EQ(m_app->host().window_height, 800u);
}

TEST_F(WindowEventTest, ResizeAndScalePublishTheLogicalScreen) {
    // A state without a surface or device: resizing only changes its configuration.
    m_app->gpu = std::make_unique<gpu::GpuState>();
    struct Case {
        WindowEvent event;
        uint32_t width, height;
    };
    // The published size is the surface divided by the last scale factor, which holds for later
    // resizes too: 1920 by 1080 at 2.0 is 960 by 540, and 2560 by 1600 is then 1280 by 800.
    const Case cases[] = {
        {we::Resized{1920, 1080}, 1920, 1080},
        {we::ScaleFactorChanged{2.0}, 960, 540},
        {we::Resized{2560, 1600}, 1280, 800},
        {we::Resized{0, 0}, 1280, 800},  // a minimised window keeps the last size
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        send(cases[i].event);
        EXPECT_EQ(m_app->host().window_width, cases[i].width);
        EXPECT_EQ(m_app->host().window_height, cases[i].height);
    }
    // With a fixed aspect the guests keep a 1280 by 800 screen whatever the window's shape; by the
    // scale factor alone this resize would have given 500 by 500.
    m_app->gpu->fixed_aspect = true;
    send(we::Resized{1000, 1000});
    EXPECT_EQ(m_app->host().window_width, 1280u);
    EXPECT_EQ(m_app->host().window_height, 800u);
}

TEST_F(WindowEventTest, CursorMovesInLogicalUnits) {
    struct Case {
        const char* name;
        bool gpu, fixed_aspect, window;
        double x, y;
        float lx, ly;
    };
    // The window case scales by its client size, 1280 * 1280 / 2560 = 640. With a fixed aspect,
    // 1280 by 800 fits into 1920 by 1080 at 1.35, the smaller of 1.5 and 1.35, so the picture is
    // 1728 wide between bars of 96: x 96 is its left edge, and x 1824 gives (1824 - 96) / 1.35 =
    // 1280. Without it the position is divided by the surface scale, 1000 / 2 = 500.
    const Case cases[] = {
        {"no gpu, no window: physical", false, false, false, 300, 200, 300, 200},
        {"window client size", false, false, true, 1280, 800, 640, 400},
        {"fixed aspect left bar", true, true, false, 96, 0, 0, 0},
        {"fixed aspect far corner", true, true, false, 1824, 1080, 1280, 800},
        {"surface scale", true, false, false, 1000, 500, 500, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both go first, as a GPU state or window left from the case before would change how the
        // next position is scaled.
        m_app->gpu.reset();
        m_app->window.reset();
        if (c.gpu) {
            m_app->gpu = std::make_unique<gpu::GpuState>();
            m_app->gpu->surface_config.width = 1920;
            m_app->gpu->surface_config.height = 1080;
            m_app->gpu->fixed_aspect = c.fixed_aspect;
            m_app->gpu->surface_scale = c.fixed_aspect ? 1.0f : 2.0f;
        }
        if (c.window) m_app->window = std::make_shared<FakeWindow>(2560, 1600);
        send(we::CursorMoved{c.x, c.y});
        EXPECT_FLOAT_EQ(m_app->input.pointer_x, c.lx);
        EXPECT_FLOAT_EQ(m_app->input.pointer_y, c.ly);
    }
}

TEST_F(WindowEventTest, WheelCountsLines) {
    send(we::Wheel{48.0f, WheelUnit::Pixels});
    // Sixteen pixels make a line, so 48 are 3. Later events add to the sum and do not replace it:
    // 3 - 1 leaves 2.
    EXPECT_FLOAT_EQ(m_app->input.wheel, 3.0f);
    send(we::Wheel{-1.0f, WheelUnit::Lines});
    EXPECT_FLOAT_EQ(m_app->input.wheel, 2.0f);
}

TEST_F(WindowEventTest, MouseButtonsSetTheirBits) {
    m_app->menu.reset();
    struct Step {
        we::MouseInput event;
        uint8_t buttons;
    };
    // Left is 1, right 2 and middle 4, and a release takes away its own bit alone: 7 without right
    // is 5, and without left 4. Any other button leaves the mask as it is.
    const Step steps[] = {
        {{true, we::MouseButton::Left}, 1},   {{true, we::MouseButton::Right}, 3},
        {{true, we::MouseButton::Middle}, 7}, {{true, we::MouseButton::Other}, 7},
        {{false, we::MouseButton::Right}, 5}, {{false, we::MouseButton::Left}, 4},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        send(steps[i].event);
        EXPECT_EQ(m_app->input.mouse_buttons, steps[i].buttons);
        EXPECT_EQ(m_app->input.buttons_out, steps[i].buttons);
    }
    // mouse_buttons holds the mouse alone, while buttons_out is what goes out after touch is
    // merged in as the left button. Letting go of the last mouse button must not lift a finger
    // that is still down.
    m_app->input.touch_down = true;
    send(we::MouseInput{false, we::MouseButton::Middle});
    EXPECT_EQ(m_app->input.mouse_buttons, 0u);
    EXPECT_EQ(m_app->input.buttons_out, 1u);  // the replayed touch still holds the pointer
}

TEST_F(WindowEventTest, LeftReleaseOnTheBackChipLeavesTheGame) {
    run_game("alpha", "shell/events_mod.wasm");
    // The last name is where the player is and the one before it is where the back chip leads.
    m_app->core().nav = {"games", "alpha"};
    // With neither window nor GPU state the position is taken as it stands, so 20, 20 is the
    // logical point on the chip.
    send(we::CursorMoved{20, 20});
    send(we::MouseInput{true, we::MouseButton::Left});
    // The press alone changes nothing but the button; leaving waits for the release. The release
    // must clear both masks even though it is spent on the chip, or the button would seem held in
    // the menu.
    EXPECT_EQ(m_app->input.mouse_buttons, 1u);
    test::LogCapture logs;
    send(we::MouseInput{false, we::MouseButton::Left});
    EXPECT_EQ(logs.count_exact("back chip: leaving alpha for games"), 1u);
    EXPECT_TRUE(m_app->menu.has_value());
    EXPECT_TRUE(m_app->world().mods.empty());
    EXPECT_EQ(m_app->input.mouse_buttons, 0u);
    EXPECT_EQ(m_app->input.buttons_out, 0u);
}

TEST_F(WindowEventTest, ElevenTouchesFillTenSlotsAndTheLastDrivesThePointer) {
    m_app->menu.reset();
    m_app->window = std::make_shared<FakeWindow>(2560, 1600);
    // Fingers 1 to 10 fill the slots in turn. The eleventh finds none free and is not stored, yet
    // as the newest finger it still becomes the one that drives the pointer.
    for (uint64_t id = 1; id <= 11; ++id) send(we::Touch{TouchPhase::Started, id, 200.0 * id, 100.0});
    EXPECT_EQ(m_app->input.active_touch_count(), touch_slot_count);
    EXPECT_TRUE(m_app->input.primary_is_touch);
    EXPECT_EQ(m_app->input.primary_touch_id, 11u);
    for (const auto& slot : m_app->input.touch_slots) EXPECT_NE(slot.id, 11u);
    // Positions arrive in logical units: half the window's pixels.
    EXPECT_FLOAT_EQ(m_app->input.touch_slots[0].x, 100.0f);
    EXPECT_FLOAT_EQ(m_app->input.touch_slots[0].y, 50.0f);
    EXPECT_TRUE(m_app->input.touch_seen);
}

TEST_F(WindowEventTest, ADemotedFingerDoesNotGetThePointerBack) {
    m_app->menu.reset();
    send(we::Touch{TouchPhase::Started, 1, 100, 100});
    send(we::Touch{TouchPhase::Started, 2, 300, 300});
    EXPECT_EQ(m_app->input.primary_touch_id, 2u);
    send(we::Touch{TouchPhase::Ended, 2, 300, 300});
    EXPECT_FALSE(m_app->input.primary_is_touch);
    EXPECT_EQ(m_app->input.active_touch_count(), 1u);
    // down 1, up 1 (handed over), down 2, up 2; nothing hands the pointer back to finger 1
    ASSERT_EQ(m_app->input.pointer_samples.size(), 4u);
    EXPECT_FALSE(m_app->input.pointer_samples.back().down);
    // A takeover is an up that is made because another finger took the pointer, as for finger 1
    // here. Finger 2 really was lifted, so its up must not carry the mark.
    EXPECT_FALSE(m_app->input.pointer_samples.back().takeover);
}

TEST_F(WindowEventTest, SharedAndUnmappedKeyBits) {
    struct Step {
        uint8_t code;
        bool pressed;
        uint8_t bit;
        bool set;
    };
    // Both shift keys share bit 11, which stays set until the second of them is up; clearing it on
    // the first release would lose a shift still held. A physical key without a bit of its own
    // goes to bit 255.
    const Step steps[] = {
        {key_code::shift_left, true, 11, true},   {key_code::shift_right, true, 11, true},
        {key_code::shift_left, false, 11, true},  {key_code::shift_right, false, 11, false},
        {code_alt_left, true, 255, true},         {code_alt_left, false, 255, false},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const auto& s = steps[i];
        we::LogicalKey logical = named(we::NamedKey::Other);
        send(s.pressed ? press(s.code, logical) : release(s.code, logical));
        EXPECT_EQ(key_bit_set(*m_app, s.bit), s.set);
    }
}

TEST_F(WindowEventTest, NamedKeysQueueTheirCodesOnEveryRepeat) {
    m_app->menu.reset();
    const std::pair<we::NamedKey, uint8_t> keys[] = {
        {we::NamedKey::Enter, 10},   {we::NamedKey::Tab, 9},        {we::NamedKey::Space, 32},
        {we::NamedKey::ArrowDown, 2}, {we::NamedKey::ArrowUp, 1},   {we::NamedKey::Backspace, 8},
        {we::NamedKey::Delete, 127}, {we::NamedKey::Other, 0},
    };
    std::string expected;
    for (const auto& [key, code] : keys) {
        // No physical key is given, so the code can come from the logical key alone. A key without
        // a code of its own queues nothing, which is why 0 is left out of the expected text.
        send(press(std::nullopt, named(key)));
        if (code) expected.push_back(static_cast<char>(code));
    }
    EXPECT_EQ(typed(), expected);

    const we::LogicalKey backspace = named(we::NamedKey::Backspace);
    const std::string before = typed();
    send(press(key_code::backspace, backspace));
    send(press(key_code::backspace, backspace, {}, true));
    // Typing follows every press event, flagged as a repeat or not, while the key bit stays set
    // through all of them and is cleared by the one release.
    send(press(key_code::backspace, backspace));  // held without the repeat flag
    EXPECT_EQ(typed(), before + "\b\b\b");
    EXPECT_TRUE(key_bit_set(*m_app, 47));
    send(release(key_code::backspace, backspace));
    EXPECT_FALSE(key_bit_set(*m_app, 47));
}

// Taps sent faster than a person types (xdotool with no delay) reach the window shell as one
// press with repeats a millisecond apart and one release: each is a tap of its own, in a frame
// of its own, and typed once. A desktop's key repeat, long after the press, stays one press.
TEST_F(WindowEventTest, TapsTheWindowShellTookForRepeatsEachShowAsAPress) {
    m_app->menu.reset();
    const we::LogicalKey space = named(we::NamedKey::Space);
    send(we::Key{key_code::space, space, " ", true, false, 1000});
    // send_now leaves the frame count alone, so these repeats come within the press's own frame
    // and 1 to 5 ms after it. That makes each a tap of its own.
    for (uint32_t n = 1; n < 6; ++n) send_now(we::Key{key_code::space, space, " ", true, true, 1000 + n});
    send(release(key_code::space, space));
    // Two taps need a frame with the key up between them, or a guest would see one long press. Six
    // taps take about twelve frames, and fourteen leave room to see that no seventh follows.
    EXPECT_EQ(space_presses(14), 6);
    EXPECT_EQ(typed(), "      ");

    // Taps read across a slow frame: the second one's stamp is long after the first's, but it
    // came in the frame right after it. The key shows up for a frame between the two, held or not.
    for (const bool held_after : {false, true}) {
        SCOPED_TRACE(held_after);
        send(we::Key{key_code::space, space, " ", true, false, 3000});
        EXPECT_EQ(space_presses(1), 1);
        // Half a second by the clock, but just one frame after the press: the frames decide, and
        // it counts as a new tap. The next three frames have room for the key to go up and come
        // down again.
        send_now(we::Key{key_code::space, space, " ", true, true, 3000 + repeat_delay_ms});
        if (!held_after) send(release(key_code::space, space));
        EXPECT_EQ(space_presses(3), 1);
        if (held_after) {
            // The second tap has had no release yet, so after its press has shown the key has to
            // stay down.
            EXPECT_TRUE(key_bit_set(*m_app, 8));
            send(release(key_code::space, space));
            EXPECT_EQ(space_presses(2), 0);
        }
    }

    // A key held down: its repeats come many frames after its press and are no new presses.
    send(we::Key{key_code::space, space, " ", true, false, 4000});
    EXPECT_EQ(space_presses(30), 1);
    send(we::Key{key_code::space, space, " ", true, true, 4000 + repeat_delay_ms});
    EXPECT_EQ(space_presses(3), 0);
    EXPECT_TRUE(key_bit_set(*m_app, 8));
    send(release(key_code::space, space));
    EXPECT_EQ(space_presses(2), 0);
}

// Where the display server stamps its key events, its stamps decide: a burst of taps read over
// two slow frames is still six presses, and a desktop's key repeat read in the very frame after
// its press (the events waited behind a slow frame) is no press.
TEST_F(WindowEventTest, TheServersStampsTellFoldedTapsFromKeyRepeats) {
    m_app->menu.reset();
    const we::LogicalKey space = named(we::NamedKey::Space);
    // read_ms is when the event was read and server_ms the display server's own stamp. The cases
    // set the two against each other to show which one is believed. A release carries no text.
    auto key = [&](bool pressed, bool repeat, uint32_t read_ms, uint32_t server_ms) {
        we::Key k{key_code::space, space, pressed ? std::optional<std::string>(" ") : std::nullopt, pressed, repeat,
                  read_ms};
        k.server_time_ms = server_ms;
        return k;
    };
    // Six taps a millisecond apart on the server, read over frames and seconds of ours; the
    // server's clock wraps in the middle of them.
    const uint32_t t = 0xFFFF'FFFEu;
    // The third tap's stamp wraps to 0. Unsigned subtraction still gives 1 ms between neighbours,
    // so the wrap does not look like a long pause.
    send_now(key(true, false, 1000, t));
    send_now(key(true, true, 1000, t + 1));
    send_now(key(true, true, 1000, t + 2));
    // Two frames have room for one of the three taps, down and up again. The other two wait and
    // are shown with the three sent next, which makes the five counted below.
    EXPECT_EQ(space_presses(2), 1);
    m_app->input.frames_taken += frames_in_repeat_delay;
    for (uint32_t n = 3; n < 6; ++n) send_now(key(true, true, 1000 + repeat_delay_ms, t + n));
    send_now(key(false, false, 1000 + repeat_delay_ms, t + 6));
    EXPECT_EQ(space_presses(14), 5);

    // A key held down half a second, its press and first repeat read together after a slow frame.
    send_now(key(true, false, 4000, 9000));
    // Read 1 ms after the press but stamped 500 ms after it, so it is the desktop's repeat and
    // adds no press. Judged by the reading time it would pass for a second tap.
    send_now(key(true, true, 4001, 9000 + repeat_delay_ms));
    EXPECT_EQ(space_presses(3), 1);
    EXPECT_TRUE(key_bit_set(*m_app, 8));
    send_now(key(false, false, 4002, 9000 + repeat_delay_ms + 10));
    EXPECT_EQ(space_presses(2), 0);

    // A press SDL made up from the keyboard's state as the window got the focus (no stamp), then
    // the same press read from the queue a frame later, and the desktop's repeats: one press.
    // Pressed again, stamps count as before.
    we::Key made_up{key_code::space, space, " ", true, false, 6000};
    send_now(made_up);
    EXPECT_EQ(space_presses(1), 1);
    // These are stamped 40 ms apart, but the press before them has no stamp to measure from, so
    // none is taken for a tap of its own until the key has been released.
    for (uint32_t n = 0; n < 3; ++n) send_now(key(true, true, 6020 + n, 12000 + 40 * n));
    EXPECT_EQ(space_presses(3), 0);
    EXPECT_TRUE(key_bit_set(*m_app, 8));
    send_now(key(false, false, 6030, 12100));
    // This press is stamped again, so the repeat 1 ms later is once more a tap, and two presses
    // show.
    send_now(key(true, false, 6040, 13000));
    send_now(key(true, true, 6041, 13001));
    send_now(key(false, false, 6042, 13002));
    EXPECT_EQ(space_presses(6), 2);
}

TEST_F(WindowEventTest, GraveAndTildeToggleTheConsoleOncePerPress) {
    m_app->menu.reset();
    send(press(code_backquote, character("`"), "`"));
    EXPECT_FLOAT_EQ(m_app->world().console_target, 1.0f);
    EXPECT_EQ(test_app::guest_byte(*m_app, host::console_state_addr), 1u);
    // Neither a flagged repeat nor a second press without a release between them toggles again.
    // Otherwise holding the key would make the console flap open and shut.
    send(press(code_backquote, character("`"), "`", true));
    send(press(code_backquote, character("`"), "`"));
    EXPECT_FLOAT_EQ(m_app->world().console_target, 1.0f);
    send(release(code_backquote, character("`")));
    send(press(code_backquote, character("~"), "~"));  // shifted
    EXPECT_FLOAT_EQ(m_app->world().console_target, 0.0f);
    // The guests read the console's state from this byte: 1 after it was told to open, 2 after it
    // was told to close.
    EXPECT_EQ(test_app::guest_byte(*m_app, host::console_state_addr), 2u);
    EXPECT_EQ(typed(), "");
    // A key whose text is only its own string still toggles.
    send(press(std::nullopt, character("`")));
    EXPECT_FLOAT_EQ(m_app->world().console_target, 1.0f);
}

TEST_F(WindowEventTest, TextGoesToTheGameOrTheConsoleNotTheMenu) {
    struct Case {
        const char* name;
        bool menu;
        float console_target;
        bool typed;
    };
    const Case cases[] = {
        {"game", false, 0.0f, true},
        {"menu", true, 0.0f, false},
        {"menu with the console open", true, 1.0f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // typed() reads the key ring as well as the waiting text, so each of these stores has to
        // be emptied or a case would see the text of the one before.
        m_app->world().typed_chars.clear();
        m_app->host().console_typing = {};
        test_app::poke(*m_app, host::key_ring_addr, 0);
        test_app::poke(*m_app, host::key_ring_addr + 1, 0);
        if (c.menu) m_app->menu.emplace(); else m_app->menu.reset();
        m_app->world().console_target = c.console_target;
        send(press(key_code::key_a, character("a"), "a"));
        send(release(key_code::key_a, character("a")));
        send(we::ImeCommit{"\xC3\xA9"});
        // A dead key is just the first half of a composed character, so it types nothing; the
        // finished character comes as an ImeCommit like the one above.
        send(press(std::nullopt, we::LogicalKey{we::LogicalKey::Kind::Dead, we::NamedKey::Other, {}}));
        EXPECT_EQ(typed(), c.typed ? "a\xC3\xA9" : "");
    }
}

TEST_F(WindowEventTest, ControlChordsTypeNothing) {
    m_app->menu.reset();
    // Either modifier turns a key into a shortcut, and that goes for named keys such as Enter and
    // for keys without a physical code as well as for letters.
    for (uint32_t modifier : {App::modifier_control, App::modifier_logo}) {
        SCOPED_TRACE(modifier);
        send(we::ModifiersChanged{modifier});
        tap_key(key_code::key_a, character("a"), "a");
        tap_key(key_code::enter, named(we::NamedKey::Enter));
        send(press(std::nullopt, character("b"), "b"));  // unidentified physical key
    }
    EXPECT_EQ(typed(), "");
}

TEST_F(WindowEventTest, CopySendsTheConsoleSelectionToTheClipboard) {
    auto clipboard = std::make_shared<platform::MemoryClipboard>();
    m_app->clipboard = clipboard;
    EXPECT_OK(clipboard->set_text("before"));
    send(we::ModifiersChanged{App::modifier_control});

    test::LogCapture logs;
    tap_key(code_c, character("c"), "c");  // no selection
    // With no selection the shortcut leaves the clipboard as it was. Writing an empty text would
    // destroy what the user had copied elsewhere.
    EXPECT_EQ(TRY_OR_FAIL(clipboard->text()), "before");
    EXPECT_EQ(logs.count("clipboard"), 0u);

    set_selection("h\xC3\xA9llo");
    tap_key(code_c, character("c"), "c");
    EXPECT_EQ(TRY_OR_FAIL(clipboard->text()), "h\xC3\xA9llo");
    // The log counts characters: the selection is six bytes long but five characters.
    EXPECT_EQ(logs.count_exact("copied 5 chars to clipboard"), 1u);

    clipboard->set_unavailable("held by another program");
    tap_key(code_c, character("c"), "c");
    EXPECT_EQ(logs.count("clipboard copy failed: "), 1u);
    EXPECT_EQ(typed(), "");
}

TEST_F(WindowEventTest, PasteShortcutsTypeAndQueueTheClipboard) {
    run_game("alpha", "shell/events_mod.wasm");
    auto clipboard = std::make_shared<platform::MemoryClipboard>();
    m_app->clipboard = clipboard;
    EXPECT_OK(clipboard->set_text("xy"));
    struct Case {
        const char* name;
        uint32_t modifiers;
        uint8_t code;
        const char* key_text;
        const char* typed;
        size_t queued;
    };
    // Shift decides for Insert: with it the key pastes, whether or not control is held too, and
    // control alone does not. A paste reaches the game twice over, as typed text and as one queue
    // entry, while a plain letter is typed and queues nothing.
    const Case cases[] = {
        {"control+V", App::modifier_control, code_v, "v", "xy", 1},
        {"shift+Insert", App::modifier_shift, key_code::insert, nullptr, "xy", 1},
        {"control+shift+Insert", App::modifier_control | App::modifier_shift, key_code::insert, nullptr, "xy", 1},
        {"control+Insert", App::modifier_control, key_code::insert, nullptr, "", 0},
        {"plain V: a held letter types on every repeat", 0, code_v, "v", "vv", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_app->world().typed_chars.clear();
        m_app->host().console_typing = {};
        test_app::poke(*m_app, host::key_ring_addr, 0);
        m_app->host().paste_queue.clear();
        send(we::ModifiersChanged{c.modifiers});
        const we::LogicalKey logical = c.key_text ? character(c.key_text) : named(we::NamedKey::Other);
        send(press(c.code, logical, c.key_text ? std::optional<std::string>(c.key_text) : std::nullopt));
        // For a shortcut the repeat has to be swallowed, but for the plain V it types a second
        // letter, hence "vv" in the last case.
        send(press(c.code, logical, c.key_text ? std::optional<std::string>(c.key_text) : std::nullopt,
                   true));  // a held shortcut pastes once
        send(release(c.code, logical));
        EXPECT_EQ(typed(), c.typed);
        ASSERT_EQ(m_app->host().paste_queue.size(), c.queued);
        if (c.queued) {
            EXPECT_EQ(m_app->host().paste_queue.front().text, "xy");
            // An entry names the game it was meant for, so that another game does not receive it.
            EXPECT_EQ(m_app->host().paste_queue.front().mod_name, "alpha");
        }
    }
}

TEST_F(WindowEventTest, LongPasteIsTypedButNotQueued) {
    run_game("alpha", "shell/events_mod.wasm");
    auto clipboard = std::make_shared<platform::MemoryClipboard>();
    m_app->clipboard = clipboard;
    // Longer than a queue entry may be, yet below the cap on typed text. The two limits are
    // separate, so the paste is left out of the queue and still typed in full.
    EXPECT_OK(clipboard->set_text(std::string(70'000, 'a')));
    paste_with_control_v();
    EXPECT_TRUE(m_app->host().paste_queue.empty());
    EXPECT_EQ(typed(), std::string(70'000, 'a'));
}

TEST_F(WindowEventTest, AHugePasteIsTypedUpToTheCapInWholeCharacters) {
    run_game("alpha", "shell/events_mod.wasm");
    auto clipboard = std::make_shared<platform::MemoryClipboard>();
    m_app->clipboard = clipboard;
    std::string text = "a";
    // The single "a" in front puts every "é" at an odd offset, so the cap falls inside the last
    // one. With a cap of 4 the text would be "aéé", 5 bytes; cutting at 4 would split the second
    // "é", so 3 bytes are typed, one below the cap.
    for (size_t i = 0; i < max_typed_paste_bytes / 2; ++i) text += "\xC3\xA9";
    ASSERT_EQ(text.size(), max_typed_paste_bytes + 1);
    EXPECT_OK(clipboard->set_text(text));
    test::LogCapture logs;
    paste_with_control_v();
    const std::string got = typed();
    EXPECT_EQ(got, text.substr(0, max_typed_paste_bytes - 1));  // the last character would be cut
    EXPECT_EQ(logs.count("typed only up to"), 1u);
}

TEST_F(WindowEventTest, WithoutItsOwnClipboardTheAppUsesTheProcessOne) {
    run_game("alpha", "shell/events_mod.wasm");
    auto process_clipboard = std::make_shared<platform::MemoryClipboard>();
    // The process clipboard is shared by all tests in this program, so the one found here is put
    // back, and that before the checks that could end the test early.
    const auto previous = platform::system_clipboard();
    platform::set_system_clipboard(process_clipboard);
    m_app->clipboard.reset();
    EXPECT_OK(process_clipboard->set_text("sys"));
    paste_with_control_v();
    set_selection("sel");
    send(we::ModifiersChanged{App::modifier_control});
    tap_key(code_c, character("c"), "c");
    platform::set_system_clipboard(previous);
    EXPECT_EQ(typed(), "sys");
    EXPECT_EQ(TRY_OR_FAIL(process_clipboard->text()), "sel");
}

TEST_F(WindowEventTest, AFifthPasteDropsTheOldest) {
    run_game("alpha", "shell/events_mod.wasm");
    auto clipboard = std::make_shared<platform::MemoryClipboard>();
    m_app->clipboard = clipboard;
    for (const char* text : {"p1", "p2", "p3", "p4", "p5"}) {
        EXPECT_OK(clipboard->set_text(text));
        paste_with_control_v();
    }
    std::vector<std::string> queued;
    for (const auto& paste : m_app->host().paste_queue) queued.push_back(paste.text);
    // The queue holds four entries. The fifth paste pushes out the one at the front, and the rest
    // keep their order.
    EXPECT_EQ(queued, (std::vector<std::string>{"p2", "p3", "p4", "p5"}));
}

TEST_F(WindowEventTest, PasteIsNotQueuedWhileTheMenuOrConsoleHasTheKeyboard) {
    auto clipboard = std::make_shared<platform::MemoryClipboard>();
    m_app->clipboard = clipboard;
    EXPECT_OK(clipboard->set_text("xy"));
    paste_with_control_v();  // the menu is shown
    EXPECT_TRUE(m_app->host().paste_queue.empty());
    EXPECT_EQ(typed(), "");

    m_app->menu.reset();
    m_app->world().console_target = 1.0f;
    // An open console takes the paste as typed text alone; a queue entry would hand the same text
    // to the game behind it.
    paste_with_control_v();
    EXPECT_TRUE(m_app->host().paste_queue.empty());
    EXPECT_EQ(typed(), "xy");  // typed into the console

    m_app->world().console_target = 0.0f;
    clipboard->set_unavailable("no owner");
    paste_with_control_v();
    EXPECT_TRUE(m_app->host().paste_queue.empty());
    // The clipboard could not be read, so nothing is added; the "xy" is still the text of the
    // paste before.
    EXPECT_EQ(typed(), "xy");
}

// One press of Escape: the fields down to nav set up the state before it, and the rest is what
// must hold after it. An empty keeps_answer leaves the guest's memory alone, and an empty
// keeps_entry writes no storage entry.
struct EscapeCase {
    const char* name;
    bool app_mode;
    bool in_menu;
    float console_target;
    const char* game_fixture;  // nullptr: no game runs
    std::optional<int32_t> keeps_answer;
    std::optional<std::string> keeps_entry;
    std::vector<std::string> nav;
    // Outcome
    bool key_queued;
    std::vector<std::string> nav_after;
    bool menu_after;
    std::vector<std::string> mods_after;
};

TEST_F(WindowEventTest, EscapeGoesToTheGameOrBack) {
    // The cases follow the order in which Escape is decided. An open console gets the key first,
    // and a menu without it ignores the key. In app mode the game gets it, as there is nothing to
    // go back to. Then the mod's own answer counts, any value but 0 keeping the key, and it
    // outranks the storage entry; the entry keeps the key when it is exactly "1", so "1\n" does
    // not. Otherwise Escape goes back: to the name below, or to the menu if that is "games" or
    // there is none.
    const EscapeCase cases[] = {
        {"menu", false, true, 0.0f, nullptr, {}, {}, {"games"}, false, {"games"}, true, {}},
        {"menu with the console open", false, true, 1.0f, nullptr, {}, {}, {"games"}, true, {"games"}, true, {}},
        {"a game with the console open", false, false, 1.0f, "shell/events_mod.wasm", {}, {}, {"games", "beta"},
         true, {"games", "beta"}, false, {"beta"}},
        {"app mode", true, false, 0.0f, "shell/events_mod.wasm", {}, {}, {"games", "alpha", "beta"}, true,
         {"games", "alpha", "beta"}, false, {"beta"}},
        {"two names: back to the one below", false, false, 0.0f, "shell/events_mod.wasm", {}, {},
         {"games", "alpha", "beta"}, false, {"games", "alpha"}, false, {"alpha"}},
        {"one name: the games menu", false, false, 0.0f, "shell/events_mod.wasm", {}, {}, {"beta"}, false,
         {"beta", "games"}, true, {}},
        {"back to the menu at the bottom", false, false, 0.0f, "shell/events_mod.wasm", {}, {}, {"games", "beta"},
         false, {"games"}, true, {}},
        {"the mod keeps it", false, false, 0.0f, "shell/events_mod_keeps.wasm", 7, {}, {"games", "beta"}, true,
         {"games", "beta"}, false, {"beta"}},
        {"the mod's no beats the entry", false, false, 0.0f, "shell/events_mod_keeps.wasm", 0, "1",
         {"games", "beta"}, false, {"games"}, true, {}},
        {"the entry keeps it", false, false, 0.0f, "shell/events_mod.wasm", {}, "1", {"games", "beta"}, true,
         {"games", "beta"}, false, {"beta"}},
        {"an entry other than 1", false, false, 0.0f, "shell/events_mod.wasm", {}, "1\n", {"games", "beta"}, false,
         {"games"}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so that an entry or an installed game does not carry over
        // into the next.
        test::TempDir dir;
        m_app = TRY_OR_FAIL(test_app::make_app(dir, "shell/events_shell.wasm", {}, options(c.app_mode)));
        // Going back opens a game by name from the storage folder, so "alpha" has to be installed
        // there; "beta" is loaded straight from its bytes.
        test_app::install_game(dir, "alpha", "shell/events_mod.wasm");

        if (c.game_fixture) run_game("beta", c.game_fixture);
        if (c.in_menu) m_app->menu.emplace();
        if (c.keeps_answer) set_keeps_escape_answer(*c.keeps_answer);
        if (c.keeps_entry)
            test::write_text(m_app->host().storage_root / std::string(keeps_escape_entry_name), *c.keeps_entry);
        m_app->world().console_target = c.console_target;
        m_app->core().nav = c.nav;

        test::LogCapture logs;
        send(press(key_code::escape, named(we::NamedKey::Escape)));
        EXPECT_EQ(logs.matching("navigation: Escape at ").size(), 1u);
        EXPECT_EQ(typed(), c.key_queued ? "\x1b" : "");
        EXPECT_EQ(m_app->core().nav, c.nav_after);
        EXPECT_EQ(m_app->menu.has_value(), c.menu_after);
        std::vector<std::string> mods;
        for (const auto& mod : m_app->world().mods) mods.push_back(mod.name);
        EXPECT_EQ(mods, c.mods_after);
        // m_app belongs to the fixture and would outlive `dir`, which is removed at the end of
        // this round, so the App has to go first.
        m_app.reset();
    }
}

TEST_F(WindowEventTest, EscapeLogsWhereItWasPressed) {
    run_game("beta", "shell/events_mod.wasm");
    m_app->core().nav = {"games", "beta"};
    test::LogCapture logs;
    send(press(key_code::escape, named(we::NamedKey::Escape)));
    // The line names the last entry of the path, then whether the menu is shown and whether a game
    // is loaded. run_game closed the first and did the second.
    EXPECT_EQ(logs.count_exact("navigation: Escape at beta selector=false loaded=true"), 1u);
}

TEST_F(WindowEventTest, BackToAMissingGameKeepsTheRunningOne) {
    run_game("beta", "shell/events_mod.wasm");
    // No game called "gone" is installed. The lookup has to come before the running game is
    // unloaded, or a failed step back would leave the player with neither a game nor a menu.
    m_app->core().nav = {"games", "gone", "beta"};
    test::LogCapture logs;
    send(press(key_code::escape, named(we::NamedKey::Escape)));
    EXPECT_EQ(logs.count_exact("no game called 'gone' to open"), 1u);
    ASSERT_EQ(m_app->world().mods.size(), 1u);
    EXPECT_EQ(m_app->world().mods[0].name, "beta");
    EXPECT_FALSE(m_app->menu.has_value());
}

TEST_F(WindowEventTest, OpeningTheGameBelowDropsPastesOfTheLeftGame) {
    test_app::install_game(m_dir, "alpha", "shell/events_mod.wasm");
    run_game("beta", "shell/events_mod.wasm");
    m_app->core().nav = {"games", "alpha", "beta"};
    // Queued while "beta" is active and so meant for it. Once "alpha" has taken its place nobody
    // is left to read the entry, which is why the switch empties the queue.
    queue_paste(*m_app, "for beta");
    ASSERT_EQ(m_app->host().paste_queue.size(), 1u);
    test::LogCapture logs;
    send(press(key_code::escape, named(we::NamedKey::Escape)));
    EXPECT_EQ(logs.count_exact("navigation: replacing loaded game with 'alpha'"), 1u);
    EXPECT_EQ(logs.count_exact("navigated to 'alpha'"), 1u);
    EXPECT_TRUE(m_app->host().paste_queue.empty());
    EXPECT_EQ(m_app->host().active_mod_name, "alpha");
}

}  // namespace
}  // namespace quorvane::shell

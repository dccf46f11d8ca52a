/*
 * Plays input events into an InputState and checks what the guests read in the frames that follow.
 * Events change the state or wait in it, run_frame carries one frame's share into the fake host's
 * memory, and the tests read buttons, keys and touch slots back from there. The recurring rule is
 * that a press shorter than a frame still shows for one frame and then shows released. Further
 * tests take the routes around that state: the back chip, the games menu's own touch path, pointer
 * mapping, typed text, Escape and pastes. FakeHost records the calls it gets, so a test can tell
 * who received an event.
 */
#include "shell/input_state.h"

#include <cstring>
#include <deque>
#include <vector>

#include "core/log.h"
#include "shell/input_block.h"
#include "support/test_support.h"

namespace quorvane::shell {
namespace {

// An App around the input state: a running game with one mod unless a test changes it.
class FakeHost : public InputHost {
public:
    bool menu = false;
    bool app = false;
    size_t mods = 1;
    bool chip_hidden = false;
    // The chip is 28 wider than its label, so 50 makes it 78 wide.
    float label_width = 50.0f;
    float inset_top = 0.0f;
    float inset_left = 0.0f;
    float console = 0.0f;
    // Long enough to pass the XR block's end at 0x1100, so no section of the input block is left
    // out for want of room.
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x2000, 0);
    int menu_updates = 0;
    int returns_to_menu = 0;
    int key_ring_syncs = 0;
    std::vector<std::string> menu_keys;
    std::vector<std::string> typed;

    bool menu_present() const override { return menu; }
    bool app_mode() const override { return app; }
    size_t mods_loaded() const override { return mods; }
    bool back_chip_hidden() const override { return chip_hidden; }
    float back_chip_label_width() const override { return label_width; }
    float safe_area_top() const override { return inset_top; }
    float safe_area_left() const override { return inset_left; }
    float console_target() const override { return console; }
    std::string nav_top() const override { return "snake"; }
    // Goes through the bounds check of write_guest_bytes, so a write past the vector returns false
    // and changes no size.
    bool write_guest_memory(uint32_t address, std::span<const uint8_t> bytes) override {
        return write_guest_bytes(memory, address, bytes);
    }
    void update_menu(float) override { ++menu_updates; }
    void menu_key_input(std::string_view text) override { menu_keys.emplace_back(text); }
    void return_to_menu() override {
        ++returns_to_menu;
        // The menu stays up afterwards, so a second press of the chip on the same host would be
        // refused.
        menu = true;
    }
    void push_typed_entry(const std::array<uint8_t, 4>& bytes, uint8_t length) override {
        // The array has four bytes whatever the character; length says how many of them count.
        typed.emplace_back(reinterpret_cast<const char*>(bytes.data()), length);
    }
    void sync_guest_key_ring() override { ++key_ring_syncs; }
};

float f32_at(const std::vector<uint8_t>& memory, size_t address) {
    float value;
    std::memcpy(&value, memory.data() + address, 4);
    return value;
}

// What the guests see in one frame, after the frame's input steps.
struct SeenFrame {
    float x, y;
    uint8_t buttons;
    uint8_t slot0_phase;
};

// Keeps the order a frame needs. The replay comes first because it moves at most one waiting
// pointer sample into the state and latches it until release_latch. The wheel and the touch phases
// are used up after the write, or the guests would miss them. The keys end last, since the games
// menu still reads them after the guests' update.
SeenFrame run_frame(InputState& input, FakeHost& host) {
    input.replay_pointer_sample();
    InputBlockSource source;
    source.input = &input;
    write_input_block(host.memory, source);
    input.take_wheel();
    input.advance_touch_phases();
    input.release_latch();  // the guests' update has run
    input.end_frame_keys();  // and the games menu's
    return {f32_at(host.memory, 0x00), f32_at(host.memory, 0x04), host.memory[0x30], host.memory[0x104 + 8]};
}

// Reads the guest memory, so it tells what the last write put there and not what the state holds
// now.
bool key_bit_seen(const FakeHost& host, uint8_t bit) { return (host.memory[0x08 + bit / 8] >> (bit % 8)) & 1; }

TEST(HandleTouch, TapInOneTurnShowsOnePressedFrame) {
    InputState input;
    FakeHost host;
    handle_touch(input, host, TouchPhase::Started, 7, 300.0f, 400.0f);
    // Both events come before any frame, so two pointer samples wait, down and then up. The slot
    // does not queue, which is why the first frame reads a pressed button beside an ended touch.
    handle_touch(input, host, TouchPhase::Ended, 7, 300.0f, 400.0f);

    const SeenFrame first = run_frame(input, host);
    EXPECT_EQ(first.buttons & 1, 1);
    EXPECT_EQ(first.x, 300.0f);
    EXPECT_EQ(first.y, 400.0f);
    EXPECT_EQ(first.slot0_phase, 3);  // the touch ended within the turn

    const SeenFrame second = run_frame(input, host);
    EXPECT_EQ(second.buttons & 1, 0);
    // The release sample carries the finger's last position, unlike a cancelled touch, which moves
    // the pointer to -1.
    EXPECT_EQ(second.x, 300.0f);
    EXPECT_EQ(second.slot0_phase, 0);

    EXPECT_EQ(run_frame(input, host).buttons, 0);
    EXPECT_FALSE(input.primary_is_touch);
    EXPECT_TRUE(input.touch_seen);
}

TEST(InputState, AClickInOneTurnShowsOnePressedFrame) {
    InputState input;
    FakeHost host;
    input.press_button(1);
    input.release_button(1);
    // The live mask has already lost the button, so the pressed frame has to come from a press
    // remembered apart from it.
    EXPECT_EQ(input.mouse_buttons, 0u);
    EXPECT_EQ(run_frame(input, host).buttons, 1);
    EXPECT_EQ(run_frame(input, host).buttons, 0);
    EXPECT_EQ(run_frame(input, host).buttons, 0);
}

TEST(InputState, AClickWhileTheFramesInputIsLatchedShowsInTheNextFrame) {
    InputState input;
    FakeHost host;
    input.replay_pointer_sample();  // the frame's input is written, its update still to run
    // This click comes after the replay, too late for the current frame. Ending the latch must not
    // throw it away with the input already shown, or the click would be lost.
    input.press_button(2);
    input.release_button(2);
    input.release_latch();
    EXPECT_EQ(run_frame(input, host).buttons, 2);
    EXPECT_EQ(run_frame(input, host).buttons, 0);
}

// A console frame between window frames writes the input block from the state as it stands,
// without a replay: the frame after a click's frame must read the button up there too.
TEST(InputState, TheFrameAfterAClicksFrameShowsTheButtonUp) {
    InputState input;
    FakeHost host;
    input.press_button(1);
    input.release_button(1);
    EXPECT_EQ(run_frame(input, host).buttons, 1);
    // The remembered press has to be gone as soon as its frame ends, not at the next replay,
    // because the write below happens without one.
    EXPECT_EQ(input.guest_buttons(), 0);
    InputBlockSource source;
    source.input = &input;
    write_input_block(host.memory, source);
    EXPECT_EQ(host.memory[0x30], 0);
}

// A key pressed and released between two frames (a tap shorter than a frame) shows held in the
// next frame and released in the one after, as a click does, each of several taps in frames of
// its own; a key held across frames is seen as held for as long as it is.
TEST(InputState, AKeyTapBetweenTwoFramesShowsOneFrameDownAndTheNextUp) {
    using key_code::space;
    // The events of a step arrive together before the first of its frames; seen then has one entry
    // for each run_frame.
    struct Step {
        std::vector<std::pair<uint8_t, bool>> events;  // code, released
        std::vector<bool> seen;                         // the Space bit in each frame that follows
    };
    struct Case {
        std::string_view name;
        std::vector<Step> steps;
    };
    // A tap costs two frames, one down and one up: three taps between frames read down, up, down,
    // up, down, up, and the seventh frame stays up. In the second case the new tap comes after the
    // first one's down frame, so it waits out one up frame before it shows. In the last case three
    // presses come before the first frame and three more after the second; one has shown by then,
    // which leaves five down frames for the second step.
    const Case cases[] = {
        {"a tap", {{{{space, false}, {space, true}}, {true, false, false}}}},
        // The frame after a tap's frame shows the key up, whatever came meanwhile.
        {"two taps, a frame apart", {{{{space, false}, {space, true}}, {true}}, {{{space, false}, {space, true}}, {false, true, false}}}},
        {"three taps between two frames",
         {{{{space, false}, {space, true}, {space, false}, {space, true}, {space, false}, {space, true}},
           {true, false, true, false, true, false, false}}}},
        {"held across frames", {{{{space, false}}, {true, true}}, {{{space, true}}, {false, false}}}},
        // The desktop's repeats of a held key are no presses, even let go before the next frame.
        {"held, repeated and let go between two frames",
         {{{{space, false}}, {true, true}}, {{{space, false}, {space, true}}, {false, false}}}},
        {"tap and press again: two presses",
         {{{{space, false}, {space, true}, {space, false}}, {true, false, true}}, {{{space, true}}, {false}}}},
        {"held, let go and pressed twice in one frame: two presses",
         {{{{space, false}}, {true}},
          {{{space, true}, {space, false}, {space, true}, {space, false}}, {false, true, false, true}},
          {{{space, true}}, {false}}}},
        // A press the rest frame hid, let go only after it, still shows as a tap.
        {"held, let go and pressed in one frame, let go after the rest",
         {{{{space, false}}, {true}}, {{{space, true}, {space, false}}, {false}}, {{{space, true}}, {true, false}}}},
        // The third press, held while the first tap shows, is a press of its own however it ends.
        {"two taps and a press between two frames, then let go and tapped thrice: six presses",
         {{{{space, false}, {space, true}, {space, false}, {space, true}, {space, false}}, {true, false}},
          {{{space, true}, {space, false}, {space, true}, {space, false}, {space, true}, {space, false}, {space, true}},
           {true, false, true, false, true, false, true, false, true, false, false}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state lives through all steps of a case, since waiting taps carry over from one step
        // to the next, but not into the next case.
        InputState input;
        FakeHost host;
        for (const Step& step : c.steps) {
            for (auto [code, released] : step.events) track_held_key(input, code, released);
            for (bool seen : step.seen) {
                run_frame(input, host);
                // Space is bit 8, the lowest bit of the byte at 0x09.
                EXPECT_EQ(key_bit_seen(host, 8), seen);
            }
        }
    }
}

// Taps of several keys between two frames come in the order they were typed: Right, Right, Enter
// move the menu's selection twice before the Enter opens it.
TEST(InputState, TapsOfSeveralKeysComeOneAFrameInTheirOrder) {
    InputState input;
    FakeHost host;
    for (uint8_t code : {key_code::arrow_right, key_code::arrow_right, key_code::enter}) {
        track_held_key(input, code, false);
        track_held_key(input, code, true);
    }
    // The second Right needs an up frame before it, or the two taps would read as one long press.
    // Enter is another key and needs no such gap: it goes down in the very frame that shows Right
    // released.
    const std::vector<std::pair<bool, bool>> seen = {{true, false}, {false, false}, {true, false}, {false, true},
                                                     {false, false}};  // Right (bit 3), Enter (bit 9)
    for (size_t n = 0; n < seen.size(); ++n) {
        SCOPED_TRACE(n);
        run_frame(input, host);
        EXPECT_EQ(key_bit_seen(host, 3), seen[n].first);
        EXPECT_EQ(key_bit_seen(host, 9), seen[n].second);
    }
}

// A tap typed into the console is the console's: once the console has the keyboard no longer
// (a line it ran opened the games menu), the frames show none of its taps still waiting, while a
// tap the game had before the console opened still shows.
TEST(InputState, TapsTypedIntoTheConsoleNeverShowOnceItHasTheKeyboardNoLonger) {
    // Letter codes run in alphabetical order, so key_a + 17 is R.
    const uint8_t r = key_code::key_a + 17, a = key_code::key_a, enter = key_code::enter;
    for (const bool console_keeps_it : {false, true}) {
        SCOPED_TRACE(console_keeps_it);
        InputState input;
        FakeHost host;
        auto tap = [&](uint8_t code) {
            track_held_key(input, code, false);
            track_held_key(input, code, true);
        };
        // R is tapped before the console takes the keyboard and so belongs to the game in both
        // runs.
        tap(r);
        input.held_keys.set_console_keyboard(true);
        tap(a);
        tap(enter);
        // With true nothing changes hands and the three taps play out. With false the console lets
        // go while A and Enter still wait, and those two must be dropped without touching R.
        input.held_keys.set_console_keyboard(console_keeps_it);
        std::vector<std::array<bool, 3>> seen;
        for (int n = 0; n < 5; ++n) {
            run_frame(input, host);
            seen.push_back({key_bit_seen(host, key_bit(r)), key_bit_seen(host, key_bit(a)),
                            key_bit_seen(host, key_bit(enter))});
        }
        using S = std::array<bool, 3>;
        // An empty pair of braces stands for a frame with all three keys up. The taps are of
        // different keys, so they follow each other without a gap.
        const std::vector<S> expected =
            console_keeps_it ? std::vector<S>{{true, false, false}, {false, true, false}, {false, false, true}, {}, {}}
                             : std::vector<S>{{true, false, false}, {}, {}, {}, {}};
        EXPECT_EQ(seen, expected);
    }
}

// A key pressed while the console had the keyboard and still held when it lets go of it (the
// Escape that closed it, the Enter of a line that opened the games menu) shows up until it is
// pressed again; a key the console's own command holds down shows.
TEST(InputState, AKeyTheConsoleHadStaysUpUntilItIsPressedAgain) {
    using key_code::escape;
    const uint8_t bit = key_bit(escape);
    InputState input;
    FakeHost host;
    // Runs a whole frame at each call, so even a check that expects the key up moves the state on
    // by one frame.
    auto shown = [&] {
        run_frame(input, host);
        return key_bit_seen(host, bit);
    };
    input.held_keys.set_console_keyboard(true);
    track_held_key(input, escape, false);
    EXPECT_TRUE(shown());  // the console's own frames see it
    input.held_keys.set_console_keyboard(false);
    EXPECT_FALSE(shown());
    // A second press event without a release between them is a repeat, so it must not bring the
    // hidden key back.
    track_held_key(input, escape, false);  // the desktop's repeat
    EXPECT_FALSE(shown());
    // The release ends the hiding: the press after it counts as new and shows.
    track_held_key(input, escape, true);
    EXPECT_FALSE(shown());
    track_held_key(input, escape, false);
    EXPECT_TRUE(shown());
    track_held_key(input, escape, true);
    EXPECT_FALSE(shown());

    input.held_keys.set_console_keyboard(true);
    track_held_key(input, escape, false);
    track_held_key(input, escape, true);
    // This hold is set on the bit itself and not by a key event, so letting go of the keyboard
    // does not hide it, although the same key was tapped in the console just before.
    input.held_keys.set_bit(bit, true);
    input.held_keys.set_console_keyboard(false);
    EXPECT_TRUE(shown());
    input.held_keys.set_bit(bit, false);

    // The games menu's Enter, held as the game it opened starts: the game sees it up until it is
    // pressed again.
    const uint8_t enter = key_bit(key_code::enter);
    auto enter_shown = [&] {
        run_frame(input, host);
        return key_bit_seen(host, enter);
    };
    track_held_key(input, key_code::enter, false);
    EXPECT_TRUE(enter_shown());
    // Applies the same rule without the console: presses held at this moment stay hidden until
    // their key is released and pressed again.
    input.held_keys.hide_held_presses();
    EXPECT_FALSE(enter_shown());
    track_held_key(input, key_code::enter, false);  // its repeat
    EXPECT_FALSE(enter_shown());
    track_held_key(input, key_code::enter, true);
    EXPECT_FALSE(enter_shown());
    track_held_key(input, key_code::enter, false);
    EXPECT_TRUE(enter_shown());
}

// The games menu reads the keys after the guests' update: a tap shows there in the same frame, and
// is gone once that frame is done.
TEST(InputState, AKeyTapLastsUntilTheFramesLastReader) {
    InputState input;
    track_held_key(input, key_code::arrow_right, false);
    track_held_key(input, key_code::arrow_right, true);
    // A waiting tap is not in the key bits yet; the replay at the start of a frame puts it there.
    EXPECT_EQ(input.key_bits()[0] & 0x08, 0);
    input.replay_pointer_sample();
    input.release_latch();
    // The latch ends with the guests' update, but the tap has to outlast it because the menu reads
    // these bits later in the same frame.
    EXPECT_EQ(input.key_bits()[0] & 0x08, 0x08);
    input.end_frame_keys();
    EXPECT_EQ(input.key_bits()[0] & 0x08, 0);
    // A key that shares its bit with one still held keeps it.
    track_held_key(input, key_code::shift_left, false);
    track_held_key(input, key_code::shift_right, false);
    track_held_key(input, key_code::shift_right, true);
    input.replay_pointer_sample();
    input.release_latch();
    input.end_frame_keys();
    // Both Shift keys use bit 11, mask 0x08 of byte 1. Ending the right key's tap must not clear
    // the bit under the left one.
    EXPECT_EQ(input.key_bits()[1] & 0x08, 0x08);
}

TEST(InputState, HeldButtonsShowWhileHeldAndAPressAfterAReleaseStaysDown) {
    InputState input;
    FakeHost host;
    input.press_button(1);
    EXPECT_EQ(run_frame(input, host).buttons, 1);
    EXPECT_EQ(run_frame(input, host).buttons, 1);
    input.release_button(1);
    EXPECT_EQ(run_frame(input, host).buttons, 0);
    // Down, up and down again in one turn: held from then on.
    input.press_button(4);
    input.release_button(4);
    input.press_button(4);
    // The last event left the button down, so the release in the middle gives no up frame here and
    // the button reads held from the first frame on.
    EXPECT_EQ(run_frame(input, host).buttons, 4);
    EXPECT_EQ(run_frame(input, host).buttons, 4);
    // The left button's click beside the middle one held.
    input.press_button(1);
    input.release_button(1);
    // The mask combines the click's 1 with the held 4; once the click's frame is over, 4 remains.
    EXPECT_EQ(run_frame(input, host).buttons, 5);
    EXPECT_EQ(run_frame(input, host).buttons, 4);
}

TEST(HandleTouch, HeldTouchFollowsTheFingerAndSeesEachPhaseOnce) {
    InputState input;
    FakeHost host;
    handle_touch(input, host, TouchPhase::Started, 1, 10.0f, 20.0f);
    EXPECT_EQ(run_frame(input, host).slot0_phase, 1);
    handle_touch(input, host, TouchPhase::Moved, 1, 30.0f, 40.0f);
    const SeenFrame moved = run_frame(input, host);
    // The phase runs 1 in the first frame, 2 while the finger stays, 3 in the frame after it goes.
    // It is advanced after the write, so the guests see 1 and 3 once each.
    EXPECT_EQ(moved.slot0_phase, 2);
    EXPECT_EQ(moved.x, 30.0f);  // no sample waiting: the primary slot's position
    EXPECT_EQ(moved.buttons & 1, 1);
    handle_touch(input, host, TouchPhase::Cancelled, 1, 30.0f, 40.0f);
    const SeenFrame cancelled = run_frame(input, host);
    EXPECT_EQ(cancelled.slot0_phase, 3);
    // A cancelled touch has no valid place to end on, so both the pointer and the slot go to -1
    // and a game cannot take the end for a tap at 30.
    EXPECT_EQ(cancelled.x, -1.0f);
    EXPECT_EQ(cancelled.buttons & 1, 0);
    EXPECT_EQ(f32_at(host.memory, 0x104), -1.0f);
}

TEST(HandleTouch, SecondFingerTakesThePointerAndGivesNothingBack) {
    InputState input;
    FakeHost host;
    handle_touch(input, host, TouchPhase::Started, 1, 10.0f, 10.0f);
    handle_touch(input, host, TouchPhase::Started, 2, 50.0f, 50.0f);
    EXPECT_TRUE(input.touch_slots[0].demoted);
    handle_touch(input, host, TouchPhase::Ended, 2, 55.0f, 55.0f);

    struct Expected { float x; bool down; bool takeover; };
    // Finger 1 presses at 10, and the arrival of finger 2 first releases it there, then presses at
    // 50. Without that release the guests would see one press jump from 10 to 50. The last sample
    // is finger 2 lifting at 55. No takeover is marked, since finger 2 came with a press of its
    // own.
    const Expected expected[] = {{10, true, false}, {10, false, false}, {50, true, false}, {55, false, false}};
    ASSERT_EQ(input.pointer_samples.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(input.pointer_samples[i].x, expected[i].x);
        EXPECT_EQ(input.pointer_samples[i].down, expected[i].down);
        EXPECT_EQ(input.pointer_samples[i].takeover, expected[i].takeover);
    }
    EXPECT_FALSE(input.primary_is_touch);
    // Finger 1 still touches and keeps its slot, but being demoted it does not get the pointer
    // back.
    EXPECT_TRUE(input.touch_slots[0].active);
    EXPECT_EQ(input.active_touch_count(), 1u);
}

TEST(UpdateTouch, HandsThePointerToTheFirstUndemotedFinger) {
    InputState input;
    // The slots are filled directly because handle_touch demotes the older finger when a new one
    // starts, which would leave no undemoted finger to hand the pointer to. Slot 0 is demoted and
    // must be passed over, so the choice falls on id 5 in slot 1.
    input.touch_slots[0] = {4, 1.0f, 2.0f, SlotPhase::Held, true, true};
    input.touch_slots[1] = {5, 3.0f, 4.0f, SlotPhase::Held, true, false};
    input.touch_slots[2] = {6, 5.0f, 6.0f, SlotPhase::Held, true, false};
    input.primary_is_touch = true;
    input.primary_touch_id = 6;
    update_touch(input, 6, 7.0f, 8.0f);
    EXPECT_EQ(input.primary_touch_id, 5u);
    EXPECT_TRUE(input.primary_is_touch);
    // The hand-over is a release where finger 6 left, at 7, followed by a press where finger 5
    // rests, at 3. The press is marked as a takeover, since no finger has just come down there.
    ASSERT_EQ(input.pointer_samples.size(), 2u);
    EXPECT_FALSE(input.pointer_samples[0].down);
    EXPECT_EQ(input.pointer_samples[0].x, 7.0f);
    EXPECT_TRUE(input.pointer_samples[1].down);
    EXPECT_TRUE(input.pointer_samples[1].takeover);
    EXPECT_EQ(input.pointer_samples[1].x, 3.0f);

    FakeHost host;
    run_frame(input, host);
    // A frame replays one sample, so the press with its takeover mark reaches the guests in the
    // second frame. Slots 0 and 1 are the two touches still counted then.
    run_frame(input, host);
    EXPECT_EQ(host.memory[0x102], 1);  // the guests see the hand-over
    EXPECT_EQ(host.memory[0x100], 2);
}

TEST(HandleTouch, EleventhTouchHasNoSlotButDrivesThePointer) {
    InputState input;
    FakeHost host;
    for (uint64_t id = 0; id < 11; ++id)
        handle_touch(input, host, TouchPhase::Started, id, 10.0f * static_cast<float>(id), 5.0f);
    EXPECT_EQ(input.active_touch_count(), touch_slot_count);
    // Ids 0 to 9 fill the slots in order of arrival; id 10 finds none free and must not push out
    // an older touch.
    for (size_t i = 0; i < touch_slot_count; ++i) EXPECT_EQ(input.touch_slots[i].id, i);
    EXPECT_TRUE(input.primary_is_touch);
    EXPECT_EQ(input.primary_touch_id, 10u);
    ASSERT_FALSE(input.pointer_samples.empty());
    EXPECT_TRUE(input.pointer_samples.back().down);
    // The newest finger has the pointer even without a slot: 10 * 10 = 100.
    EXPECT_EQ(input.pointer_samples.back().x, 100.0f);

    handle_touch(input, host, TouchPhase::Moved, 10, 120.0f, 6.0f);
    // With no slot to read the position from, a move has to set the pointer itself.
    EXPECT_EQ(input.pointer_x, 120.0f);
    handle_touch(input, host, TouchPhase::Ended, 10, 120.0f, 6.0f);
    EXPECT_FALSE(input.primary_is_touch);  // every finger left was demoted
    EXPECT_EQ(input.active_touch_count(), touch_slot_count);
}

TEST(HandleTouch, RestartedTouchReleasesItsOldContact) {
    InputState input;
    FakeHost host;
    handle_touch(input, host, TouchPhase::Started, 3, 10.0f, 200.0f);
    handle_touch(input, host, TouchPhase::Started, 3, 20.0f, 200.0f);
    // Down at 10, up at 10, down at 20: the second start of a known id closes the old contact
    // before it opens the new one. The touch takes its own slot again and does not demote itself.
    ASSERT_EQ(input.pointer_samples.size(), 3u);
    EXPECT_FALSE(input.pointer_samples[1].down);
    EXPECT_EQ(input.pointer_samples[1].x, 10.0f);
    EXPECT_EQ(input.active_touch_count(), 1u);
    EXPECT_FALSE(input.touch_slots[0].demoted);
    EXPECT_EQ(input.touch_slots[0].x, 20.0f);
}

TEST(HandleTouch, BackChipPressRules) {
    // Label 50 wide: the chip spans x 12..90 and y 12..46.
    struct Case {
        const char* name;
        bool app_mode;
        bool hidden;
        float start_x, end_x;
        bool leaves;
        bool reaches_game;
    };
    // The place where a touch starts decides who owns it, and the place where it ends decides
    // whether the game is left. A touch that starts on the chip at 12 and ends at 200 therefore
    // does neither: it keeps the game running and is not passed to it. One that starts at 91, just
    // past the edge, stays the game's even when it ends on the chip.
    const Case cases[] = {
        {"ends inside", false, false, 20, 90, true, false},
        {"ends outside", false, false, 12, 200, false, false},
        {"starts outside", false, false, 91, 20, false, true},
        {"chip hidden", false, true, 20, 20, false, true},
        {"app mode", true, false, 20, 20, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InputState input;
        FakeHost host;
        host.app = c.app_mode;
        host.chip_hidden = c.hidden;
        // Every event uses y 30, inside 12..46, so x alone decides.
        handle_touch(input, host, TouchPhase::Started, 9, c.start_x, 30.0f);
        handle_touch(input, host, TouchPhase::Moved, 9, c.end_x, 30.0f);
        handle_touch(input, host, TouchPhase::Ended, 9, c.end_x, 30.0f);
        EXPECT_EQ(host.returns_to_menu, c.leaves ? 1 : 0);
        // No frame runs in this test, so a sample that was queued would still be here.
        EXPECT_EQ(!input.pointer_samples.empty(), c.reaches_game);
        EXPECT_FALSE(input.chip_press.has_value());
    }
}

TEST(PressBackChip, HitTestFollowsTheSafeArea) {
    struct Case { float x, y; bool hit; };
    // Insets top 10, left 20, label 50: x 32..110, y 22..56, edges included.
    const Case cases[] = {{32, 22, true}, {110, 56, true}, {70, 40, true}, {31.9f, 30, false},
                          {110.1f, 30, false}, {70, 21.9f, false}, {70, 56.1f, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        // A hit opens the menu on its host, which would make the chip dead for the next case, so
        // each case gets a fresh one.
        FakeHost host;
        host.inset_top = 10.0f;
        host.inset_left = 20.0f;
        EXPECT_EQ(press_back_chip(host, c.x, c.y), c.hit);
        EXPECT_EQ(host.returns_to_menu, c.hit ? 1 : 0);
    }
}

TEST(PressBackChip, OnlyLiveChipLeavesAndLogsTheGame) {
    test::LogCapture capture;
    // The three hosts are pressed at the same point, inside the chip, so the different results
    // come from the host's state alone.
    FakeHost no_mods;
    no_mods.mods = 0;
    EXPECT_FALSE(press_back_chip(no_mods, 20, 20));
    FakeHost in_menu;
    in_menu.menu = true;
    EXPECT_FALSE(press_back_chip(in_menu, 20, 20));
    FakeHost game;
    EXPECT_TRUE(press_back_chip(game, 20, 20));
    auto lines = capture.messages({.target = "runtime::input"});
    // The capture covers all three presses, so a single line also shows that the refused ones log
    // nothing.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "back chip: leaving snake for games");
}

TEST(HandleTouch, MenuCapturesOneTouchAndWritesThePointerAtOnce) {
    InputState input;
    FakeHost host;
    host.menu = true;
    handle_touch(input, host, TouchPhase::Started, 1, 100.0f, 200.0f);
    // No frame has run: the menu path writes the pointer to guest memory itself and updates the
    // menu within the touch call.
    EXPECT_EQ(f32_at(host.memory, 0x00), 100.0f);
    EXPECT_EQ(f32_at(host.memory, 0x04), 200.0f);
    EXPECT_EQ(input.buttons_out & 1, 1);
    EXPECT_EQ(input.menu_touch, 1u);
    handle_touch(input, host, TouchPhase::Started, 2, 500.0f, 500.0f);  // ignored
    EXPECT_EQ(input.pointer_x, 100.0f);
    // Still one update, from the first touch: while one finger is captured, a second neither moves
    // the pointer nor updates the menu.
    EXPECT_EQ(host.menu_updates, 1);
    // The menu closes under the finger: the captured touch still ends in the menu path.
    host.menu = false;
    // The captured id decides the path, not whether the menu is still there. Otherwise the button
    // set at the start would stay down.
    handle_touch(input, host, TouchPhase::Cancelled, 1, 100.0f, 200.0f);
    EXPECT_EQ(input.pointer_x, -1.0f);
    EXPECT_EQ(input.buttons_out & 1, 0);
    EXPECT_FALSE(input.menu_touch.has_value());
    EXPECT_EQ(host.menu_updates, 2);
    // Nothing was queued for replay, so the game that now runs does not see a press made in the
    // menu.
    EXPECT_TRUE(input.pointer_samples.empty());
}

TEST(TrackHeldKey, SharedAndUnmappedBits) {
    InputState input;
    auto bit = [&](int b) { return (input.key_bits()[b / 8] >> (b % 8)) & 1; };
    track_held_key(input, key_code::shift_left, false);
    track_held_key(input, key_code::shift_right, false);
    // The right Shift still holds the shared bit, so releasing the left one must not clear it.
    track_held_key(input, key_code::shift_left, true);
    EXPECT_EQ(bit(11), 1);
    track_held_key(input, key_code::shift_right, true);
    EXPECT_EQ(bit(11), 0);
    constexpr uint8_t alt_left = 50;
    track_held_key(input, alt_left, false);
    EXPECT_EQ(bit(255), 1);
    // 255 / 8 = 31 and 255 % 8 = 7, hence the top bit of the last byte.
    EXPECT_EQ(input.key_bits()[31], 0x80);
    track_held_key(input, alt_left, true);
    EXPECT_EQ(bit(255), 0);
}

TEST(InputState, WheelCountsSixteenPixelsPerLine) {
    InputState input;
    input.add_wheel(48.0f, WheelUnit::Pixels);
    EXPECT_FLOAT_EQ(input.wheel, 3.0f);
    input.add_wheel(-1.5f, WheelUnit::Lines);
    // NaN has to be dropped before the sum, as one addition would turn the whole wheel value into
    // NaN. What is left is 48 / 16 - 1.5 = 1.5 lines, and taking it resets the wheel.
    input.add_wheel(std::numeric_limits<float>::quiet_NaN(), WheelUnit::Lines);
    EXPECT_FLOAT_EQ(input.take_wheel(), 1.5f);
    EXPECT_EQ(input.wheel, 0.0f);
}

TEST(InputState, ReplayConsumesOneSamplePerFrameUntilUnlatched) {
    InputState input;
    push_pointer_event(input, true, 1.0f, 1.0f, false);
    push_pointer_event(input, false, 2.0f, 2.0f, false);
    input.mouse_buttons = 4;
    input.replay_pointer_sample();
    // The sample's pressed pointer gives 1 and joins the mouse mask of 4.
    EXPECT_EQ(input.buttons_out, 5);
    input.replay_pointer_sample();  // latched: the second sample waits
    EXPECT_EQ(input.pointer_samples.size(), 1u);
    input.release_latch();
    input.replay_pointer_sample();
    EXPECT_EQ(input.pointer_x, 2.0f);
    // The release sample clears the pointer's own bit and leaves the mouse button held beside it.
    EXPECT_EQ(input.buttons_out, 4);
}

TEST(MapPointer, Table) {
    struct Case {
        const char* name;
        PointerMapping mapping;
        double x, y;
        float lx, ly;
    };
    const PointerSurface wide{1920, 1080, true, 1.0f};
    const PointerSurface square{1000, 1000, true, 1.0f};
    // The logical screen is 1280 by 800. On 1920 by 1080 the scale is 1080 / 800 = 1.35, so the
    // picture is 1728 wide between bars of 96, and x 1824 gives (1824 - 96) / 1.35 = 1280. Points
    // outside are not clamped: x 0 gives about -71.1. On the square the picture is 625 high and
    // the bar of 187.5 counts as 187 whole pixels. A scale of zero or NaN turns 1 into 1000, as
    // 0.001 would, and an empty surface passes the point through.
    const Case cases[] = {
        {"wide left edge", {wide, {}}, 96, 0, 0, 0},
        {"wide right edge", {wide, {}}, 1824, 1080, 1280, 800},
        {"wide outside", {wide, {}}, 0, 540, -96.0f * 1280 / 1728, 400},
        {"exact aspect fills", {PointerSurface{1280, 800, true, 3.0f}, {}}, 640, 400, 640, 400},
        {"tall top edge", {square, {}}, 0, 187, 0, 0},
        {"tall bottom edge", {square, {}}, 1000, 812, 1280, 800},
        {"scaled surface", {PointerSurface{2560, 1600, false, 2.0f}, {}}, 2560, 1600, 1280, 800},
        {"zero scale", {PointerSurface{100, 100, false, 0.0f}, {}}, 1, 1, 1000, 1000},
        {"NaN scale", {PointerSurface{100, 100, false, std::numeric_limits<float>::quiet_NaN()}, {}}, 1, 1, 1000,
         1000},
        {"tiny surface", {PointerSurface{1, 1, true, 1.0f}, {}}, 1, 1, 1280, 800},
        {"empty surface", {PointerSurface{0, 0, false, 1.0f}, {}}, 5, 5, 5, 5},
        {"window only", {{}, PointerWindow{640, 400}}, 320, 200, 640, 400},
        {"zero window", {{}, PointerWindow{0, 0}}, 1, 1, 1280, 800},
        {"neither", {}, 12.5, 7.25, 12.5f, 7.25f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LogicalPoint p = map_pointer(c.mapping, c.x, c.y);
        EXPECT_NEAR(p.x, c.lx, 1e-3);
        EXPECT_NEAR(p.y, c.ly, 1e-3);
    }
}

TEST(QueueKey, GoesToTheGuestsOrTheMenu) {
    struct Case { bool menu; float console; uint8_t code; bool to_guests; std::string text; };
    // With the menu up, a key still goes to the guests when the console is open at 1.0, but 0.5 is
    // not yet enough. Codes above 127 become two bytes of UTF-8: 200 is 0xC8, which encodes as C3
    // 88.
    const Case cases[] = {{false, 0.0f, 27, true, "\x1b"},  {true, 1.0f, 10, true, "\n"},
                          {true, 0.0f, 27, false, "\x1b"},  {true, 0.5f, 127, false, "\x7f"},
                          {true, 0.0f, 200, false, "\xc3\x88"}};
    for (const auto& c : cases) {
        // Cast because a uint8_t would be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.code));
        FakeHost host;
        host.menu = c.menu;
        host.console = c.console;
        queue_key(host, c.code);
        if (c.to_guests) {
            EXPECT_EQ(host.typed, std::vector<std::string>{c.text});
            EXPECT_EQ(host.key_ring_syncs, 1);
        } else {
            EXPECT_EQ(host.menu_keys, std::vector<std::string>{c.text});
            EXPECT_TRUE(host.typed.empty());
        }
    }
}

TEST(QueueTypedText, OneEntryPerCharacter) {
    FakeHost host;
    // Characters of one, two, three and four bytes, then a genuine U+FFFD. That last one is valid
    // input and must be kept, so it cannot serve as the sign of a broken sequence.
    queue_typed_text(host, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd");
    EXPECT_EQ(host.typed, (std::vector<std::string>{"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbd"}));
    // The ring is synced once for the whole text, not once for each character.
    EXPECT_EQ(host.key_ring_syncs, 1);
}

TEST(QueueTypedText, DropsBrokenSequences) {
    FakeHost host;
    // A stray FF, a lead byte cut off by y, and characters of three and four bytes that each lack
    // their last one. The letter after a broken sequence must survive, so decoding resumes at the
    // byte that did not fit.
    queue_typed_text(host, "x\xff\xc3y\xe2\x82" "z\xf0\x9f\x98" "w");   // the last: three bytes of a four-byte character
    EXPECT_EQ(host.typed, (std::vector<std::string>{"x", "y", "z", "w"}));
}

TEST(GameKeepsEscape, Table) {
    struct Case { const char* name; EscapeContext context; bool keeps; };
    // The fourth value is the mod's answer: 1 keeps Escape, 0 declines it, and 2 leaves it to the
    // storage entry, which keeps Escape when it is exactly 1, without a newline. App mode, the
    // menu, no loaded mods and the console's keyboard come before all that, as their rows keep
    // Escape even with an answer of 0.
    const Case cases[] = {
        {"running game, nobody keeps it", {false, false, 1, 2, {}}, false},
        {"app mode", {true, false, 1, 0, {}}, true},
        {"menu", {false, true, 1, 0, {}}, true},
        {"no mods", {false, false, 0, 0, {}}, true},
        {"mod keeps it", {false, false, 1, 1, {}}, true},
        {"mod declines over the entry", {false, false, 1, 0, "1"}, false},
        {"storage entry 1", {false, false, 1, 2, "1"}, true},
        {"storage entry 1 and newline", {false, false, 1, 2, "1\n"}, false},
        {"storage entry 0", {false, false, 1, 2, "0"}, false},
        {"the console has the keyboard", {false, false, 1, 0, "0", true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(game_keeps_escape(c.context), c.keeps);
    }
}

TEST(ApplyEscapeRule, QueuesKeptEscapeAndLogsThePress) {
    test::LogCapture capture;
    FakeHost game;
    EXPECT_EQ(apply_escape_rule(game, {false, false, 1, 2, {}}), EscapeAction::NavigateBack);
    // Navigating back uses the press up, so the game must not get it as a typed key as well.
    EXPECT_TRUE(game.typed.empty());
    FakeHost menu;
    menu.menu = true;
    // The context decides that Escape is kept, while the host's own menu flag decides where the
    // key goes, so the two are set alike here.
    EXPECT_EQ(apply_escape_rule(menu, {false, true, 0, 2, {}}), EscapeAction::KeptByGame);
    EXPECT_EQ(menu.menu_keys, std::vector<std::string>{"\x1b"});  // the menu gets it as key 27
    // Both presses are logged, whatever became of them. The second line says loaded=false from the
    // context's mod count of 0, although the host still reports one mod.
    EXPECT_EQ(capture.messages({.target = "runtime"}),
              (std::vector<std::string>{"navigation: Escape at snake selector=false loaded=true",
                                        "navigation: Escape at snake selector=true loaded=false"}));
}

TEST(QueuePaste, AcceptedOnlyForTheRunningGame) {
    struct Case { const char* name; bool menu; float console; size_t bytes; bool accepted; };
    // 65536 bytes is still accepted. An empty paste is refused even for the running game, and a
    // console at 0.6 refuses one too.
    const Case cases[] = {{"game", false, 0.0f, 10, true},      {"menu", true, 0.0f, 10, false},
                          {"console", false, 0.6f, 10, false},  {"empty", false, 0.0f, 0, false},
                          {"largest", false, 0.0f, 65536, true}, {"too large", false, 0.0f, 70000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(paste_accepted(c.menu, c.console, std::string(c.bytes, 'p')), c.accepted);
    }
    std::deque<std::string> queue;
    // The queue holds four pastes; a fifth pushes out the oldest rather than being refused.
    for (const char* text : {"1", "2", "3", "4", "5"}) push_pending_paste(queue, std::string(text));
    EXPECT_EQ(queue, (std::deque<std::string>{"2", "3", "4", "5"}));
}

}  // namespace
}  // namespace quorvane::shell

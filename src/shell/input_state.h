#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/key_codes.h"

// The pointer, touch and key state the guests read each frame, and the operations the window
// events and the console's simulated input drive it with. Main thread only.
namespace quorvane::shell {

constexpr size_t touch_slot_count = 10;

// A touch pointer event waiting for the frame, which replays one per frame so that a tap (down and
// up within one event-loop turn) still shows the guests a pressed frame.
struct PointerSample {
    float x = 0.0f;
    float y = 0.0f;
    bool down = false;
    bool takeover = false;  // the pointer was just handed to a remaining finger
};

// Slot phases as the guests read them.
enum class SlotPhase : uint8_t { None = 0, Began = 1, Held = 2, Ended = 3 };

struct TouchSlot {
    uint64_t id = 0;
    float x = 0.0f;  // logical units
    float y = 0.0f;
    SlotPhase phase = SlotPhase::None;
    bool active = false;
    bool demoted = false;  // gave up the primary pointer to a newer touch
};

// Touch phases as the window shell reports them.
enum class TouchPhase : uint8_t { Started = 0, Moved = 1, Ended = 2, Cancelled = 3 };

enum class WheelUnit { Lines, Pixels };
constexpr float wheel_lines_per_pixel = 0.0625f;  // 16 pixels per line

struct InputState {
    std::deque<PointerSample> pointer_samples;
    std::array<TouchSlot, touch_slot_count> touch_slots{};
    bool primary_is_touch = false;
    uint64_t primary_touch_id = 0;
    float pointer_x = 0.0f;  // logical units
    float pointer_y = 0.0f;
    float wheel = 0.0f;  // lines since the last frame
    bool touch_seen = false;
    bool touch_down = false;
    bool takeover = false;
    bool input_latched = false;
    uint8_t mouse_buttons = 0;  // bit 0 left, 1 right, 2 middle
    uint8_t buttons_out = 0;    // the buttons held, with the replayed touch: what the menu reads
    // Mouse buttons pressed since the last frame's input was written, those of them released
    // again since, and those of them this frame shows held: a click whose press and release come
    // in one event-loop turn still shows the guests one frame with the button down, as a tap does.
    uint8_t buttons_unseen = 0;
    uint8_t buttons_owed = 0;
    uint8_t buttons_shown_once = 0;
    std::optional<uint64_t> chip_press;
    std::optional<uint64_t> menu_touch;
    HeldKeys held_keys;  // holds the key bitmap too
    // When each key was last pressed, on the window shell's clock (Key::time_ms) and on the
    // display server's where it said (Key::server_time_ms), and the count of frames that had
    // taken the keys by then.
    std::array<uint32_t, 256> key_pressed_ms{};
    std::array<std::optional<uint32_t>, 256> key_pressed_server_ms{};
    std::array<uint64_t, 256> key_pressed_frame{};
    uint64_t frames_taken = 0;
    // The keys an agent's console job holds down. While its frames run (`job_keys_shown`) the
    // guests and the menu see these alone, never a key the user holds at the console.
    HeldKeys job_keys;
    bool job_keys_shown = false;

    const std::array<uint8_t, 32>& key_bits() const { return job_keys_shown ? job_keys.bits() : held_keys.bits(); }
    // The keys the console's key commands press: the job's own during its frames.
    HeldKeys& simulated_keys() { return job_keys_shown ? job_keys : held_keys; }
    size_t active_touch_count() const;
    // The buttons byte the guests read this frame.
    uint8_t guest_buttons() const { return static_cast<uint8_t>(buttons_out | buttons_shown_once); }

    // buttons_out = mouse_buttons, plus bit 0 while the replayed touch is down.
    void refresh_buttons_out();
    // A mouse button's press or release from the window, `bit` its bit.
    void press_button(uint8_t bit);
    void release_button(uint8_t bit);
    void add_wheel(float delta, WheelUnit unit);
    float take_wheel();

    // The frame's pointer replay: consumes at most one queued sample and latches the input until
    // the guests' update has run. Does nothing while latched.
    // It also settles the mouse buttons and the keys: those pressed and released since the last
    // frame show held in this one.
    void replay_pointer_sample();
    void release_latch() {
        input_latched = false;
        buttons_shown_once = 0;
    }
    // After the frame's last reader of the keys, the games menu: the keys tapped into this frame
    // show released from the next on.
    void end_frame_keys() { held_keys.end_frame(); }
    // After the input block is written: began → held, ended → none, so each edge is seen once.
    void advance_touch_phases();
};

// The "‹ Games" chip that takes the pointer out of a running game.
constexpr std::string_view back_chip_label = "\u2039 Games";
constexpr float back_chip_font_size = 15.0f;  // built-in font `body`
constexpr float back_chip_margin = 12.0f;
constexpr float back_chip_padding = 28.0f;
constexpr float back_chip_height = 34.0f;

struct ChipBox {
    float left = 0.0f, top = 0.0f, right = 0.0f, bottom = 0.0f;
    bool contains(float x, float y) const { return x >= left && x <= right && y >= top && y <= bottom; }
};
// label_width is the label's advance sum; the insets are the console's safe-area top and left.
ChipBox back_chip_box(float label_width, float inset_top, float inset_left);

// What the input operations need from the App around them. The App implements it; tests fake it.
class InputHost {
public:
    virtual ~InputHost() = default;
    virtual bool menu_present() const = 0;
    virtual bool app_mode() const = 0;
    virtual size_t mods_loaded() const = 0;
    virtual bool back_chip_hidden() const = 0;  // the mods' answer from the last guest update
    virtual float back_chip_label_width() const = 0;
    virtual float safe_area_top() const = 0;
    virtual float safe_area_left() const = 0;
    virtual float console_target() const = 0;
    virtual std::string nav_top() const = 0;  // "games" when the stack is empty
    virtual bool write_guest_memory(uint32_t address, std::span<const uint8_t> bytes) = 0;
    virtual void update_menu(float wheel_delta) = 0;
    virtual void menu_key_input(std::string_view text) = 0;
    virtual void return_to_menu() = 0;
    virtual void push_typed_entry(const std::array<uint8_t, 4>& bytes, uint8_t length) = 0;
    virtual void sync_guest_key_ring() = 0;
};

bool back_chip_live(const InputHost& host);

// Where the picture lies on the surface, for mapping physical pointer positions to logical units.
struct PointerSurface {
    uint32_t width = 0;  // pixels
    uint32_t height = 0;
    bool fixed_aspect = false;
    float surface_scale = 1.0f;
};
struct PointerWindow {
    uint32_t width = 0;  // client pixels
    uint32_t height = 0;
};
struct PointerMapping {
    std::optional<PointerSurface> surface;  // present once the GPU state exists
    std::optional<PointerWindow> window;
};
struct LogicalPoint {
    float x = 0.0f;
    float y = 0.0f;
};
// Positions outside the picture map outside the logical screen; they are not clamped.
LogicalPoint map_pointer(const PointerMapping& mapping, double x, double y);

// Positions are logical units.
void handle_touch(InputState& input, InputHost& host, TouchPhase phase, uint64_t id, float x, float y);
void update_touch(InputState& input, uint64_t id, float x, float y);
void push_pointer_event(InputState& input, bool down, float x, float y, bool takeover);
// True when the position was on a live chip and the App left the game.
bool press_back_chip(InputHost& host, float x, float y);
void track_held_key(InputState& input, uint8_t code, bool released);

// Special codes of the guests' readKey.
namespace typed_key {
constexpr uint8_t up = 1, down = 2, backspace = 8, tab = 9, enter = 10, escape = 27, space = 32, delete_ = 127;
}
void queue_key(InputHost& host, uint8_t code);
void queue_typed_text(InputHost& host, std::string_view text);

// Escape in a running game: kept by the game (queued as key 27) or used to navigate back.
struct EscapeContext {
    bool app_mode = false;
    bool menu_present = false;
    size_t mods_loaded = 0;
    int mods_keep_escape = 2;  // 1 kept, 0 not kept, 2 no mod answers
    std::optional<std::string> keeps_escape_entry;  // the storage entry "quorvane.keeps_escape"
    // The console has the keyboard: Escape is its own then, never a step back.
    bool console_open = false;
};
constexpr std::string_view keeps_escape_entry_name = "quorvane.keeps_escape";
bool game_keeps_escape(const EscapeContext& context);
enum class EscapeAction { KeptByGame, NavigateBack };
// Logs the press; a kept Escape is queued for the guests as key 27, otherwise the caller goes
// back one game (or to the games menu).
EscapeAction apply_escape_rule(InputHost& host, const EscapeContext& context);

// Pastes the guests can read back; rejected while the menu or console has the keyboard.
constexpr size_t max_paste_bytes = 65536;
constexpr size_t max_pending_pastes = 4;
bool paste_accepted(bool menu_present, float console_target, std::string_view text);
template <class Queue, class Entry>
void push_pending_paste(Queue& queue, Entry entry) {
    while (queue.size() >= max_pending_pastes) queue.pop_front();
    queue.push_back(std::move(entry));
}

}  // namespace quorvane::shell

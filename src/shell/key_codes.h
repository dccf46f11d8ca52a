#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>

// Physical keys as the guests see them: a key code is the position of the key's W3C UI Events
// `code` value in the layout-independent enumeration (Backquote = 0, digits 5..14, A..Z 19..44,
// Enter 57, Escape 114, …), and each code owns at most one bit of the 256-bit key bitmap.
namespace quorvane::shell {

namespace key_code {
constexpr uint8_t digit0 = 5, key_a = 19, minus = 45, backspace = 52, control_left = 55, control_right = 56,
                  enter = 57, super_left = 58, super_right = 59, shift_left = 60, shift_right = 61, space = 62,
                  tab = 63, delete_ = 72, end = 73, home = 75, insert = 76, arrow_down = 79, arrow_left = 80,
                  arrow_right = 81, arrow_up = 82, numpad0 = 84, numpad_enter = 101, numpad_subtract = 113,
                  escape = 114;
}  // namespace key_code

constexpr uint8_t unmapped_key_bit = 255;

// The bitmap bit of a key code; 255 for keys without a bit of their own.
uint8_t key_bit(uint8_t code);

// The key code of an SDL scancode; empty for scancodes this enumeration does not name.
std::optional<uint8_t> key_code_from_sdl_scancode(int scancode);

// Taps waiting for frames of their own; more are dropped.
constexpr size_t max_pending_key_taps = 64;

// Held keys and the bitmap the guests read at 0x0008. Keys that share a bit keep it while
// either is held. A key pressed and released again before a frame took the keys (a tap shorter
// than a frame) still shows held in a frame of its own, and released in the next, as a click
// does: the guests see it "just pressed" and then "just released". Several taps between two
// frames come one a frame in the order they were typed, two taps of one key a frame apart.
class HeldKeys {
public:
    using Bits = std::array<uint8_t, 32>;

    void track(uint8_t code, bool released);
    // Whether the console has the keyboard from now on. A key pressed while it had it is its
    // own: once it has the keyboard no longer (it closed, the games menu took the screen), a
    // frame shows none of its taps still waiting and none of its keys still held (the console key
    // that closed it, the Enter of a line that opened the menu) until they are pressed again,
    // so the game or the menu never reads a key typed into the console.
    void set_console_keyboard(bool console);
    // The keys held now were pressed for a layer that lets go of the keyboard (the games menu's
    // Enter that opened a game): the layer after it sees them up until they are pressed again.
    void hide_held_presses();
    // The bitmap this frame shows: the bits held, with the tap this frame shows.
    const Bits& bits() const { return m_view; }
    bool is_held(uint8_t code) const { return m_held.count(code) != 0; }
    void clear();
    // Sets or clears one bitmap bit by number, for the console's simulated keys, which name bits
    // rather than keys. A tracked key recomputes only its own bit.
    void set_bit(uint8_t bit, bool on);
    // A frame takes the keys: the oldest waiting tap shows held in it, unless the frame before
    // showed one of that same key, which this frame shows released.
    void take_frame();
    // That frame's readers are done: its taps show released from now on.
    void end_frame();

private:
    void refresh_view();
    std::set<uint8_t> m_held;
    Bits m_bits{};
    Bits m_unseen{};      // bits pressed since the last frame took the keys
    Bits m_shown_once{};  // the tap the current frame shows held
    // Keys whose press a frame already showed, released since the last frame took the keys; of
    // those, the ones pressed again meanwhile (a release and a press read together); and the keys
    // the current frame shows released for that, so the press after it is a press again.
    Bits m_released_shown{};
    Bits m_pressed_again{};
    Bits m_resting{};
    std::optional<uint8_t> m_tapped_last;  // the bit of the tap the last frame that took the keys showed
    struct PendingTap {
        uint8_t bit = 0;
        bool console = false;  // pressed while the console had the keyboard
    };
    std::deque<PendingTap> m_pending_taps;  // oldest first
    bool m_console_keyboard = false;
    // Bits last pressed while the console had the keyboard, or held when another layer let go of
    // it: shown only while the console has the keyboard, until pressed again.
    Bits m_console_pressed{};
    Bits m_view{};
};
}  // namespace quorvane::shell

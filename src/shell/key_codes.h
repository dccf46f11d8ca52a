#pragma once
#include <array>
#include <cstdint>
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

// Held keys and the bitmap the guests read at 0x0008. Keys that share a bit keep it while
// either is held.
class HeldKeys {
public:
    void track(uint8_t code, bool released);
    const std::array<uint8_t, 32>& bits() const { return m_bits; }
    bool is_held(uint8_t code) const { return m_held.count(code) != 0; }
    void clear();
    // Sets or clears one bitmap bit by number, for the console's simulated keys, which name bits
    // rather than keys. A tracked key recomputes only its own bit.
    void set_bit(uint8_t bit, bool on) {
        const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
        if (on) m_bits[bit / 8] |= mask;
        else m_bits[bit / 8] &= static_cast<uint8_t>(~mask);
    }

private:
    std::set<uint8_t> m_held;
    std::array<uint8_t, 32> m_bits{};
};

}  // namespace quorvane::shell

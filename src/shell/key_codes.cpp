#include "shell/key_codes.h"

#include <SDL2/SDL_scancode.h>

namespace quorvane::shell {
namespace {

// Bit → key code(s), in bit order.
constexpr std::array<std::array<int, 2>, 65> bit_keys = {{
    {82, -1}, {79, -1}, {80, -1}, {81, -1},              // arrows up, down, left, right
    {41, -1}, {19, -1}, {37, -1}, {22, -1},              // W A S D
    {62, -1}, {57, -1}, {114, -1}, {60, 61}, {55, 56},   // space, enter, escape, shift, control
    {63, -1},                                            // tab
    {23, -1}, {24, -1}, {25, -1}, {26, -1}, {27, -1}, {28, -1}, {29, -1}, {30, -1},  // E F G H I J K L
    {31, -1}, {32, -1}, {33, -1}, {34, -1}, {35, -1}, {36, -1}, {38, -1}, {39, -1},  // M N O P Q R T U
    {40, -1}, {42, -1}, {43, -1}, {44, -1},              // V X Y Z
    {5, -1}, {6, -1}, {7, -1}, {8, -1}, {9, -1}, {10, -1}, {11, -1}, {12, -1}, {13, -1}, {14, -1},  // digits
    {20, -1}, {21, -1},                                  // B C
    {58, 59}, {52, -1}, {72, -1},                        // logo, backspace, delete
    {92, -1}, {86, -1}, {88, -1}, {90, -1},              // numpad 8 2 4 6
    {75, -1}, {73, -1}, {76, -1},                        // home, end, insert
    {45, -1}, {113, -1},                                 // minus, numpad subtract
    {84, -1}, {85, -1}, {87, -1}, {89, -1}, {91, -1}, {93, -1},  // numpad 0 1 3 5 7 9
    {101, -1},                                           // numpad enter
}};

constexpr std::array<uint8_t, 256> make_code_to_bit() {
    std::array<uint8_t, 256> table{};
    for (auto& b : table) b = unmapped_key_bit;
    for (size_t bit = 0; bit < bit_keys.size(); ++bit)
        for (int code : bit_keys[bit])
            if (code >= 0) table[static_cast<size_t>(code)] = static_cast<uint8_t>(bit);
    return table;
}
constexpr auto code_to_bit = make_code_to_bit();

}  // namespace

uint8_t key_bit(uint8_t code) { return code_to_bit[code]; }

std::optional<uint8_t> key_code_from_sdl_scancode(int sc) {
    if (sc >= SDL_SCANCODE_A && sc <= SDL_SCANCODE_Z) return static_cast<uint8_t>(19 + (sc - SDL_SCANCODE_A));
    if (sc >= SDL_SCANCODE_1 && sc <= SDL_SCANCODE_9) return static_cast<uint8_t>(6 + (sc - SDL_SCANCODE_1));
    if (sc >= SDL_SCANCODE_KP_1 && sc <= SDL_SCANCODE_KP_9) return static_cast<uint8_t>(85 + (sc - SDL_SCANCODE_KP_1));
    if (sc >= SDL_SCANCODE_F1 && sc <= SDL_SCANCODE_F12) return static_cast<uint8_t>(159 + (sc - SDL_SCANCODE_F1));
    switch (sc) {
        case SDL_SCANCODE_GRAVE: return 0;
        case SDL_SCANCODE_BACKSLASH: return 1;
        case SDL_SCANCODE_LEFTBRACKET: return 2;
        case SDL_SCANCODE_RIGHTBRACKET: return 3;
        case SDL_SCANCODE_COMMA: return 4;
        case SDL_SCANCODE_0: return 5;
        case SDL_SCANCODE_EQUALS: return 15;
        case SDL_SCANCODE_NONUSBACKSLASH: return 16;
        case SDL_SCANCODE_INTERNATIONAL1: return 17;
        case SDL_SCANCODE_INTERNATIONAL3: return 18;
        case SDL_SCANCODE_MINUS: return 45;
        case SDL_SCANCODE_PERIOD: return 46;
        case SDL_SCANCODE_APOSTROPHE: return 47;
        case SDL_SCANCODE_SEMICOLON: return 48;
        case SDL_SCANCODE_SLASH: return 49;
        case SDL_SCANCODE_LALT: return 50;
        case SDL_SCANCODE_RALT: return 51;
        case SDL_SCANCODE_BACKSPACE: return 52;
        case SDL_SCANCODE_CAPSLOCK: return 53;
        case SDL_SCANCODE_APPLICATION: return 54;
        case SDL_SCANCODE_LCTRL: return 55;
        case SDL_SCANCODE_RCTRL: return 56;
        case SDL_SCANCODE_RETURN: return 57;
        case SDL_SCANCODE_LGUI: return 58;
        case SDL_SCANCODE_RGUI: return 59;
        case SDL_SCANCODE_LSHIFT: return 60;
        case SDL_SCANCODE_RSHIFT: return 61;
        case SDL_SCANCODE_SPACE: return 62;
        case SDL_SCANCODE_TAB: return 63;
        case SDL_SCANCODE_DELETE: return 72;
        case SDL_SCANCODE_END: return 73;
        case SDL_SCANCODE_HELP: return 74;
        case SDL_SCANCODE_HOME: return 75;
        case SDL_SCANCODE_INSERT: return 76;
        case SDL_SCANCODE_PAGEDOWN: return 77;
        case SDL_SCANCODE_PAGEUP: return 78;
        case SDL_SCANCODE_DOWN: return 79;
        case SDL_SCANCODE_LEFT: return 80;
        case SDL_SCANCODE_RIGHT: return 81;
        case SDL_SCANCODE_UP: return 82;
        case SDL_SCANCODE_NUMLOCKCLEAR: return 83;
        case SDL_SCANCODE_KP_0: return 84;
        case SDL_SCANCODE_KP_PLUS: return 94;
        case SDL_SCANCODE_KP_BACKSPACE: return 95;
        case SDL_SCANCODE_KP_CLEAR: return 96;
        case SDL_SCANCODE_KP_CLEARENTRY: return 97;
        case SDL_SCANCODE_KP_COMMA: return 98;
        case SDL_SCANCODE_KP_PERIOD: return 99;
        case SDL_SCANCODE_KP_DIVIDE: return 100;
        case SDL_SCANCODE_KP_ENTER: return 101;
        case SDL_SCANCODE_KP_EQUALS: return 102;
        case SDL_SCANCODE_KP_HASH: return 103;
        case SDL_SCANCODE_KP_MEMADD: return 104;
        case SDL_SCANCODE_KP_MEMCLEAR: return 105;
        case SDL_SCANCODE_KP_MEMRECALL: return 106;
        case SDL_SCANCODE_KP_MEMSTORE: return 107;
        case SDL_SCANCODE_KP_MEMSUBTRACT: return 108;
        case SDL_SCANCODE_KP_MULTIPLY: return 109;
        case SDL_SCANCODE_KP_LEFTPAREN: return 110;
        case SDL_SCANCODE_KP_RIGHTPAREN: return 111;
        case SDL_SCANCODE_KP_MINUS: return 113;
        case SDL_SCANCODE_ESCAPE: return 114;
        case SDL_SCANCODE_PRINTSCREEN: return 117;
        case SDL_SCANCODE_SCROLLLOCK: return 118;
        case SDL_SCANCODE_PAUSE: return 119;
        default: return std::nullopt;
    }
}

namespace {

bool bit_of(const HeldKeys::Bits& bits, size_t bit) { return (bits[bit / 8] >> (bit % 8)) & 1u; }

void put_bit(HeldKeys::Bits& bits, size_t bit, bool on) {
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    if (on) bits[bit / 8] |= mask;
    else bits[bit / 8] &= static_cast<uint8_t>(~mask);
}

}  // namespace

void HeldKeys::track(uint8_t code, bool released) {
    // A press of a key already held is the desktop's repeat of it: no new press, and still the
    // press of whoever had the keyboard when it went down.
    if (!released && is_held(code)) return;
    const uint8_t bit = key_bit(code);
    if (released && bit_of(m_bits, bit) && !bit_of(m_unseen, bit)) put_bit(m_released_shown, bit, true);
    if (!released && bit_of(m_released_shown, bit)) put_bit(m_pressed_again, bit, true);
    if (released) m_held.erase(code);
    else m_held.insert(code);
    bool set = false;
    for (uint8_t held : m_held)
        if (key_bit(held) == bit) { set = true; break; }
    put_bit(m_bits, bit, set);
    if (!released) {
        put_bit(m_unseen, bit, true);
        put_bit(m_console_pressed, bit, m_console_keyboard);
    } else if (!set && bit_of(m_unseen, bit) && m_pending_taps.size() < max_pending_key_taps) {
        m_pending_taps.push_back({bit, bit_of(m_console_pressed, bit)});
    }
    refresh_view();
}

void HeldKeys::set_console_keyboard(bool console) {
    m_console_keyboard = console;
    refresh_view();
}

void HeldKeys::hide_held_presses() {
    for (size_t i = 0; i < m_bits.size(); ++i) m_console_pressed[i] |= m_bits[i];
    refresh_view();
}

void HeldKeys::set_bit(uint8_t bit, bool on) {
    put_bit(m_bits, bit, on);
    // A key the console's own command holds is meant for the guests, whoever typed its letters.
    if (on) put_bit(m_console_pressed, bit, false);
    refresh_view();
}

void HeldKeys::take_frame() {
    while (!m_pending_taps.empty() && m_pending_taps.front().console && !m_console_keyboard) m_pending_taps.pop_front();
    // A key shown held, released and pressed again since: this frame shows it released, and the
    // next ones the new press (held, or as a tap).
    m_resting = m_pressed_again;
    m_pressed_again.fill(0);
    m_released_shown.fill(0);
    m_shown_once.fill(0);
    // A key pressed again after the tap the last frame showed: this frame shows it up between
    // the two presses.
    const bool held_after_tap = m_tapped_last && bit_of(m_bits, *m_tapped_last);
    if (held_after_tap) put_bit(m_resting, *m_tapped_last, true);
    const bool rest = held_after_tap || (!m_pending_taps.empty() && (m_tapped_last == m_pending_taps.front().bit ||
                                                                      bit_of(m_resting, m_pending_taps.front().bit)));
    m_tapped_last.reset();
    // A press this frame hides behind its rest is still unseen: let go, it becomes a tap. So is a
    // press of the key whose earlier tap this frame shows: the tap is this frame's, the press
    // gets a frame of its own after an up frame.
    Bits hidden = m_resting;
    if (!m_pending_taps.empty() && !rest) {
        m_tapped_last = m_pending_taps.front().bit;
        m_pending_taps.pop_front();
        put_bit(m_shown_once, *m_tapped_last, true);
        put_bit(hidden, *m_tapped_last, true);
    }
    for (size_t i = 0; i < m_unseen.size(); ++i) m_unseen[i] &= static_cast<uint8_t>(hidden[i] & m_bits[i]);
    refresh_view();
}

void HeldKeys::end_frame() {
    m_shown_once.fill(0);
    m_resting.fill(0);
    refresh_view();
}

void HeldKeys::refresh_view() {
    for (size_t i = 0; i < m_view.size(); ++i) {
        const uint8_t consoles = m_console_keyboard ? 0 : m_console_pressed[i];
        m_view[i] = static_cast<uint8_t>((m_bits[i] | m_shown_once[i]) & ~m_resting[i] & ~consoles);
    }
}

void HeldKeys::clear() {
    m_held.clear();
    m_bits.fill(0);
    m_unseen.fill(0);
    m_shown_once.fill(0);
    m_tapped_last.reset();
    m_pending_taps.clear();
    m_console_pressed.fill(0);
    m_released_shown.fill(0);
    m_pressed_again.fill(0);
    m_resting.fill(0);
    m_view.fill(0);
}

}  // namespace quorvane::shell

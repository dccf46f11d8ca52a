/*
 * Turns touch, button, wheel and key events into the state the guests see frame by frame.
 * handle_touch offers a touch to the menu, then to the back chip, then to the game, whose presses
 * and releases are queued as pointer samples. replay_pointer_sample takes one sample a frame, so a
 * tap shorter than a frame still shows both its press and its release. The remaining functions map
 * surface positions to logical units and decide who receives a key, Escape or a paste.
 */
#include "shell/input_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/log.h"
#include "core/utf8.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view log_target = "runtime::input";
constexpr std::string_view escape_log_target = "runtime";

constexpr double logical_width = 1280.0;
constexpr double logical_height = 800.0;
// Equals logical_width / logical_height (1280 / 800) and must change with them.
constexpr double fixed_aspect_ratio = 1.6;
constexpr double fixed_aspect_tolerance = 0.001;
constexpr float min_surface_scale = 0.001f;

// Casting a double outside the target's range is undefined in C++, so the ends are clamped: -3
// gives 0 and 5e9 gives 4294967295. Fractions are cut off, so callers round first.
uint32_t saturate_u32(double value) {
    if (!(value > 0.0)) return 0;  // NaN as well
    if (value >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

// Matches active slots only; a slot that still shows an ended touch is not found by its old id.
TouchSlot* active_slot(InputState& input, uint64_t id) {
    for (auto& slot : input.touch_slots)
        if (slot.active && slot.id == id) return &slot;
    return nullptr;
}

// The flag is needed as well, because primary_touch_id keeps its last value after the pointer is
// given up.
bool is_primary(const InputState& input, uint64_t id) {
    return input.primary_is_touch && input.primary_touch_id == id;
}

// One finger at a time drives the menu, and others are ignored until it lifts. This path skips the
// sample queue and updates the menu at once.
void handle_menu_touch(InputState& input, InputHost& host, TouchPhase phase, uint64_t id, float x, float y) {
    // An empty menu_touch differs from every id, so a move or an end that no start came before
    // also returns here.
    if (!input.menu_touch && phase == TouchPhase::Started)
        input.menu_touch = id;
    else if (input.menu_touch != id)
        return;
    // A cancelled touch is moved off the logical screen, so it is not released where the finger
    // last was.
    if (phase == TouchPhase::Cancelled) x = y = -1.0f;
    input.pointer_x = x;
    input.pointer_y = y;
    std::array<uint8_t, 8> bytes{};
    std::memcpy(bytes.data(), &x, 4);
    std::memcpy(bytes.data() + 4, &y, 4);
    // Written now because update_menu runs below, ahead of the next frame's input block.
    host.write_guest_memory(0x0000, bytes);
    const bool pressed = phase == TouchPhase::Started || phase == TouchPhase::Moved;
    input.mouse_buttons = static_cast<uint8_t>((input.mouse_buttons & ~1u) | (pressed ? 1u : 0u));
    input.refresh_buttons_out();
    if (phase == TouchPhase::Ended || phase == TouchPhase::Cancelled) input.menu_touch.reset();
    host.update_menu(0.0f);
}

// True when the chip took the touch and the game must not see it.
bool chip_takes_touch(InputState& input, InputHost& host, TouchPhase phase, uint64_t id, float x, float y) {
    if (phase == TouchPhase::Started && !host.app_mode()) {
        const bool live = back_chip_live(host);
        if (live && back_chip_box(host.back_chip_label_width(), host.safe_area_top(), host.safe_area_left())
                        .contains(x, y)) {
            input.chip_press = id;
            return true;
        }
        if (!live && input.chip_press == id) return true;
    }
    if (input.chip_press != id) return false;
    if (phase == TouchPhase::Ended || phase == TouchPhase::Cancelled) {
        input.chip_press.reset();
        // The position is tested again on lifting, so a finger that slid off the chip leaves the
        // game running; a cancelled one never presses it.
        if (phase == TouchPhase::Ended) press_back_chip(host, x, y);
    }
    return true;
}

// The newest finger takes the pointer. The old contact is released first, at its own last
// position, so finger A followed by B queues down A, up A, down B.
void start_touch(InputState& input, uint64_t id, float x, float y) {
    if (is_primary(input, id) && active_slot(input, id)) {
        const TouchSlot& old = *active_slot(input, id);
        log::debug(log_target, "touch {} started again without ending; releasing the old contact", id);
        push_pointer_event(input, false, old.x, old.y, false);
    } else if (input.primary_is_touch) {
        if (TouchSlot* old = active_slot(input, input.primary_touch_id)) {
            log::debug(log_target, "touch {} takes the pointer from finger {}", id, input.primary_touch_id);
            push_pointer_event(input, false, old->x, old->y, false);
            // Keeps this finger from getting the pointer back in update_touch.
            old->demoted = true;
        }
    }
    // A touch started again without ending reuses its own slot instead of taking a second one.
    TouchSlot* slot = active_slot(input, id);
    if (!slot) {
        auto free = std::find_if(input.touch_slots.begin(), input.touch_slots.end(),
                                 [](const TouchSlot& s) { return !s.active; });
        if (free != input.touch_slots.end()) slot = &*free;
    }
    // With all slots taken the touch has no slot but still drives the pointer.
    if (slot) *slot = TouchSlot{id, x, y, SlotPhase::Began, true, false};
    input.primary_is_touch = true;
    input.primary_touch_id = id;
    push_pointer_event(input, true, x, y, false);
}

// Writes one or two bytes, enough for code points below 0x800; queue_key passes a single byte.
// 0xE9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

size_t InputState::active_touch_count() const {
    return static_cast<size_t>(
        std::count_if(touch_slots.begin(), touch_slots.end(), [](const TouchSlot& s) { return s.active; }));
}

// A touch counts as the primary button, so releasing the mouse does not clear bit 0 while a finger
// is down. Call it after changing either source.
void InputState::refresh_buttons_out() {
    buttons_out = static_cast<uint8_t>(mouse_buttons | (touch_down ? 1u : 0u));
}

void InputState::press_button(uint8_t bit) {
    mouse_buttons |= bit;
    buttons_unseen |= bit;
    refresh_buttons_out();
}

// A button pressed and released between two frames would be lost: its bit is still unseen, so it
// is owed and put into buttons_shown_once for the next frame. If a frame came in between, nothing
// is owed.
void InputState::release_button(uint8_t bit) {
    mouse_buttons &= static_cast<uint8_t>(~bit);
    buttons_owed |= static_cast<uint8_t>(buttons_unseen & bit);
    refresh_buttons_out();
}

void InputState::add_wheel(float delta, WheelUnit unit) {
    if (!std::isfinite(delta)) return;  // a broken event must not poison every later frame
    wheel += unit == WheelUnit::Pixels ? delta * wheel_lines_per_pixel : delta;
}

// Reading clears the sum, so a delta is handed out once.
float InputState::take_wheel() {
    const float delta = wheel;
    wheel = 0.0f;
    return delta;
}

void InputState::replay_pointer_sample() {
    // Further calls in the same frame change nothing until the latch is cleared, so a sample is
    // not skipped.
    if (input_latched) return;
    if (!pointer_samples.empty()) {
        const PointerSample sample = pointer_samples.front();
        // One sample a frame: a queued down and up take two frames.
        pointer_samples.pop_front();
        pointer_x = sample.x;
        pointer_y = sample.y;
        touch_down = sample.down;
        takeover = sample.takeover;
    } else if (primary_is_touch) {
        // The finger's live position is used only once the queue is empty; otherwise it would
        // overtake presses not yet replayed.
        for (const auto& slot : touch_slots)
            if (slot.active && slot.id == primary_touch_id) {
                pointer_x = slot.x;
                pointer_y = slot.y;
                break;
            }
    }
    refresh_buttons_out();
    // Replaced on each replay, so an owed button lasts one frame.
    buttons_shown_once = buttons_owed;
    buttons_owed = 0;
    buttons_unseen = 0;
    held_keys.take_frame();
    input_latched = true;
    ++frames_taken;
}

// Must run after the guests have read the phases: Began and Ended are meant to be seen once, then
// become Held and None.
void InputState::advance_touch_phases() {
    for (auto& slot : touch_slots) {
        if (slot.phase == SlotPhase::Began)
            slot.phase = SlotPhase::Held;
        else if (slot.phase == SlotPhase::Ended)
            slot.phase = SlotPhase::None;
    }
}

ChipBox back_chip_box(float label_width, float inset_top, float inset_left) {
    const float left = inset_left + back_chip_margin;
    const float top = inset_top + back_chip_margin;
    return {left, top, left + label_width + back_chip_padding, top + back_chip_height};
}

bool back_chip_live(const InputHost& host) {
    return !host.app_mode() && !host.menu_present() && host.mods_loaded() > 0 && !host.back_chip_hidden();
}

// Tries the surface first, then the window size, and returns the position unchanged when neither
// is known.
LogicalPoint map_pointer(const PointerMapping& mapping, double x, double y) {
    if (mapping.surface) {
        const auto& s = *mapping.surface;
        // A surface of zero size counts as 1, which keeps the divisions below defined.
        const double w = std::max<uint32_t>(s.width, 1);
        const double h = std::max<uint32_t>(s.height, 1);
        if (s.fixed_aspect) {
            // The picture keeps 1.6 and is centred between bars. On 1920 × 1080 it is 1728 wide
            // with left = 96, so x = 96 maps to 0 and x = 1824 to 1280. Positions on the bars fall
            // outside the logical screen.
            double pic_w = w, pic_h = h, left = 0.0, top = 0.0;
            const double aspect = w / h;
            if (std::abs(aspect - fixed_aspect_ratio) < fixed_aspect_tolerance) {
                // the picture fills the surface
            } else if (aspect > fixed_aspect_ratio) {
                pic_w = std::min<double>(s.width, std::max<uint32_t>(saturate_u32(std::round(h * fixed_aspect_ratio)), 1));
                left = std::floor((w - pic_w) / 2.0);
            } else {
                // A 1000 × 1000 surface gives a picture 625 high, with top = floor(187.5) = 187.
                pic_h = std::min<double>(s.height, std::max<uint32_t>(saturate_u32(std::round(w / fixed_aspect_ratio)), 1));
                top = std::floor((h - pic_h) / 2.0);
            }
            return {static_cast<float>((x - left) * logical_width / pic_w),
                    static_cast<float>((y - top) * logical_height / pic_h)};
        }
        // A NaN or tiny scale must not blow the logical size up or divide by zero.
        const double scale = s.surface_scale >= min_surface_scale ? s.surface_scale : min_surface_scale;
        // The logical size is rounded to whole units before mapping: 1001 pixels at scale 2 make
        // 501 units, and x = 1001 maps to exactly 501.
        const double lw = saturate_u32(std::round(w / scale));
        const double lh = saturate_u32(std::round(h / scale));
        return {static_cast<float>(x * lw / w), static_cast<float>(y * lh / h)};
    }
    if (mapping.window) {
        // Stretches without bars: in a 2560 × 1600 window, (1280, 800) becomes (640, 400).
        const double w = std::max<uint32_t>(mapping.window->width, 1);
        const double h = std::max<uint32_t>(mapping.window->height, 1);
        return {static_cast<float>(x * logical_width / w), static_cast<float>(y * logical_height / h)};
    }
    return {static_cast<float>(x), static_cast<float>(y)};
}

void handle_touch(InputState& input, InputHost& host, TouchPhase phase, uint64_t id, float x, float y) {
    input.touch_seen = true;
    // A finger that began in the menu stays with it until it lifts, even if the menu has gone
    // meanwhile, so the game does not get the rest of that touch.
    if (host.menu_present() || input.menu_touch) {
        handle_menu_touch(input, host, phase, id, x, y);
        return;
    }
    if (chip_takes_touch(input, host, phase, id, x, y)) return;
    switch (phase) {
        case TouchPhase::Started:
            start_touch(input, id, x, y);
            break;
        case TouchPhase::Moved:
            // Other fingers move only their own slot, never the pointer.
            if (is_primary(input, id)) {
                input.pointer_x = x;
                input.pointer_y = y;
            }
            if (TouchSlot* slot = active_slot(input, id)) {
                slot->x = x;
                slot->y = y;
                slot->phase = SlotPhase::Held;
            }
            break;
        case TouchPhase::Ended:
            update_touch(input, id, x, y);
            break;
        case TouchPhase::Cancelled:
            update_touch(input, id, -1.0f, -1.0f);
            break;
    }
}

// Ends a touch. The slot becomes free at once but keeps the Ended phase for the guests until
// advance_touch_phases clears it.
void update_touch(InputState& input, uint64_t id, float x, float y) {
    if (TouchSlot* slot = active_slot(input, id)) {
        slot->x = x;
        slot->y = y;
        slot->phase = SlotPhase::Ended;
        slot->active = false;
    }
    // Tested apart from the slot, since a touch that found no free slot can still drive the
    // pointer.
    if (!is_primary(input, id)) return;
    push_pointer_event(input, false, x, y, false);
    for (const auto& slot : input.touch_slots) {
        // The takeover flag marks this press as a finger already down. With A down and then B, A
        // is demoted, so lifting B passes nothing on and the pointer is given up.
        if (slot.active && !slot.demoted) {
            input.primary_touch_id = slot.id;
            push_pointer_event(input, true, slot.x, slot.y, true);
            return;
        }
    }
    input.primary_is_touch = false;
}

void push_pointer_event(InputState& input, bool down, float x, float y, bool takeover) {
    input.pointer_samples.push_back({x, y, down, takeover});
    log::debug(log_target, "queued touch pointer {} at ({:.0},{:.0}); {} sample(s) pending", down ? "down" : "up", x,
               y, input.pointer_samples.size());
}

bool press_back_chip(InputHost& host, float x, float y) {
    if (!back_chip_live(host)) return false;
    if (!back_chip_box(host.back_chip_label_width(), host.safe_area_top(), host.safe_area_left()).contains(x, y))
        return false;
    // Logged before return_to_menu, while nav_top still names the place being left.
    log::info(log_target, "back chip: leaving {} for games", host.nav_top());
    host.return_to_menu();
    return true;
}

void track_held_key(InputState& input, uint8_t code, bool released) { input.held_keys.track(code, released); }

// An open console or a running game gets the code as a single raw byte; otherwise the menu gets it
// as UTF-8 text.
void queue_key(InputHost& host, uint8_t code) {
    if (host.console_target() > 0.5f || !host.menu_present()) {
        host.push_typed_entry({code, 0, 0, 0}, 1);
        host.sync_guest_key_ring();
        return;
    }
    std::string text;
    append_utf8(text, code);
    host.menu_key_input(text);
}

// Queues one entry per character, so é is a single entry of two bytes, 0xC3 0xA9. The key ring is
// synced once, after the last.
void queue_typed_text(InputHost& host, std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t length = 1;
        const char32_t cp = core::decode_utf8_at(text, pos, &length);
        // At least 1 so the loop always moves on, at most 4 so the copy fits its array.
        length = std::clamp<size_t>(length, 1, 4);
        // A broken sequence is dropped: a stray byte would desync the guests' UTF-8 reader.
        const bool broken = cp == 0xFFFD && text.substr(pos, length) != core::replacement_character;
        // A replacement character really present in the text is kept, because its bytes match;
        // only one made by the decoder counts as broken.
        if (!broken && pos + length <= text.size()) {
            std::array<uint8_t, 4> bytes{};
            for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(text[pos + i]);
            host.push_typed_entry(bytes, static_cast<uint8_t>(length));
        }
        pos += length;
    }
    host.sync_guest_key_ring();
}

// The first test covers the cases with no game to leave or with the console in front. After that,
// 1 keeps Escape, 2 keeps it only if the stored entry is exactly "1", and other values let it
// navigate.
bool game_keeps_escape(const EscapeContext& c) {
    if (c.console_open || c.app_mode || c.menu_present || c.mods_loaded == 0) return true;
    if (c.mods_keep_escape == 1) return true;
    if (c.mods_keep_escape == 2) return c.keeps_escape_entry && *c.keeps_escape_entry == "1";
    return false;
}

EscapeAction apply_escape_rule(InputHost& host, const EscapeContext& context) {
    log::info(escape_log_target, "navigation: Escape at {} selector={} loaded={}", host.nav_top(),
              context.menu_present, context.mods_loaded > 0);
    // Only reports the decision; going back is left to the caller, and no key is queued.
    if (!game_keeps_escape(context)) return EscapeAction::NavigateBack;
    queue_key(host, typed_key::escape);
    return EscapeAction::KeptByGame;
}

// Uses the same console threshold as queue_key. A text of exactly max_paste_bytes is still
// accepted; a longer one is refused whole, not cut.
bool paste_accepted(bool menu_present, float console_target, std::string_view text) {
    return !menu_present && !(console_target > 0.5f) && !text.empty() && text.size() <= max_paste_bytes;
}

}  // namespace quorvane::shell

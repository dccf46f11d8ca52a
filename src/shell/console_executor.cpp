/*
 * Runs one parsed console command against the App and turns the outcome into a reply.
 * run_repl_command sends frame and display commands to their own executors; the rest are handled
 * here as input, by run_input_command. Simulated input is kept in two places, the App's input
 * state and the guests' memory, and the helpers update both. Some commands only change that state
 * and leave it for a later frame, while `press`, `click` and `wheel` also run frames, which are
 * first charged to a script's budget. `navigate` and `url` change the navigation stack, then open
 * the game, and undo the change if opening fails.
 */
#include "shell/console_executor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/utf8.h"
#include "host/guest_memory_map.h"
#include "host/guest_world.h"
#include "shell/app.h"
#include "shell/console_display.h"
#include "shell/console_frames.h"
#include "shell/frame.h"
#include "shell/headless_step.h"
#include "shell/input_state.h"
#include "shell/navigation.h"
#include "shell/repl_dispatch.h"
#include "shell/shell_seams.h"
#include "shell/window_event.h"

namespace quorvane::shell {

namespace {

constexpr std::string_view log_target = "runtime";

constexpr uint32_t guest_pointer_address = host::guest_memory::pointer_address;
constexpr uint32_t guest_key_bitmap_address = host::guest_memory::key_bitmap_address;
constexpr uint64_t guest_buttons_address = host::guest_memory::buttons_address;

// "{:.1}" as the console prints it; non-finite values keep their names.
std::string one_decimal(float value) {
    // Handled apart because fmt would write a lowercase "nan" here.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    return fmt::format("{:.1f}", value);
}

// Counts decoded characters, not bytes: "é" is two bytes in UTF-8 and counts once. Each round
// moves on by at least one byte, so the loop ends even if the decoder reports a length of 0.
size_t scalar_count(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0; pos < text.size(); ++count) {
        size_t length = 1;
        core::decode_utf8_at(text, pos, &length);
        pos += std::max<size_t>(length, 1);
    }
    return count;
}

// Frames the input commands run count against an agent script's frame budget like any other.
std::optional<ReplReply> over_frame_budget(ReplJobLimits* job, std::string_view command, uint64_t frames) {
    // Without a job there is no budget, and the command runs as many frames as it needs.
    if (!job) return std::nullopt;
    // Compared before subtracting, so the unsigned count cannot wrap. A refused command takes
    // nothing: with 1 frame left, `press` needs 2, is refused, and the 1 remains for a later
    // `wheel`. Callers ask before they touch any input, so a refusal leaves no key or button down.
    if (frames > job->frames_left)
        return ReplReply::err(
            fmt::format("{}: {} frames exceed the {} frames left to this script", command, frames, job->frames_left));
    job->frames_left -= frames;
    return std::nullopt;
}

// A failed guest update inside an input command does not change its reply.
void step_quietly(App& app) {
    if (Result<void> stepped = step_frame(app); !stepped)
        log::debug(log_target, "console frame failed: {}", stepped.error().to_string());
}

// Keeps the App's simulated keys and the guests' key bitmap in step. The App's copy is set first,
// and holds even when the guest memory is too small for the bitmap.
void set_key_bit(App& app, uint8_t code, bool on) {
    app.input.simulated_keys().set_bit(code, on);
    // One bit for each key code, eight to a byte, lowest bit first: code 65 is byte 65 / 8 = 8,
    // bit 65 % 8 = 1, mask 0x02.
    const uint64_t address = guest_key_bitmap_address + code / 8;
    auto memory = app.world().memory.span();
    // The byte is read directly from the span below, so an address past its end has to stop here.
    if (address >= memory.size()) return;
    const uint8_t mask = static_cast<uint8_t>(1u << (code % 8));
    // The old byte is read and only one bit changed, so the other seven keys that share it keep
    // their state.
    const uint8_t byte = on ? static_cast<uint8_t>(memory[address] | mask) : static_cast<uint8_t>(memory[address] & ~mask);
    host::write_guest_memory(app.world(), address, {&byte, 1});
}

// The guests see the position as two 32-bit floats side by side, x at the pointer address and y
// four bytes later. No frame runs here, so a guest update notices the move only at a later step.
void move_pointer(App& app, float x, float y) {
    app.input.pointer_x = x;
    app.input.pointer_y = y;
    std::array<uint8_t, 8> bytes{};
    std::memcpy(bytes.data(), &x, 4);
    std::memcpy(bytes.data() + 4, &y, 4);
    host::write_guest_memory(app.world(), guest_pointer_address, bytes);
}

// Steps 1 to 4 of a click: the pointer, the button down for the App and the guests, the menu.
void press_primary(App& app, float x, float y) {
    move_pointer(app, x, y);
    // Sets bit 0 and leaves the other buttons as they are; the guest byte below is merged in the
    // same way.
    app.input.mouse_buttons |= 1u;
    app.input.buttons_out = app.input.mouse_buttons;
    auto memory = app.world().memory.span();
    if (memory.size() > guest_buttons_address) {
        const uint8_t byte = static_cast<uint8_t>(memory[guest_buttons_address] | 1u);
        host::write_guest_memory(app.world(), guest_buttons_address, {&byte, 1});
    }
    // Comes last so that the menu finds the new position and the pressed button already in place.
    // The wheel delta is zero because a press does not scroll.
    update_menu(app, 0.0f);
}

// Typed text goes to the guests while the console is open or no games menu shows; otherwise to
// the menu, for example into a dialog's field.
std::string_view touch_phase_name(TouchPhase phase) {
    switch (phase) {
    case TouchPhase::Started: return "Started";
    case TouchPhase::Moved: return "Moved";
    case TouchPhase::Ended: return "Ended";
    case TouchPhase::Cancelled: return "Cancelled";
    }
    // Reached only by a value outside the four phases; the `touch` command refuses such values
    // before it asks for a name.
    return "Cancelled";
}

// Read from the core's stack at the time of the call. The replies below call it after any undoing,
// so they name where the App really ended up.
std::string location_text(App& app) { return nav_top(app.core().nav); }

// A game that read but failed to load leaves nothing running: show the menu rather than an empty
// screen under a stack that names the old game.
void recover_from_failed_open(App& app, bool was_showing_something) {
    // In app mode there is no games menu to go back to, so nothing is done. Nor is anything done
    // if the App was already empty before the attempt, or if a mod is still loaded.
    if (was_showing_something && !app.menu && app.world().mods.empty() && !app.single_app) return_to_menu(app);
}

// Has to be asked before a game is opened, since a failed opening may already have removed what
// was running.
bool showing_something(App& app) { return app.menu.has_value() || !app.world().mods.empty(); }

// A blocked name or a push that does not move is no error: the reply is ok with moved=false and
// nothing is opened. Only a failed opening gives an error reply.
ReplReply run_navigate(App& app, const std::string& text) {
    if (navigation_blocked(app, text))
        return ReplReply::ok(fmt::format("navigate moved=false location={}", location_text(app)));
    // `stack` works on the App's own navigation, not on a copy: location_text reads the core's
    // entries straight after the push to learn which name to open.
    NavStack stack = nav_stack(app);
    // Saved before the push, which sets the location. The entries need no copy, because a
    // successful push adds one and a single pop_back undoes it.
    const std::optional<std::string> previous_location = stack.location;
    const bool moved = nav_push(stack, text);
    if (moved) {
        const bool was_showing = showing_something(app);
        const std::string top = location_text(app);
        if (Result<void> opened = open_game_by_name(app, top); !opened) {
            // The name was never reached: take it off the stack again.
            stack.entries.pop_back();
            stack.location = previous_location;
            recover_from_failed_open(app, was_showing);
            return ReplReply::err(
                fmt::format("navigate: {}; location={}", opened.error().message(), location_text(app)));
        }
    }
    return ReplReply::ok(fmt::format("navigate moved={} location={}", moved, location_text(app)));
}

// Moves like an address bar: a name already on the stack is jumped back to, another is added on
// top. Unlike `navigate`, a blocked name also sends the App to the menu.
ReplReply run_url(App& app, const std::string& text) {
    if (navigation_blocked(app, text)) {
        log::info(log_target, "menu access: blocked locked game {}", normalize_game_name(text).value_or(text));
        return_to_menu(app);
        return ReplReply::ok(fmt::format("url moved=false location={}", location_text(app)));
    }
    const std::optional<std::string> name = normalize_game_name(text);
    // A text that gives no name, or names the current top, ends here, so the running game is not
    // opened a second time.
    if (!name || *name == location_text(app))
        return ReplReply::ok(fmt::format("url moved=false location={}", location_text(app)));
    NavStack stack = nav_stack(app);
    // A full copy, because a jump can drop several entries at once and a single pop_back could not
    // bring them back.
    const std::vector<std::string> saved_entries = stack.entries;
    const std::optional<std::string> saved_location = stack.location;
    auto found = std::find(stack.entries.rbegin(), stack.entries.rend(), *name);
    // Searches from the top, so the latest of several equal names wins. base() of the reverse
    // iterator points just past the match, so the match itself stays: with games, a, b, c on the
    // stack, `url a` leaves games, a.
    if (found != stack.entries.rend()) stack.entries.erase(found.base(), stack.entries.end());
    else stack.entries.push_back(*name);
    // Cleared for a jump and for an added name alike; a failed opening puts the saved location
    // back.
    stack.location.reset();
    const bool was_showing = showing_something(app);
    if (Result<void> opened = open_game_by_name(app, *name); !opened) {
        stack.entries = saved_entries;
        stack.location = saved_location;
        recover_from_failed_open(app, was_showing);
        return ReplReply::err(fmt::format("url: {}; location={}", opened.error().message(), location_text(app)));
    }
    return ReplReply::ok(fmt::format("url moved=true location={}", location_text(app)));
}

// One input command by its type; a command that reaches here without its branch fails to compile.
template <class Command>
ReplReply run_input_command(App& app, const Command& command, ReplJobLimits* job) {
    // Shared by the named keys: each queues its code and answers with its own name. No frame runs,
    // so the key waits in the queue.
    auto key = [&](uint8_t code, std::string_view reply) {
        queue_key(app, code);
        return ReplReply::ok(reply);
    };
    return Overloaded{
        [&](const repl::Type& c) {
            route_typed_text(app, c.text);
            return ReplReply::ok(fmt::format("typed {} chars", scalar_count(c.text)));
        },
        [&](const repl::Enter&) { return key(typed_key::enter, "enter"); },
        [&](const repl::Esc&) { return key(typed_key::escape, "esc"); },
        [&](const repl::Backspace&) { return key(typed_key::backspace, "backspace"); },
        [&](const repl::Tab&) { return key(typed_key::tab, "tab"); },
        [&](const repl::Up&) { return key(typed_key::up, "up"); },
        [&](const repl::Down&) { return key(typed_key::down, "down"); },
        [&](const repl::Key& c) {
            queue_key(app, c.code);
            return ReplReply::ok(fmt::format("key 0x{:02x}", c.code));
        },
        [&](const repl::KeyDown& c) {
            set_key_bit(app, c.code, true);
            return ReplReply::ok(fmt::format("keydown {}", c.code));
        },
        [&](const repl::KeyUp& c) {
            set_key_bit(app, c.code, false);
            return ReplReply::ok(fmt::format("keyup {}", c.code));
        },
        [&](const repl::Press& c) {
            // Two frames, one with the key down and one after its release. Without the step in
            // between, the bit would be set and cleared before a guest update could see it.
            if (auto refused = over_frame_budget(job, "press", 2)) return std::move(*refused);
            set_key_bit(app, c.code, true);
            step_quietly(app);
            set_key_bit(app, c.code, false);
            step_quietly(app);
            return ReplReply::ok(fmt::format("press key {}", c.code));
        },
        [&](const repl::Mouse& c) {
            move_pointer(app, c.x, c.y);
            return ReplReply::ok(fmt::format("mouse {} {}", one_decimal(c.x), one_decimal(c.y)));
        },
        [&](const repl::Click& c) {
            // The budget is asked first, so a refused click never leaves the button held. Then one
            // frame runs with the button down and one with it up.
            if (auto refused = over_frame_budget(job, "click", 2)) return std::move(*refused);
            press_primary(app, c.x, c.y);
            step_quietly(app);
            set_mouse_button(app, false);
            step_quietly(app);
            return ReplReply::ok(fmt::format("click {} {}", one_decimal(c.x), one_decimal(c.y)));
        },
        [&](const repl::MouseDown& c) {
            // Runs no frame and leaves the button down, so a drag can be built from `mousedown`,
            // `mouse` moves and a final `mouseup`.
            press_primary(app, c.x, c.y);
            return ReplReply::ok(fmt::format("mousedown {} {}", one_decimal(c.x), one_decimal(c.y)));
        },
        [&](const repl::MouseUp& c) {
            // The pointer moves first, so that the release happens at the given position and not
            // where the button went down.
            move_pointer(app, c.x, c.y);
            set_mouse_button(app, false);
            return ReplReply::ok(fmt::format("mouseup {} {}", one_decimal(c.x), one_decimal(c.y)));
        },
        [&](const repl::Wheel& c) {
            if (auto refused = over_frame_budget(job, "wheel", 1)) return std::move(*refused);
            // Set before the step, so that the one frame paid for runs with this delta.
            app.input.wheel = c.delta;
            step_quietly(app);
            return ReplReply::ok(fmt::format("wheel {}", one_decimal(c.delta)));
        },
        [&](const repl::Touch& c) {
            // The command carries the phase as a plain number, so it is checked before the cast.
            // The test relies on Cancelled being the greatest value of TouchPhase.
            if (c.phase > static_cast<uint8_t>(TouchPhase::Cancelled))
                return ReplReply::err("touch: start/move/end/cancel");
            const auto phase = static_cast<TouchPhase>(c.phase);
            handle_touch(app.input, app, phase, c.id, c.x, c.y);
            return ReplReply::ok(fmt::format("touch {} {} {} {}", touch_phase_name(phase), c.id,
                                             format_shortest(c.x), format_shortest(c.y)));
        },
        [&](const repl::Tilde&) {
            host::toggle_console(app.world());
            return ReplReply::ok("tilde");
        },
        [&](const repl::Navigate& c) { return run_navigate(app, c.text); },
        [&](const repl::Url& c) { return run_url(app, c.text); },
        [&](const repl::Location&) { return ReplReply::ok(fmt::format("location {}", location_text(app))); },
        [&](const repl::Invalid& c) { return ReplReply::err(c.message); },
        [&](const repl::Quit&) {
            // Only marks the reply; nothing is stopped here, and acting on the flag is left to
            // whoever receives it.
            ReplReply reply = ReplReply::ok("bye");
            reply.quit = true;
            return reply;
        },
    }(command);
}

}  // namespace

// The choice is made at compile time from the command's type. The two list executors get the whole
// variant and visit it again, while run_input_command gets the concrete command. A new command
// therefore belongs in one of the lists or needs a branch in run_input_command. A null `job` means
// that no script limits apply.
ReplReply run_repl_command(App& app, const ReplCommand& command, ReplJobLimits* job) {
    return std::visit(
        [&](const auto& c) -> ReplReply {
            using Command = std::decay_t<decltype(c)>;
            // Each executor has a branch for every command of its list, so these always answer.
            if constexpr (is_alternative_of<Command, FrameCommand>) return *run_frame_command(app, command, job);
            else if constexpr (is_alternative_of<Command, DisplayCommand>) return *run_display_command(app, command, job);
            else return run_input_command(app, c, job);
        },
        command);
}

}  // namespace quorvane::shell

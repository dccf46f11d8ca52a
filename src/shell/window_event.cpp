#include "shell/window_event.h"

#include "core/log.h"
#include "core/utf8.h"
#include "gpu/gpu_state.h"
#include "gpu/surface_size.h"
#include "host/guest_world.h"
#include "shell/app.h"
#include "shell/frame.h"
#include "shell/key_codes.h"
#include "shell/navigation.h"
#include "shell/shell_seams.h"

namespace quorvane::shell {
namespace {

namespace we = window_event;

constexpr std::string_view log_target = "runtime";

// The transition counter the guests read through host_activity stays within 31 bits.
constexpr uint32_t lifecycle_counter_mask = 0x7FFF'FFFF;

// A repeat of a held key this soon after its press is no key repeat, which desktops start later
// (half a second or so): the window shell took a release and a press that came together (taps
// sent faster than a person types them) for one. It is a release and a new press. The display
// server's stamps say when the keys really went: a slow frame of ours delays the reading of a
// key repeat, never its stamp. Where the server gives none, the window shell's stamps are those
// of the reading, so a burst of taps read across a slow frame looks older than it is: a repeat
// read no later than the frame after its press's is a tap as well (a key held down repeats
// many frames later, unless frames take longer than the desktop's repeat delay).
constexpr uint32_t folded_tap_window_ms = 100;
constexpr uint64_t folded_tap_window_frames = 1;

// Whether a repeat of the held key `code` is a release and a new press folded into one. A press
// without a stamp where its repeat has one is one SDL made up from the keyboard's state when the
// window got the focus, before it read the press itself from the queue: what follows it while
// the key is held is that same press or the desktop's repeats of it, never a tap.
bool folded_tap(const InputState& input, const we::Key& key, uint8_t code) {
    if (key.server_time_ms) {
        if (!input.key_pressed_server_ms[code]) return false;
        return *key.server_time_ms - *input.key_pressed_server_ms[code] < folded_tap_window_ms;  // wraps
    }
    return key.time_ms - input.key_pressed_ms[code] < folded_tap_window_ms ||
           input.frames_taken - input.key_pressed_frame[code] <= folded_tap_window_frames;
}

// Key codes of the shortcuts.
constexpr uint8_t code_c = 21;
constexpr uint8_t code_v = 40;

bool control_held(const App& app) { return (app.modifiers & (App::modifier_control | App::modifier_logo)) != 0; }
bool shift_held(const App& app) { return (app.modifiers & App::modifier_shift) != 0; }

PointerMapping pointer_mapping(const App& app) {
    PointerMapping mapping;
    if (app.gpu) {
        // The pointer moves over the window, which a cut-down surface is scaled to.
        const gpu::SurfaceConfig& config = app.gpu->surface_config;
        const float clamp = app.gpu->surface_clamp > 0.0f ? app.gpu->surface_clamp : 1.0f;
        mapping.surface = PointerSurface{config.window_width != 0 ? config.window_width : config.width,
                                         config.window_height != 0 ? config.window_height : config.height,
                                         app.gpu->fixed_aspect, app.gpu->surface_scale / clamp};
    } else if (app.window) {
        const auto [width, height] = app.window->client_size();
        mapping.window = PointerWindow{width, height};
    }
    return mapping;
}

EscapeContext escape_context(App& app) {
    EscapeContext context;
    context.app_mode = app.single_app;
    context.menu_present = app.menu.has_value();
    context.mods_loaded = app.world().mods.size();
    context.console_open = app.console_target() > 0.5f;
    // Ask the mods only when nothing above already decides: their answer is a guest call.
    if (context.app_mode || context.menu_present || context.mods_loaded == 0 || context.console_open) return context;
    context.mods_keep_escape = host::mods_keep_escape(app.world());
    if (context.mods_keep_escape == 2)
        context.keeps_escape_entry = read_storage_file(app.host(), keeps_escape_entry_name);
    return context;
}

void on_escape(App& app) {
    if (apply_escape_rule(app, escape_context(app)) == EscapeAction::NavigateBack) navigate_back(app);
}

size_t count_chars(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0; pos < text.size(); ++count) {
        size_t length = 1;
        core::decode_utf8_at(text, pos, &length);
        pos += length == 0 ? 1 : length;
    }
    return count;
}

std::shared_ptr<platform::Clipboard> clipboard_of(const App& app) {
    return app.clipboard ? app.clipboard : platform::system_clipboard();
}

void copy_selection(App& app) {
    auto selection = host::take_console_selection(app.world());
    if (!selection) return;
    auto copied = clipboard_of(app)->set_text(*selection);
    if (copied.ok())
        log::info(log_target, "copied {} chars to clipboard", count_chars(*selection));
    else
        log::error(log_target, "clipboard copy failed: {}", copied.error().to_string());
}

void paste_clipboard(App& app) {
    auto text = clipboard_of(app)->text();
    if (!text.ok() || text->empty()) return;
    queue_paste(app, *text);
    std::string_view typed = *text;
    if (typed.size() > max_typed_paste_bytes) {
        const std::string_view kept = core::utf8_prefix(typed, max_typed_paste_bytes);
        log::warn(log_target, "paste of {} bytes typed only up to {} bytes", typed.size(), kept.size());
        typed = kept;
    }
    route_typed_text(app, typed);
}

bool is_console_toggle(std::string_view text) { return text == "`" || text == "~"; }

// Text of a key press: the grave accent and the tilde open and close the console (once per
// press, not per repeat); anything else is typed. Inside a masked line (a key or a password) they
// are characters of it like any other: closing the console there would send the rest of the
// secret to the game.
void key_text(App& app, std::string_view text, bool repeat) {
    const bool in_secret = app.console_target() > 0.5f && app.host().console_typing.masked_line_open();
    if (is_console_toggle(text) && !in_secret) {
        if (!repeat) host::toggle_console(app.world());
        return;
    }
    route_typed_text(app, text);
}

void on_named_key(App& app, we::NamedKey key) {
    switch (key) {
        case we::NamedKey::Enter: queue_key(app, typed_key::enter); break;
        case we::NamedKey::Tab: queue_key(app, typed_key::tab); break;
        case we::NamedKey::Space: queue_key(app, typed_key::space); break;
        case we::NamedKey::ArrowDown: queue_key(app, typed_key::down); break;
        case we::NamedKey::ArrowUp: queue_key(app, typed_key::up); break;
        case we::NamedKey::Backspace: queue_key(app, typed_key::backspace); break;
        case we::NamedKey::Delete: queue_key(app, typed_key::delete_); break;
        case we::NamedKey::Escape: on_escape(app); break;
        case we::NamedKey::Other: break;
    }
}

void on_key(App& app, const we::Key& key) {
    const bool control = control_held(app);
    bool repeat = key.repeat;
    if (key.physical) {
        const uint8_t code = *key.physical;
        app.input.held_keys.set_console_keyboard(app.console_target() > 0.5f);
        const bool held_before = app.input.held_keys.is_held(code);
        const bool folded = key.pressed && key.repeat && held_before && folded_tap(app.input, key, code);
        if (folded) {
            track_held_key(app.input, code, true);
            repeat = false;
        }
        track_held_key(app.input, code, !key.pressed);
        if (!key.pressed) return;
        if (!held_before || folded) {
            app.input.key_pressed_ms[code] = key.time_ms;
            app.input.key_pressed_server_ms[code] = key.server_time_ms;
            app.input.key_pressed_frame[code] = app.input.frames_taken;
        }
        repeat = !folded && (repeat || held_before);
        if (code == code_c && control) {
            if (!repeat) copy_selection(app);
            return;
        }
        if ((code == code_v && control) || (code == key_code::insert && shift_held(app))) {
            if (!repeat) paste_clipboard(app);
            return;
        }
        // With control or logo held a key is a shortcut, never text: no letter reaches the game.
        if (control) return;
    } else if (!key.pressed || control) {
        return;
    }

    switch (key.logical.kind) {
        case we::LogicalKey::Kind::Named:
            on_named_key(app, key.logical.named);
            return;
        case we::LogicalKey::Kind::Character:
        case we::LogicalKey::Kind::Unidentified:
        case we::LogicalKey::Kind::Dead:
            break;
    }
    if (key.text && !key.text->empty()) {
        key_text(app, *key.text, repeat);
        return;
    }
    if (key.logical.kind == we::LogicalKey::Kind::Character && !key.logical.character.empty())
        key_text(app, key.logical.character, repeat);
}

// The guests' activity is focused, visible and running together; each flip of it counts.
void set_activity(host::HostState& state, bool focused, bool visible) {
    const bool before = state.window_focused && state.window_visible && state.window_active;
    state.window_focused = focused;
    state.window_visible = visible;
    const bool after = state.window_focused && state.window_visible && state.window_active;
    if (before != after) state.lifecycle_transitions = (state.lifecycle_transitions + 1) & lifecycle_counter_mask;
}

void on_mouse_input(App& app, const we::MouseInput& event) {
    InputState& input = app.input;
    if (event.button == we::MouseButton::Left && !event.pressed &&
        press_back_chip(app, input.pointer_x, input.pointer_y)) {
        // The chip took the click: the menu that replaced the game never sees its press.
        input.mouse_buttons = static_cast<uint8_t>(input.mouse_buttons & ~1u);
        input.buttons_unseen = static_cast<uint8_t>(input.buttons_unseen & ~1u);
        input.refresh_buttons_out();
        return;
    }
    uint8_t bit = 0;
    switch (event.button) {
        case we::MouseButton::Left: bit = 1; break;
        case we::MouseButton::Right: bit = 2; break;
        case we::MouseButton::Middle: bit = 4; break;
        case we::MouseButton::Other: return;
    }
    if (event.pressed) input.press_button(bit);
    else input.release_button(bit);
    if (event.button == we::MouseButton::Left) app.update_menu(0.0f);
}

struct Dispatch {
    App& app;
    EventLoop& loop;

    void operator()(const we::Resized& e) {
        log::info(log_target, "Resized: {}x{}", e.width, e.height);
        if (!app.gpu) return;
        gpu::resize_surface(*app.gpu, e.width, e.height);
        publish_logical_screen(app);
    }
    void operator()(const we::CloseRequested&) { loop.exit(); }
    void operator()(const we::Focused& e) {
        set_activity(app.host(), e.focused, app.host().window_visible);
        log::info(log_target, "lifecycle: Focused({})", e.focused);
    }
    void operator()(const we::Occluded& e) {
        set_activity(app.host(), app.host().window_focused, !e.occluded);
        log::info(log_target, "lifecycle: Occluded({})", e.occluded);
    }
    void operator()(const we::ScaleFactorChanged& e) {
        log::info(log_target, "scale factor changed -> {}", e.scale);
        if (!app.gpu) return;
        gpu::set_surface_scale(*app.gpu, static_cast<float>(e.scale));
        publish_logical_screen(app);
    }
    void operator()(const we::ModifiersChanged& e) { app.modifiers = e.modifiers; }
    void operator()(const we::Key& e) { on_key(app, e); }
    void operator()(const we::ImeCommit& e) { route_typed_text(app, e.text); }
    void operator()(const we::CursorMoved& e) {
        const LogicalPoint point = map_pointer(pointer_mapping(app), e.x, e.y);
        app.input.pointer_x = point.x;
        app.input.pointer_y = point.y;
    }
    void operator()(const we::Wheel& e) { app.input.add_wheel(e.delta, e.unit); }
    void operator()(const we::MouseInput& e) { on_mouse_input(app, e); }
    void operator()(const we::Touch& e) {
        const LogicalPoint point = map_pointer(pointer_mapping(app), e.x, e.y);
        handle_touch(app.input, app, e.phase, e.id, point.x, point.y);
    }
    void operator()(const we::RedrawRequested&) { run_frame(app, loop); }
};

}  // namespace

void on_window_event(App& app, EventLoop& loop, const WindowEvent& event) { std::visit(Dispatch{app, loop}, event); }

void route_typed_text(App& app, std::string_view text) {
    if (app.console_target() > 0.5f || !app.menu)
        queue_typed_text(app, text);
    else
        app.menu_key_input(text);
}

void queue_paste(App& app, std::string_view text) {
    if (!paste_accepted(app.menu.has_value(), app.console_target(), text)) return;
    host::HostState& state = app.host();
    push_pending_paste(state.paste_queue, host::GuestPaste{state.active_mod_name, std::string(text)});
}

}  // namespace quorvane::shell

/*
 * Turns one frame of input into menu state changes and at most one action for the app. update_menu
 * gathers the input, step_menu works on ModSelector and the input alone, and dispatch_menu_action
 * carries out the returned action. Within a step the first element that claims the input ends it:
 * open dialogs, then the top-bar buttons, the play choice, the update button and last the grid.
 * Presses and releases are found by comparing with the previous frame's input, so a step has to
 * store its input once its edge tests are done.
 */
#include "shell/menu_update.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "core/log.h"
#include "core/utf8.h"
#include "host/guest_host.h"
#include "host/guest_world.h"
#include "host/host_state.h"
#include "shell/app.h"
#include "shell/frame.h"
#include "shell/game_open.h"
#include "shell/local_data_reset.h"
#include "shell/menu_lock.h"
#include "shell/navigation.h"
#include "shell/overlay.h"
#include "shell/shell_seams.h"
#include "update/app_info.h"
#include "update/update_service.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "runtime";
constexpr std::string_view selector_target = "runtime::mod_selector";

// Per thread, so an AgentInputScope affects only actions dispatched on the thread that created it.
thread_local bool t_agent_input = false;

// The empty action tells the dispatcher to do nothing: the game opens only after a card is picked.
MenuAction open_choice(ModSelector& menu, size_t index) {
    menu.choice = index;
    menu.choice_focus = 0;
    menu.choice_pressed.reset();
    return {};
}

MenuAction open_entry(const ModSelector& menu, size_t index, bool room_view) {
    if (index >= menu.entries.size()) return {};
    const MenuEntry& entry = menu.entries[index];
    return OpenGame{entry.name, entry.module_path, room_view};
}

// The "How do you want to play?" cards: 0 in the VR room, 1 on the floating screen, 2 Back.
MenuAction choice_step(ModSelector& menu, const MenuFrameInput& in) {
    // The caller has checked that a choice is open. The index is copied because close() resets
    // menu.choice before pick() uses it.
    const size_t game = *menu.choice;
    auto close = [&menu] {
        menu.choice.reset();
        menu.choice_pressed.reset();
    };
    auto pick = [&](uint8_t card) -> MenuAction {
        close();
        if (card == 2) return {};
        return open_entry(menu, game, card == 0);
    };
    if (key_newly_pressed(menu, in, menu_key::escape)) {
        close();
        store_menu_input(menu, in);
        return {};
    }
    // The two play cards sit side by side with Back below them. Up from Back leads to card 0,
    // whichever card had the focus before: 1, Down, Up ends at 0.
    if (key_newly_pressed(menu, in, menu_key::left) && menu.choice_focus == 1) menu.choice_focus = 0;
    if (key_newly_pressed(menu, in, menu_key::down)) menu.choice_focus = 2;
    else if (key_newly_pressed(menu, in, menu_key::right) && menu.choice_focus == 0) menu.choice_focus = 1;
    if (key_newly_pressed(menu, in, menu_key::up) && menu.choice_focus == 2) menu.choice_focus = 0;
    if (key_newly_pressed(menu, in, menu_key::enter)) {
        const uint8_t card = menu.choice_focus;
        // Stored before the return, so an Enter that is still held does not count as a new press
        // in the next step.
        store_menu_input(menu, in);
        return pick(card);
    }

    const auto cards = choice_card_rects(in.width, in.height);
    std::optional<uint8_t> under;
    for (uint8_t i = 0; i < cards.size(); ++i) {
        if (cards[i].contains(in.pointer_x, in.pointer_y)) {
            under = i;
            break;
        }
    }
    // A pointer resting on a card takes the focus back in each step, after the keys have been
    // handled.
    if (under) menu.choice_focus = *under;
    MenuAction action;
    if (primary_newly_down(menu, in)) {
        menu.choice_pressed = under;
    } else if (primary_released(menu, in)) {
        // The press is forgotten on release, whatever the outcome. Pressing card 0 and releasing
        // on card 1 picks nothing.
        const std::optional<uint8_t> pressed = std::exchange(menu.choice_pressed, std::nullopt);
        if (pressed && pressed == under) action = pick(*under);
    }
    store_menu_input(menu, in);
    return action;
}

// A top-bar button's press, hold and release; true while it holds the step. `open` runs on a
// release inside the button.
template <class Open>
bool top_button_step(ModSelector& menu, const MenuFrameInput& in, const MenuRect& button, bool& pressed, Open open) {
    const bool inside = button.contains(in.pointer_x, in.pointer_y);
    if (primary_newly_down(menu, in) && inside) pressed = true;
    // Once pressed, the button keeps the step until the release, even with the pointer outside, so
    // dragging off it neither scrolls the grid nor presses a tile.
    if (!pressed) return false;
    if (primary_released(menu, in)) {
        pressed = false;
        if (inside) open(menu);
    }
    store_menu_input(menu, in);
    return true;
}

// `stop` tells the caller to end the step; the returned kind is set only on a click. Inside the
// button each step stops here, so the tiles underneath get neither hover nor press. Outside it the
// step goes on, and the remembered press lasts until the primary button is up.
std::optional<UpdateButtonKind> update_button_hold(ModSelector& menu, const MenuFrameInput& in, bool& stop) {
    stop = false;
    const std::optional<MenuRect> button = update_button_rect(menu, in.width, in.height);
    if (button && in.pointer_x >= button->x && in.pointer_x <= button->x + button->w && in.pointer_y >= button->y) {
        const bool within = in.pointer_y <= button->y + button->h;
        if (within && primary_released(menu, in) && menu.update_pressed) {
            menu.update_pressed = false;
            stop = true;
            return menu.update_kind;
        }
        if (within) {
            menu.update_pressed = in.primary_down;
            stop = true;
            return std::nullopt;
        }
        if (!in.primary_down) menu.update_pressed = false;
        return std::nullopt;
    }
    if (!in.primary_down) menu.update_pressed = false;
    return std::nullopt;
}

// The other update states give None, for which a click leads to no action.
UpdateButtonKind update_kind_of(const update::UpdateState& state) {
    if (std::holds_alternative<update::Available>(state)) return UpdateButtonKind::Download;
    if (std::holds_alternative<update::DownloadFailed>(state)) return UpdateButtonKind::RetryDownload;
    if (std::holds_alternative<update::Staged>(state)) return UpdateButtonKind::Apply;
    return UpdateButtonKind::None;
}

}  // namespace

// The 256 key bits are packed with the lowest bit first: bit 42 is in byte 5 (42 / 8) at shift 2
// (42 % 8).
bool key_bit(const std::array<uint8_t, 32>& keys, uint8_t bit) { return (keys[bit / 8] >> (bit % 8)) & 1u; }

bool key_newly_pressed(const ModSelector& menu, const MenuFrameInput& in, uint8_t bit) {
    return key_bit(in.keys, bit) && !key_bit(menu.prev_keys, bit);
}

bool primary_newly_down(const ModSelector& menu, const MenuFrameInput& in) { return in.primary_down && !menu.prev_down; }
bool primary_released(const ModSelector& menu, const MenuFrameInput& in) { return !in.primary_down && menu.prev_down; }

// After this call key_newly_pressed, primary_newly_down and primary_released are false for the
// same input, so it has to follow the last edge test of a step.
void store_menu_input(ModSelector& menu, const MenuFrameInput& in) {
    menu.prev_down = in.primary_down;
    menu.prev_keys = in.keys;
}

MenuAction activate_menu_entry(ModSelector& menu, size_t index) {
    if (index >= menu.entries.size()) return {};
    // The question is asked only where both answers are possible. Other entries open at once, with
    // room_view set.
    if (menu.xr_active && menu.entries[index].has_vr_room) return open_choice(menu, index);
    return open_entry(menu, index, true);
}

MenuAction step_menu(ModSelector& menu, const MenuFrameInput& in, const MenuProductData& product) {
    const uint32_t W = in.width, H = in.height;
    menu.update_kind = in.update_kind;
    if (menu.has_time) {
        const float elapsed_ms = static_cast<float>(in.now_us - menu.last_time_us) / 1000.0f;
        // The first step has no earlier time and gets 0; later ones are capped, so a long pause
        // cannot throw a fling far in one step. A difference of 16,000 µs gives 16 ms, if the cap
        // allows it.
        menu.dt_ms = std::clamp(elapsed_ms, 0.0f, max_menu_step_ms);
    } else {
        menu.dt_ms = 0.0f;
    }
    menu.last_time_us = in.now_us;
    menu.has_time = true;
    menu.touch_pointer = in.touch_pointer;
    menu.xr_active = in.xr_active;

    if (menu.unlock_open) return unlock_dialog_step(menu, in, product);
    if (menu.reset_open) return reset_dialog_step(menu, in);

    if (top_button_step(menu, in, reset_button_rect(menu, W), menu.reset_button_pressed, open_reset_dialog)) return {};
    if (std::optional<MenuRect> unlock = unlock_button_rect(menu, W);
        (unlock || menu.unlock_button_pressed) &&
        top_button_step(menu, in, unlock.value_or(MenuRect{-1, -1, 0, 0}), menu.unlock_button_pressed,
                        open_unlock_dialog))
        return {};
    // Comes after the top-bar buttons, which therefore still work while the cards are showing.
    if (menu.choice) return choice_step(menu, in);

    bool stop = false;
    if (std::optional<UpdateButtonKind> pressed = update_button_hold(menu, in, stop); stop) {
        store_menu_input(menu, in);
        if (!pressed) return {};
        if (*pressed == UpdateButtonKind::Apply) return ApplyUpdate{};
        if (*pressed == UpdateButtonKind::Download || *pressed == UpdateButtonKind::RetryDownload) return DownloadUpdate{};
        return {};
    }

    const float max_scroll = max_menu_scroll(menu, W, H);
    // The wheel stops a running fling, so the two never move the grid in the same step. Positive
    // lines scroll towards the top.
    if (in.wheel_lines != 0.0f) {
        stop_fling(menu.tracker);
        menu.scroll -= menu_wheel_line_px * in.wheel_lines;
    } else if (menu.tracker.velocity != 0.0f) {
        menu.scroll = advance_fling(menu.tracker, menu.scroll, menu.dt_ms, max_scroll);
        log::debug(selector_target, "menu fling: v={:.3f}px/ms scroll={:.1f}", menu.tracker.velocity, menu.scroll);
    }
    // Clamped even without scroll input, because a new surface size or entry list can lower the
    // maximum.
    menu.scroll = std::clamp(menu.scroll, 0.0f, max_scroll);

    if (const std::optional<size_t> at = menu.selected) {
        const size_t a = *at, n = menu.entries.size(), cols = grid_metrics(menu, W, H).cols;
        std::optional<size_t> moved;
        // With 4 columns and 10 tiles, Up from 7 goes to 3, while Down would give 11 and is
        // ignored. Left and Right follow the index across row ends, so Right from 3 goes to 4.
        if (key_newly_pressed(menu, in, menu_key::up) && a >= cols) moved = a - cols;
        if (key_newly_pressed(menu, in, menu_key::down) && a + cols < n) moved = a + cols;
        if (key_newly_pressed(menu, in, menu_key::left) && a > 0) moved = a - 1;
        if (key_newly_pressed(menu, in, menu_key::right) && a + 1 < n) moved = a + 1;
        if (moved) {
            menu.selected = moved;
            stop_fling(menu.tracker);
            scroll_tile_into_view(menu, *moved, W, H);
        }
        // Opens `a`, the tile selected before this step's arrow keys.
        if (key_newly_pressed(menu, in, menu_key::enter)) {
            store_menu_input(menu, in);
            return activate_menu_entry(menu, a);
        }
    }

    menu.prev_keys = in.keys;
    const std::optional<size_t> hit = selector_hit_test(menu, in.pointer_x, in.pointer_y, W, H);
    const bool pointer_moved = in.pointer_x != menu.prev_pointer_x || in.pointer_y != menu.prev_pointer_y;
    menu.prev_pointer_x = in.pointer_x;
    menu.prev_pointer_y = in.pointer_y;
    // While the grid is dragged or glides, tiles pass under the pointer without being hovered or
    // selected. A pointer at rest leaves the selection alone, so it does not undo a move made with
    // the keys.
    if (!menu.dragging && menu.tracker.velocity == 0.0f) {
        menu.hovered = hit;
        if (hit && pointer_moved) menu.selected = hit;
    }

    MenuAction action;
    if (primary_newly_down(menu, in)) {
        menu.drag_start_y = in.pointer_y;
        menu.drag_start_scroll = menu.scroll;
        menu.pressed_tile = hit;
        menu.dragging = false;
        menu.press_is_touch = in.touch_pointer;
        // Remembers whether this press caught a moving grid; its release then opens no tile.
        menu.press_stopped_fling = begin_scroll_tracking(menu.tracker, in.now_us, in.pointer_y);
    } else if (in.primary_down && menu.prev_down) {
        const float dy = in.pointer_y - menu.drag_start_y;
        if (std::fabs(dy) > menu_drag_start_px && !menu.dragging) {
            menu.dragging = true;
            menu.hovered.reset();
        }
        if (menu.dragging) {
            if (menu.press_is_touch) push_scroll_sample(menu.tracker, in.now_us, in.pointer_y);
            // Computed from the start of the drag, not added up step by step. A press at y 400
            // with scroll 100, moved to y 340, gives dy -60 and scroll 160, within the limits.
            menu.scroll = std::clamp(menu.drag_start_scroll - dy, 0.0f, max_menu_scroll(menu, W, H));
        }
    } else if (primary_released(menu, in)) {
        const bool was_drag = std::exchange(menu.dragging, false);
        const std::optional<size_t> pressed = std::exchange(menu.pressed_tile, std::nullopt);
        // Decided by the pointer type at the press: only touch drags collect samples and can end
        // in a fling.
        if (menu.press_is_touch) {
            if (const float v = fling_velocity(menu.tracker, in.now_us, was_drag); v != 0.0f)
                log::info(selector_target, "menu fling: released at {:.3f}px/ms", v);
        } else {
            menu.tracker.samples.clear();
        }
        // A tile opens only if the press began on it, never became a drag and did not stop a
        // fling.
        if (!was_drag && !menu.press_stopped_fling && pressed && pressed == hit) action = activate_menu_entry(menu, *pressed);
    }
    store_menu_input(menu, in);
    return action;
}

void menu_text_input(ModSelector& menu, std::string_view text) {
    if (menu.reset_open) return;
    if (menu.unlock_open) {
        unlock_field_input(menu, text);
        return;
    }
    // Shortcuts are single bytes, so longer text triggers none. The "u" that opens the dialog is
    // used up here and does not land in the password field.
    if (text.size() != 1) return;
    if ((text == "u" || text == "U") && !menu.unlocked) open_unlock_dialog(menu);
    else if (text == "r" || text == "R") open_reset_dialog(menu);
}

MenuFrameInput menu_frame_input(App& app, float wheel_lines) {
    MenuFrameInput in;
    std::tie(in.width, in.height) = menu_surface_size(app.gpu.get());
    in.pointer_x = app.input.pointer_x;
    in.pointer_y = app.input.pointer_y;
    in.primary_down = (app.input.buttons_out & 1u) != 0;
    in.keys = app.input.key_bits();
    in.wheel_lines = wheel_lines;
    const host::HostState& state = app.host();
    // With a pinned clock the menu's time is the host's virtual time, so flings advance with that
    // and not with real time.
    if (state.clock_pinned) {
        in.now_us = state.virtual_time_us;
    } else {
        in.now_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                          app.core().created_at)
                        .count();
    }
    // Touch stays the pointer type after the finger lifts, until a mouse button is down. The step
    // of the release thus still sees a touch.
    in.touch_pointer = app.input.menu_touch.has_value() || (app.input.mouse_buttons == 0 && app.input.touch_seen);
    in.xr_active = xr_active();
    if (app.version_code) in.update_kind = update_kind_of(app.updates().app_info().update_state);
    return in;
}

void dispatch_menu_action(App& app, MenuAction action) {
    // Console jobs may drive the menu, but they can neither download nor apply an update; their
    // other actions go through.
    if (agent_input_active() &&
        (std::holds_alternative<DownloadUpdate>(action) || std::holds_alternative<ApplyUpdate>(action))) {
        log::info(log_target, "selector: the update button is not pressed by console jobs");
        return;
    }
    // An action that matches no branch, such as the empty one, does nothing.
    std::visit(
        [&app](auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, OpenGame>) {
                open_game(app, a);
            } else if constexpr (std::is_same_v<A, DownloadUpdate>) {
                app.updates().start_update_download();
            } else if constexpr (std::is_same_v<A, ApplyUpdate>) {
                app.updates().restart_into_staged();
            } else if constexpr (std::is_same_v<A, UnlockAccepted>) {
                accept_unlock(app);
            } else if constexpr (std::is_same_v<A, EraseConfirmed>) {
                confirm_erase(app);
            }
        },
        action);
}

void update_menu(App& app, float wheel_delta) {
    if (!app.menu) return;
    // Set before the layout is logged and the step runs, since the menu's geometry depends on the
    // insets.
    app.menu->insets = app.safe_area;
    const MenuFrameInput in = menu_frame_input(app, wheel_delta);
    // While the console has the keyboard its keys are its own: the menu sees none of them pressed,
    // neither now nor when the console closes with one still held.
    if (app.console_target() > 0.5f) app.menu->prev_keys = in.keys;
    log_selector_layout(*app.menu, in.width, in.height, app.logged_layout_size);
    MenuAction action = step_menu(*app.menu, in, product_menu_data());
    // Runs after the step has finished with the menu's state, so the action's effects never fall
    // in the middle of a step.
    dispatch_menu_action(app, std::move(action));
}

void menu_key_input(App& app, std::string_view text) {
    if (!app.menu) return;
    menu_text_input(*app.menu, text);
}

// The previous value is kept and restored, so scopes can nest: the end of an inner one leaves the
// flag set for the outer one.
AgentInputScope::AgentInputScope() : m_outer(std::exchange(t_agent_input, true)) {}
AgentInputScope::~AgentInputScope() { t_agent_input = m_outer; }
bool agent_input_active() { return t_agent_input; }

}  // namespace quorvane::shell

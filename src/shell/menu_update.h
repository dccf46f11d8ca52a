#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/menu_layout.h"
#include "shell/menu_product_data.h"
#include "shell/mod_selector.h"

// The games menu's input: pointer, wheel and keys become scrolling, selection, the dialogs and
// the menu's actions (open a game, download or apply an update, accept the unlock, erase local
// data); typed text drives the letter shortcuts and the unlock field. Frame thread only.
namespace quorvane::shell {

class App;

// The key bitmap bits the menu reads.
namespace menu_key {
constexpr uint8_t up = 0, down = 1, left = 2, right = 3, enter = 9, escape = 10;
}

// A press held that far (logical pixels) turns into a drag of the grid.
constexpr float menu_drag_start_px = 6.0f;
constexpr float menu_wheel_line_px = 40.0f;
// The clock step of one menu update is capped so a stall does not throw a fling far.
constexpr float max_menu_step_ms = 100.0f;
constexpr size_t max_unlock_text_chars = 64;

struct OpenGame {
    std::string name;
    std::string module_path;  // relative to the mods folder
    bool room_view = true;
    friend bool operator==(const OpenGame&, const OpenGame&) = default;
};
struct DownloadUpdate {
    friend bool operator==(const DownloadUpdate&, const DownloadUpdate&) = default;
};
struct ApplyUpdate {
    friend bool operator==(const ApplyUpdate&, const ApplyUpdate&) = default;
};
struct UnlockAccepted {
    friend bool operator==(const UnlockAccepted&, const UnlockAccepted&) = default;
};
struct EraseConfirmed {
    friend bool operator==(const EraseConfirmed&, const EraseConfirmed&) = default;
};
// At most one per menu step; monostate is none.
using MenuAction = std::variant<std::monostate, OpenGame, DownloadUpdate, ApplyUpdate, UnlockAccepted, EraseConfirmed>;

// What one menu step reads of the App: the pointer in logical pixels, the primary button (mouse
// or touch), the key bitmap, the wheel in lines, the clock, and what the App knows of touch, XR
// and the update.
struct MenuFrameInput {
    uint32_t width = menu_fixed_width;
    uint32_t height = menu_fixed_height;
    float pointer_x = 0.0f;
    float pointer_y = 0.0f;
    bool primary_down = false;
    std::array<uint8_t, 32> keys{};
    float wheel_lines = 0.0f;
    int64_t now_us = 0;
    bool touch_pointer = false;
    bool xr_active = false;
    UpdateButtonKind update_kind = UpdateButtonKind::None;
};

// Edges against the record's state from the previous step.
bool key_bit(const std::array<uint8_t, 32>& keys, uint8_t bit);
bool key_newly_pressed(const ModSelector&, const MenuFrameInput&, uint8_t bit);
bool primary_newly_down(const ModSelector&, const MenuFrameInput&);
bool primary_released(const ModSelector&, const MenuFrameInput&);
// The previous-step state every branch of a step records before it stops.
void store_menu_input(ModSelector&, const MenuFrameInput&);

// One whole menu step on the record (the modes in order: unlock dialog, reset dialog, a held
// top-bar button, the play choice, the update button, the grid).
MenuAction step_menu(ModSelector&, const MenuFrameInput&, const MenuProductData&);
// Typed text on the record: the unlock field while its dialog is open, else the "u" and "r"
// shortcuts. Ignored while the reset dialog is open.
void menu_text_input(ModSelector&, std::string_view text);
// The play choice for a game with a VR room during an XR session, else the game itself.
MenuAction activate_menu_entry(ModSelector&, size_t index);

// The step's input from the App, with the frame's wheel delta.
MenuFrameInput menu_frame_input(App&, float wheel_lines);
// Carries out an action on the App.
void dispatch_menu_action(App&, MenuAction);

// The frame's menu step, and the window's at each press and release; nothing without a menu.
void update_menu(App&, float wheel_delta);
// Typed text while the menu shows and the console is closed.
void menu_key_input(App&, std::string_view text);

// While one lives on the frame thread, the menu's input comes from an agent's console job: its
// clicks never start an update download or the restart into a staged update.
class AgentInputScope {
public:
    AgentInputScope();
    ~AgentInputScope();
    AgentInputScope(const AgentInputScope&) = delete;
    AgentInputScope& operator=(const AgentInputScope&) = delete;

private:
    bool m_outer;
};
bool agent_input_active();

}  // namespace quorvane::shell

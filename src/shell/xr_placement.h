#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/xr_state.h"

// Where the floating screen and the VR seat stand: the defaults in front of the head, the
// per-game memory in storage, the grab with one or both grips, the seat's table height, the
// recentring, and the process-wide slots that carry both to the session and to the guests.
// Main thread only; the slots have their own locks.
namespace quorvane::shell {

class App;

// The screen (`size` its width in metres) or the seat (`size` its scale), with the grab in progress.
struct XrPlacement {
    uint32_t mode = 0;  // 0 idle, 1 held by one hand, 2 held by both
    // One hand: the offset from the holding hand to the placement, and that hand. Both hands: the
    // offset from their midpoint, and the distance, size, angle and yaw at the start.
    Vec3 grab_offset;
    uint32_t grab_hand = 0;
    float start_distance = 0.0f, start_size = 0.0f, start_angle = 0.0f, start_yaw = 0.0f;
    float min = 0.0f, max = 0.0f;
    float x = 0.0f, y = 1.3f, z = -2.0f, yaw = 0.0f, size = 1.6f;
    bool face_head = false;  // a one-hand move turns it to face the head
};
XrPlacement initial_xr_screen();
XrPlacement initial_xr_room();

struct ScreenPlacement {
    float x = 0.0f, y = 0.0f, z = 0.0f, yaw = 0.0f, width = 0.0f;
    friend bool operator==(const ScreenPlacement&, const ScreenPlacement&) = default;
};

// The anchor is the floor point under the head, facing where it looked, when the seat was set up.
struct SeatPlacement {
    std::array<float, 4> anchor{};  // x, y, z, yaw
    std::array<float, 4> seat{};    // x, y, z, yaw
    float scale = 1.0f;
    float table = 0.0f;  // metres
    friend bool operator==(const SeatPlacement&, const SeatPlacement&) = default;
};

constexpr float xr_screen_min_width_m = 0.4f, xr_screen_max_width_m = 8.0f;
constexpr float xr_seat_min_scale = 0.5f, xr_seat_max_scale = 2.5f;
constexpr float xr_table_min_m = 0.4f, xr_table_max_m = 1.4f;
// How fast a held stick moves the table, and the longest step it counts.
constexpr float xr_table_speed_m_per_s = 0.25f;
constexpr double xr_table_max_step_s = 0.1;

constexpr std::string_view xr_screen_entry_prefix = "quorvane.vr.screen.";
constexpr std::string_view xr_room_entry_prefix = "quorvane.vr.room.";

// The slots. Setting the screen also moves the running session's quad.
void set_xr_screen(std::optional<ScreenPlacement>);
std::optional<ScreenPlacement> xr_screen_slot();
void publish_xr_room(std::optional<SeatPlacement>);
std::optional<SeatPlacement> xr_room_slot();

// The quad of a placement for a w × h pixel screen: centred on it, upright, turned by yaw,
// square pixels.
ScreenQuad screen_quad_for(const ScreenPlacement&, float width_px, float height_px);

// 0 nothing held, 1 moved (or a grab started), 2 just released.
uint8_t drag_xr_placement(XrPlacement&, const XrSnapshot&, float head_x, float head_z);

ScreenPlacement default_xr_screen(const XrHeadPose&);
SeatPlacement default_xr_seat(const XrHeadPose&);

// The stored forms: numbers in shortest decimal separated by one space; read back by splitting at
// white space, pieces that do not parse skipped.
std::string xr_storage_form(std::span<const float> numbers);
std::vector<float> parse_xr_numbers(std::string_view text);
// A position as "[0.0, 1.3, -2.0]".
std::string xr_position_list(float x, float y, float z);
// A stored entry, when it holds exactly the right count of finite numbers within their bounds.
std::optional<ScreenPlacement> stored_xr_screen(std::string_view text);
std::optional<std::array<float, 6>> stored_xr_room(std::string_view text);  // dx dy dz dyaw scale table

// The tick's steps: the placements of a newly running game (`app.xr_game`), the drag of this tick
// (screen or seat by `xr_flat_content`, `dt` seconds since the last tick), the recentring.
void load_xr_placements(App&, const XrSnapshot&);
void apply_xr_drag(App&, const XrSnapshot&, double dt);
void recentre_xr(App&, const XrSnapshot&);

// Write the game's entry; a failure is logged.
void remember_xr_screen(App&, std::string_view game, const ScreenPlacement&);
void remember_xr_room(App&, std::string_view game, const std::array<float, 6>& numbers);

}  // namespace quorvane::shell

/*
 * Keeps the floating screen and the VR seat placed, from the first load of a game through grabs
 * and recentring. load_xr_placements sets both from storage or from the head, apply_xr_drag then
 * moves one of them each tick through drag_xr_placement, and recentre_xr puts both back in front
 * of the head. The App holds the working copies, while two locked slots publish the results and
 * the screen also goes to the running session. Storage is written on release and on recentring,
 * and not for a simulated headset. Loading must come before dragging, because a drag moves the
 * seat only once app.xr_seat is set.
 */
#include "shell/xr_placement.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/bytes.h"
#include "core/log.h"
#include "core/utf8.h"
#include "host/host_state.h"
#include "host/platform_functions.h"
#include "host/storage_functions.h"
#include "shell/app.h"
#include "shell/console_frames.h"
#include "shell/navigation.h"
#include "shell/repl_parser.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view log_target = "runtime";

// The seat's table sits this far below the head of a seated user.
constexpr float table_below_head_m = 0.56f;
// The default screen: this far ahead of the head, this far below it, this wide.
constexpr float default_screen_distance_m = 2.5f;
constexpr float default_screen_drop_m = 0.3f;
constexpr float default_screen_width_m = 2.2f;
// Two hands closer than this count as this far apart, so a grab never divides by almost zero.
constexpr float min_two_hand_distance_m = 0.05f;
// The recentring's buzz on both hands.
constexpr float recentre_pulse_intensity = 0.6f;
constexpr int32_t recentre_pulse_ms = 80;

// Each slot has its own lock, held just for the copy in or out.
std::mutex g_screen_mutex;
std::optional<ScreenPlacement> g_screen_slot;  // guarded by g_screen_mutex
std::mutex g_room_mutex;
std::optional<SeatPlacement> g_room_slot;  // guarded by g_room_mutex

// The yaw that turns a placement at (x, z) to face the point (ex, ez).
float facing_yaw(float ex, float ez, float x, float z) {
    // Yaw 0 faces +z: a screen at z = -2.5 with the head at the origin gives atan2(0, 2.5) = 0.
    // Straight above or below the point there is no direction to face, so the yaw falls back to 0.
    const float dx = ex - x, dz = ez - z;
    if (std::fabs(dx) < 1e-6f && std::fabs(dz) < 1e-6f) return 0.0f;
    return std::atan2(dx, dz);
}

float head_yaw(const XrHeadPose& head) {
    // Both components are negated because a head at yaw 0 looks along -z, while a placement at yaw
    // 0 faces +z. With equal yaws the two therefore face each other.
    const auto f = horizontal_forward(head.orientation);
    return std::atan2(-f[0], -f[1]);
}

ScreenPlacement screen_of(const XrPlacement& p) { return {p.x, p.y, p.z, p.yaw, p.size}; }

// Ends a grab in progress by clearing the mode. Grips still held start a new grab from the new
// spot on the next drag, so an old offset cannot pull the placement back. The limits and face_head
// stay as they were.
void place(XrPlacement& p, float x, float y, float z, float yaw, float size) {
    p.x = x;
    p.y = y;
    p.z = z;
    p.yaw = yaw;
    p.size = size;
    p.mode = 0;
}

// The same order of numbers as the stored entry, so log lines and storage can be compared
// directly.
std::string screen_form(const ScreenPlacement& s) {
    const float numbers[] = {s.x, s.y, s.z, s.yaw, s.width};
    return xr_storage_form(numbers);
}

std::string seat_list(const SeatPlacement& s) { return xr_position_list(s.seat[0], s.seat[1], s.seat[2]); }

// The seat's offsets from its anchor, in the anchor's frame: dx dy dz dyaw scale table.
std::array<float, 6> room_numbers(const SeatPlacement& s) {
    // Rotates the world offset back by the anchor's yaw, the inverse of the rotation in
    // load_xr_placements. With the anchor at 90 degrees, a seat 1 m along world x is stored as dx
    // 0, dz 1, and loading turns that back into 1 m along x. This lets the seat follow the user
    // when the next session starts facing another way.
    const float ex = s.seat[0] - s.anchor[0], ey = s.seat[1] - s.anchor[1], ez = s.seat[2] - s.anchor[2];
    const float a = s.anchor[3];
    return {ex * std::cos(a) - ez * std::sin(a), ey, ex * std::sin(a) + ez * std::cos(a), s.seat[3] - a, s.scale, s.table};
}

// Needed beside the range checks: NaN compares false against both bounds and would pass them.
bool all_finite(const std::vector<float>& numbers) {
    return std::all_of(numbers.begin(), numbers.end(), [](float v) { return std::isfinite(v); });
}

void write_entry(App& app, std::string_view prefix, std::string_view game, std::span<const float> numbers,
                 std::string_view what) {
    const std::string key = std::string(prefix) + std::string(game);
    const std::string value = xr_storage_form(numbers);
    // A failed write is only logged. The placement in memory and in the slots stays in force for
    // this run.
    auto written = host::write_storage_file(app.host().storage_root, key,
                                            core::text_bytes(value));
    if (!written.ok()) log::warn(log_target, "[xr] could not remember the {} for '{}': {}", what, game, written.error());
}

}  // namespace

XrPlacement initial_xr_screen() {
    XrPlacement p;
    p.min = xr_screen_min_width_m;
    p.max = xr_screen_max_width_m;
    p.face_head = true;
    return p;
}

// Without face_head, one hand shifts the seat and keeps its yaw; turning it takes both hands.
XrPlacement initial_xr_room() {
    XrPlacement p;
    p.min = xr_seat_min_scale;
    p.max = xr_seat_max_scale;
    p.face_head = false;
    return p;
}

ScreenQuad screen_quad_for(const ScreenPlacement& p, float width_px, float height_px) {
    // Metres per pixel, used on both axes so pixels stay square. A 2.2 m wide screen of 1100 by
    // 600 pixels gives 0.002, so the origin, the top left corner, lies 1.1 m to the side of the
    // centre and 0.6 m above it.
    const float m = p.width / width_px;
    ScreenQuad quad;
    quad.right = {m * std::cos(p.yaw), 0.0f, -m * std::sin(p.yaw)};
    quad.down = {0.0f, -m, 0.0f};
    const float half = width_px / 2.0f;
    quad.origin = {p.x - half * quad.right.x, p.y + m * height_px / 2.0f, p.z - half * quad.right.z};
    quad.width = width_px;
    quad.height = height_px;
    return quad;
}

void set_xr_screen(std::optional<ScreenPlacement> placement) {
    {
        // The slot is set even when no session runs. The block ends before with_xr_state is
        // called, so the screen lock is never held while the XR state is in use.
        std::lock_guard lock(g_screen_mutex);
        g_screen_slot = placement;
    }
    with_xr_state([&](XrState& state) {
        if (!state.session) return;
        ScreenQuad& quad = state.session->screen;
        // The pixel size is taken from the current quad, so a move changes only the pose and the
        // metres per pixel. No placement puts the default quad back.
        quad = placement ? screen_quad_for(*placement, quad.width, quad.height) : ScreenQuad{};
    });
}

std::optional<ScreenPlacement> xr_screen_slot() {
    std::lock_guard lock(g_screen_mutex);
    return g_screen_slot;
}

void publish_xr_room(std::optional<SeatPlacement> seat) {
    std::lock_guard lock(g_room_mutex);
    g_room_slot = seat;
}

std::optional<SeatPlacement> xr_room_slot() {
    std::lock_guard lock(g_room_mutex);
    return g_room_slot;
}

// A grab records its starting values on its first tick and moves nothing. Later ticks compute the
// placement afresh from those values, so rounding errors do not add up over a long drag.
uint8_t drag_xr_placement(XrPlacement& p, const XrSnapshot& snap, float head_x, float head_z) {
    const bool grip0 = snap.hands[0].grips(), grip1 = snap.hands[1].grips();
    if (grip0 && grip1) {
        const Vec3 p0 = snap.hands[0].position, p1 = snap.hands[1].position;
        const float d = std::max(length(p1 - p0), min_two_hand_distance_m);
        // Measured in the same sense as yaw: 0 when hand 1 is straight along +x from hand 0, and
        // growing as hand 1 moves towards -z. The change in this angle can therefore be added to
        // the yaw directly.
        const float angle = std::atan2(-(p1.z - p0.z), p1.x - p0.x);
        const Vec3 mid = (p0 + p1) * 0.5f;
        if (p.mode == 2) {
            // Size follows the ratio of hand distances: a 1.6 m screen grabbed at 0.4 m becomes
            // 2.4 m at 0.6 m. It is worked out from the starting size, so bringing the hands back
            // undoes a stretch even after it hit a limit.
            p.size = std::clamp(d * p.start_size / p.start_distance, p.min, p.max);
            p.yaw = angle - p.start_angle + p.start_yaw;
            p.x = mid.x + p.grab_offset.x;
            p.y = mid.y + p.grab_offset.y;
            p.z = mid.z + p.grab_offset.z;
        } else {
            p.mode = 2;
            p.start_distance = d;
            p.start_size = p.size;
            p.start_angle = angle;
            p.start_yaw = p.yaw;
            p.grab_offset = Vec3{p.x, p.y, p.z} - mid;
        }
        return 1;
    }
    if (grip0 || grip1) {
        const uint32_t hand = grip0 ? 0 : 1;
        const Vec3 h = snap.hands[hand].position;
        if (p.mode == 1 && p.grab_hand == hand) {
            p.x = h.x + p.grab_offset.x;
            p.y = h.y + p.grab_offset.y;
            p.z = h.z + p.grab_offset.z;
            // Must come after the position is updated, since the yaw depends on where the
            // placement now stands.
            if (p.face_head) p.yaw = facing_yaw(head_x, head_z, p.x, p.z);
        } else {
            // From two hands to one, or from one hand to the other: the grab restarts where the
            // placement stands, so it never jumps.
            p.mode = 1;
            p.grab_offset = Vec3{p.x, p.y, p.z} - h;
            p.grab_hand = hand;
        }
        return 1;
    }
    // The mode is cleared here, so 2 is returned once per release and the callers save once. Going
    // from two hands to one is not a release.
    if (p.mode != 0) {
        p.mode = 0;
        return 2;
    }
    return 0;
}

ScreenPlacement default_xr_screen(const XrHeadPose& head) {
    // Only the horizontal direction counts, so looking up or down does not move the screen. A head
    // at (0, 1.6, 0) looking along -z gets a screen at (0, 1.3, -2.5) with yaw 0.
    const auto f = horizontal_forward(head.orientation);
    const Vec3 h = head.position;
    ScreenPlacement s;
    s.x = h.x + default_screen_distance_m * f[0];
    s.y = h.y - default_screen_drop_m;
    s.z = h.z + default_screen_distance_m * f[1];
    s.yaw = facing_yaw(h.x, h.z, s.x, s.z);
    s.width = default_screen_width_m;
    return s;
}

SeatPlacement default_xr_seat(const XrHeadPose& head) {
    SeatPlacement s;
    s.anchor = {head.position.x, 0.0f, head.position.z, head_yaw(head)};
    // The seat starts on its anchor, so its offsets are all zero until it is dragged.
    s.seat = s.anchor;
    s.scale = 1.0f;
    // A head at 1.2 m gives a table at 0.64 m; one at 2.1 m would give 1.54 m and is held at 1.4
    // m.
    s.table = std::clamp(head.position.y - table_below_head_m, xr_table_min_m, xr_table_max_m);
    return s;
}

std::string xr_storage_form(std::span<const float> numbers) {
    std::string text;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) text += ' ';
        text += format_shortest(numbers[i]);
    }
    return text;
}

std::vector<float> parse_xr_numbers(std::string_view text) {
    std::vector<float> numbers;
    for (std::string_view piece : core::split_unicode_whitespace(text))
        if (auto value = parse_f32(piece)) numbers.push_back(*value);
    return numbers;
}

std::string xr_position_list(float x, float y, float z) {
    auto debug_form = [](float v) {
        std::string s = format_shortest(v);
        // Whole numbers get a ".0"; infinities and NaN are left as they are.
        if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
        return s;
    };
    return "[" + debug_form(x) + ", " + debug_form(y) + ", " + debug_form(z) + "]";
}

std::optional<ScreenPlacement> stored_xr_screen(std::string_view text) {
    const std::vector<float> n = parse_xr_numbers(text);
    // Skipped pieces show up here as a wrong count, so a damaged entry is refused whole instead of
    // shifting its numbers into the wrong fields.
    if (n.size() != 5 || !all_finite(n)) return std::nullopt;
    if (n[4] < xr_screen_min_width_m || n[4] > xr_screen_max_width_m) return std::nullopt;
    return ScreenPlacement{n[0], n[1], n[2], n[3], n[4]};
}

std::optional<std::array<float, 6>> stored_xr_room(std::string_view text) {
    const std::vector<float> n = parse_xr_numbers(text);
    if (n.size() != 6 || !all_finite(n)) return std::nullopt;
    // Values out of range are refused, not clamped, and the caller then keeps its default seat.
    if (n[4] < xr_seat_min_scale || n[4] > xr_seat_max_scale) return std::nullopt;
    if (n[5] < xr_table_min_m || n[5] > xr_table_max_m) return std::nullopt;
    return std::array<float, 6>{n[0], n[1], n[2], n[3], n[4], n[5]};
}

void load_xr_placements(App& app, const XrSnapshot& snap) {
    const std::string game = app.xr_game.value_or(std::string(menu_location));
    const bool simulated = snap.sim_head.has_value();

    // The anchor comes from the head as it is now; only the offsets from it are stored. A missing
    // or refused entry leaves this default in place.
    SeatPlacement seat = default_xr_seat(snap.head);
    if (!simulated) {
        const auto text = read_storage_file(app.host(), std::string(xr_room_entry_prefix) + game);
        if (const auto stored = text ? stored_xr_room(*text) : std::nullopt) {
            const auto [dx, dy, dz, dyaw, scale, table] = *stored;
            const float a = seat.anchor[3];
            seat.seat = {seat.anchor[0] + dx * std::cos(a) + dz * std::sin(a), seat.anchor[1] + dy,
                         seat.anchor[2] - dx * std::sin(a) + dz * std::cos(a), a + dyaw};
            seat.scale = scale;
            seat.table = table;
        }
    }
    // xr_seat and xr_room must agree from here on, because apply_xr_drag copies the room's pose
    // and scale over the seat each time it handles the room.
    app.xr_seat = seat;
    place(app.xr_room, seat.seat[0], seat.seat[1], seat.seat[2], seat.seat[3], seat.scale);
    publish_xr_room(seat);
    log::info(log_target, "[xr] seat for '{}' at {} table {:.2f}", game, seat_list(seat), seat.table);

    if (simulated) {
        // The simulated headset always starts from the fixed screen and never touches storage.
        place(app.xr_screen, 0.0f, 1.3f, -2.0f, 0.0f, 1.6f);
        // The session gets its default quad back, while app.xr_screen keeps the fixed pose as the
        // start for a later drag.
        set_xr_screen(std::nullopt);
        return;
    }
    const auto text = read_storage_file(app.host(), std::string(xr_screen_entry_prefix) + game);
    // Unlike the seat, the screen is stored in world coordinates, so a stored pose is used without
    // regard to the head.
    const ScreenPlacement screen = (text ? stored_xr_screen(*text) : std::nullopt).value_or(default_xr_screen(snap.head));
    place(app.xr_screen, screen.x, screen.y, screen.z, screen.yaw, screen.width);
    set_xr_screen(screen);
    log::info(log_target, "[xr] screen for '{}': {}", game, screen_form(screen));
}

void apply_xr_drag(App& app, const XrSnapshot& snap, double dt) {
    const float head_x = snap.head.position.x, head_z = snap.head.position.z;
    const bool simulated = snap.sim_head.has_value();
    const std::string game = app.xr_game.value_or(std::string(menu_location));
    if (app.xr_flat_content) {
        const uint8_t result = drag_xr_placement(app.xr_screen, snap, head_x, head_z);
        if (result == 0) return;
        const ScreenPlacement screen = screen_of(app.xr_screen);
        set_xr_screen(screen);
        if (result == 2) {
            if (!simulated) remember_xr_screen(app, game, screen);
            log::info(log_target, "[xr] screen placed at {}", screen_form(screen));
        }
        return;
    }
    // Runs before the check for a seat, so the grab state follows the grips even when there is no
    // seat to move.
    const uint8_t result = drag_xr_placement(app.xr_room, snap, head_x, head_z);
    if (!app.xr_seat) return;
    SeatPlacement& seat = *app.xr_seat;
    seat.seat = {app.xr_room.x, app.xr_room.y, app.xr_room.z, app.xr_room.yaw};
    seat.scale = app.xr_room.size;
    if (app.xr_room.mode != 0) {
        float stick = 0.0f;
        // The sticks of the gripping hands are added, so two pushed equally in opposite directions
        // cancel out.
        for (const XrController& hand : snap.hands)
            if (hand.grips()) stick += hand.thumbstick[1];
        if (std::fabs(stick) > xr_stick_threshold) {
            // Only the stick's sign sets the direction; the speed is constant. Capping the step at
            // 0.1 s limits a tick after a stall to 0.025 m.
            const float step = static_cast<float>(std::clamp(dt, 0.0, xr_table_max_step_s));
            seat.table = std::clamp(seat.table + std::copysign(1.0f, stick) * xr_table_speed_m_per_s * step,
                                    xr_table_min_m, xr_table_max_m);
        }
    }
    // A held grab returns 1 even when the hands are still, so a table change made by stick alone
    // is published too.
    if (result == 0) return;
    publish_xr_room(seat);
    if (result != 2) return;
    const std::array<float, 6> numbers = room_numbers(seat);
    log::info(log_target, "[xr] room placed: {}", xr_storage_form(numbers));
    if (!simulated) remember_xr_room(app, game, numbers);
}

void recentre_xr(App& app, const XrSnapshot& snap) {
    const ScreenPlacement screen = default_xr_screen(snap.head);
    place(app.xr_screen, screen.x, screen.y, screen.z, screen.yaw, screen.width);
    set_xr_screen(screen);
    const SeatPlacement seat = default_xr_seat(snap.head);
    app.xr_seat = seat;
    // The scale matches the one default_xr_seat gives, so the next drag tick does not change the
    // seat.
    place(app.xr_room, seat.seat[0], seat.seat[1], seat.seat[2], seat.seat[3], 1.0f);
    publish_xr_room(seat);
    // Recentring replaces what was remembered for this game, for the screen and the seat alike,
    // whichever of them is in use.
    if (!snap.sim_head) {
        const std::string game = app.xr_game.value_or(std::string(menu_location));
        remember_xr_screen(app, game, screen);
        remember_xr_room(app, game, room_numbers(seat));
    }
    host::xr_haptic_pulse(0, recentre_pulse_intensity, recentre_pulse_ms);
    host::xr_haptic_pulse(1, recentre_pulse_intensity, recentre_pulse_ms);
    log::info(log_target, "[xr] recentred: screen {}; seat {} table {:.2f}", screen_form(screen), seat_list(seat),
              seat.table);
}

void remember_xr_screen(App& app, std::string_view game, const ScreenPlacement& screen) {
    // This order must match what stored_xr_screen reads back: x, y, z, yaw, width.
    const float numbers[] = {screen.x, screen.y, screen.z, screen.yaw, screen.width};
    write_entry(app, xr_screen_entry_prefix, game, numbers, "screen");
}

void remember_xr_room(App& app, std::string_view game, const std::array<float, 6>& numbers) {
    write_entry(app, xr_room_entry_prefix, game, numbers, "room");
}

}  // namespace quorvane::shell

/*
 * Turns controller state into input once per frame and holds the XR state that the simulated
 * headset writes. The tick copies the state under its lock and works on the copy, so the lock is
 * free while it calls into the app. It lets drags and the back button move the screen first, then
 * takes a fresh copy and casts the pointing hand's ray at the screen quad. A hit drives the
 * pointer and its button; without one, a trigger pull taps Enter. Presses are found by comparing
 * with what the app kept from the previous tick.
 */
#include "shell/xr_state.h"

#include <bit>
#include <chrono>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "host/guest_memory_map.h"
#include "host/guest_world.h"
#include "host/host_state.h"
#include "shell/app.h"
#include "shell/headless_step.h"
#include "shell/input_state.h"
#include "shell/navigation.h"
#include "shell/shell_seams.h"
#include "shell/xr_placement.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view log_target = "runtime";

// Only the main thread touches it: the tick sets and clears it, the reset clears it.
bool g_pointer_down = false;

struct KeyInfo {
    uint8_t code;
    std::string_view name;
};
// Indexed by the XrKey value, so the rows must keep the enum's order: Up is 3 and finds the fourth
// row.
constexpr KeyInfo key_table[] = {{57, "Enter"}, {80, "Left"}, {81, "Right"}, {82, "Up"}, {79, "Down"}};

// Both comparisons are strict, so exactly 0.6 still counts as centred, and so does NaN.
int8_t stick_direction(float value) {
    if (value > xr_stick_threshold) return 1;
    if (value < -xr_stick_threshold) return -1;
    return 0;
}

// Step 5 of the tick: a long press recentres; a short tap (two in a game that draws only in its
// room) leaves the game unless the game keeps Escape.
void handle_back_button(App& app, const XrSnapshot& snap, double t) {
    bool pressed = false;
    for (const XrController& hand : snap.hands) pressed = pressed || (hand.active && (hand.buttons & xr_back_button_bit));
    if (pressed) {
        // The first tick of a press only notes its start; later ticks measure against it. The
        // fired flag limits a press to one recentre however long it lasts.
        if (!app.xr_back_press) {
            app.xr_back_press = t;
            app.xr_back_fired = false;
        } else if (t - *app.xr_back_press >= xr_recentre_hold_s && !app.xr_back_fired) {
            app.xr_back_fired = true;
            recentre_xr(app, snap);
        }
        return;
    }
    if (!app.xr_back_press) return;
    // From here on the button has just been released. Taking the start out makes the following
    // idle ticks return above.
    const double held = t - *std::exchange(app.xr_back_press, std::nullopt);
    // A press that has recentred does nothing more on release. One released between 1 s and 2 s is
    // neither a tap nor a recentre and ends at the next check.
    if (std::exchange(app.xr_back_fired, false)) return;
    if (held >= xr_back_tap_s) return;
    if (!app.xr_flat_content) {
        // Measured from release to release: taps ending at 10.0 and 10.6 are a pair, while one
        // ending at 11.5 instead of 10.6 starts a new wait.
        if (t - app.xr_last_back_tap < xr_back_tap_s) {
            app.xr_last_back_tap = 0.0;
        } else {
            app.xr_last_back_tap = t;
            return;
        }
    }
    // Leaving applies only to a running game: not in app mode, not with the menu present and not
    // with no mods loaded.
    if (app.app_mode() || app.menu_present() || app.mods_loaded() == 0) return;
    EscapeContext context;
    context.mods_keep_escape = host::mods_keep_escape(app.world());
    context.mods_loaded = app.mods_loaded();
    // The storage entry is read only for the answer 2, so other answers cost no file access.
    if (context.mods_keep_escape == 2) context.keeps_escape_entry = read_storage_file(app.host(), keeps_escape_entry_name);
    if (game_keeps_escape(context)) return;
    log::info(log_target, "headset back button: leaving the game for the menu");
    navigate_back(app);
}

struct KeyEvent {
    XrKey key;
    bool released;
};

// Records the key twice: as an event for this tick and as held, which is what makes the next tick
// release it.
void press(std::vector<KeyEvent>& events, std::vector<XrKey>& held, XrKey key) {
    events.push_back({key, false});
    held.push_back(key);
}

// Step 7: last tick's taps released, this tick's presses from triggers and sticks. A tap lasts
// exactly one frame; holding does not repeat.
void tap_controller_keys(App& app, const XrSnapshot& snap, bool hit, bool grabbing) {
    std::vector<KeyEvent> events;
    // Releases are queued before new presses, so a key tapped in two successive ticks goes up
    // before it goes down again.
    for (XrKey key : std::exchange(app.xr_keys_held, {})) events.push_back({key, true});
    for (size_t i = 0; i < 2; ++i) {
        const XrController& hand = snap.hands[i];
        const bool trig = hand.active && hand.holds_trigger();
        if (trig != app.xr_last_trigger[i]) {
            // Updated even when no Enter follows. A trigger pulled on the screen or during a drag
            // therefore taps nothing when the ray later leaves the screen.
            app.xr_last_trigger[i] = trig;
            if (trig && !grabbing && !hit) press(events, app.xr_keys_held, XrKey::Enter);
        }
        // An inactive hand reads as centred, so a stick still pushed when the hand returns counts
        // as a new push.
        const std::array<float, 2> stick = hand.active ? hand.thumbstick : std::array<float, 2>{};
        const int8_t dx = stick_direction(stick[0]), dy = stick_direction(stick[1]);
        // A flip from left to right within one tick taps as well, since −1 and 1 differ. The axes
        // are independent, so a diagonal push taps two keys.
        if (dx != 0 && dx != app.xr_last_stick[i][0]) press(events, app.xr_keys_held, dx > 0 ? XrKey::Right : XrKey::Left);
        if (dy != 0 && dy != app.xr_last_stick[i][1]) press(events, app.xr_keys_held, dy > 0 ? XrKey::Up : XrKey::Down);
        app.xr_last_stick[i] = {dx, dy};
    }
    for (const KeyEvent& event : events) {
        track_held_key(app.input, xr_key_code(event.key), event.released);
        if (!event.released)
            log::info(log_target, "[xr] controller off the screen: {} as a key press", xr_key_name(event.key));
    }
}

// Step 8: the pointed pixel becomes the pointer, the trigger its primary button.
void move_pointer(App& app, std::optional<ScreenHit> hit, bool grabbing) {
    if (!hit) {
        // Off the screen the button is released once and the pointer keeps its last position.
        if (g_pointer_down) {
            set_mouse_button(app, false);
            g_pointer_down = false;
        }
        return;
    }
    // A drag that starts while the button is down makes this false, so the button goes up below. A
    // trigger held while the ray moves onto the screen presses on arrival.
    const bool pressed = hit->pressed && !grabbing;
    app.input.pointer_x = hit->x;
    app.input.pointer_y = hit->y;
    std::array<uint8_t, 8> bytes{};
    std::memcpy(bytes.data(), &hit->x, 4);
    std::memcpy(bytes.data() + 4, &hit->y, 4);
    // Written on each tick with a hit, and before the button changes, so a click comes with the
    // position it was made at.
    app.write_guest_memory(host::guest_memory::pointer_address, bytes);
    if (pressed == g_pointer_down) return;
    log::debug(log_target, "xr pointer: button {} at ({:.0f},{:.0f})", pressed ? "down" : "up", hit->x, hit->y);
    set_mouse_button(app, pressed);
    g_pointer_down = pressed;
}

}  // namespace

std::mutex& xr_state_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The caller must hold xr_state_mutex() for as long as it uses the reference; with_xr_state does
// both.
XrState& xr_state_locked() {
    static XrState state;  // guarded by xr_state_mutex()
    return state;
}

// The lambda returns by value, so the copy is made while the lock is held. Returning a reference
// would carry the live state out of the lock.
XrSnapshot xr_snapshot() {
    return with_xr_state([](const XrState& state) { return state; });
}

bool xr_active() {
    return with_xr_state([](const XrState& state) { return state.active; });
}

bool xr_pointer_down() { return g_pointer_down; }
void set_xr_pointer_down(bool down) { g_pointer_down = down; }

// The edge steps are one pixel long, so hits on this plane come out directly in screen pixels.
PlaneRect plane_of(const ScreenQuad& quad) { return {quad.origin, quad.right, quad.down, quad.width, quad.height}; }

// The negated third column of the rotation matrix; it is a unit vector only for a unit quaternion.
Vec3 forward_direction(const Quat& q) {
    const float x = q[0], y = q[1], z = q[2], w = q[3];
    return {-2.0f * (x * z + y * w), -2.0f * (y * z - x * w), -(1.0f - 2.0f * (x * x + y * y))};
}

std::array<float, 2> horizontal_forward(const Quat& q) {
    const Vec3 f = forward_direction(q);
    const float squared = f.x * f.x + f.z * f.z;
    // A horizontal part shorter than 0.001 has no usable direction, so looking straight up or down
    // counts as facing −Z.
    if (squared < 1e-6f) return {0.0f, -1.0f};
    const float len = std::sqrt(squared);
    if (len < 1e-12f) return {f.x, f.z};
    return {f.x / len, f.z / len};
}

std::optional<PlaneHit> ray_hit_plane(const PlaneRect& plane, Vec3 p, Vec3 d) {
    // The normal's sign cancels in s, so the rectangle can be hit from both sides. Its length is
    // the product of the edge steps, about 1.56e-6 for the default screen, which is why the limit
    // below is so small.
    const Vec3 n = cross(plane.b, plane.a);
    const float den = dot(n, d);
    // Written as a negation so that NaN is refused too.
    if (!(std::fabs(den) >= 1e-9f)) return std::nullopt;
    const float s = dot(n, plane.corner - p) / den;
    if (!(s > 0.0f)) return std::nullopt;
    const Vec3 r = p + d * s - plane.corner;
    // Projecting on each edge separately is right only for perpendicular edges. On the default
    // screen a ray from (0, 1.3, 0) along −Z has s = 2 and r = (0.8, −0.5, 0), which gives u = 640
    // and v = 400.
    const float u = dot(r, plane.a) / dot(plane.a, plane.a);
    const float v = dot(r, plane.b) / dot(plane.b, plane.b);
    if (u < 0.0f || v < 0.0f || u > plane.extent_a || v > plane.extent_b) return std::nullopt;
    // A NaN from a degenerate edge step is no hit either.
    if (std::isnan(u) || std::isnan(v)) return std::nullopt;
    return PlaneHit{u, v};
}

std::optional<size_t> pointing_hand(const XrSnapshot& snap) {
    if (snap.hands[1].active) return 1;
    if (snap.hands[0].active) return 0;
    return std::nullopt;
}

std::optional<ScreenHit> xr_controller_screen_hit(const XrSnapshot& snap) {
    if (!snap.session) return std::nullopt;
    const auto hand = pointing_hand(snap);
    if (!hand) return std::nullopt;
    const XrController& c = snap.hands[*hand];
    // Only the chosen hand is tested: when an active right hand misses, the left one is not tried.
    // With bit 0 alone a trigger taps Enter off the screen but does not click on it.
    const auto hit = ray_hit_plane(plane_of(snap.session->screen), c.position, forward_direction(c.orientation));
    if (!hit) return std::nullopt;
    return ScreenHit{hit->u, hit->v, c.trigger > 0.5f};
}

uint8_t xr_key_code(XrKey key) { return key_table[static_cast<size_t>(key)].code; }
std::string_view xr_key_name(XrKey key) { return key_table[static_cast<size_t>(key)].name; }

gpu::XrEyeViews eye_views_of(const XrSnapshot& snap) {
    gpu::XrEyeViews views;
    // Both are needed: an active state may have no session yet, and the empty result tells the
    // renderer there are no eyes to draw.
    if (!snap.active || !snap.session) return views;
    const ScreenQuad& q = snap.session->screen;
    views.eyes = snap.session->eyes;
    views.screen_origin = {q.origin.x, q.origin.y, q.origin.z};
    views.screen_first_axis = {q.right.x, q.right.y, q.right.z};
    views.screen_second_axis = {q.down.x, q.down.y, q.down.z};
    views.screen_width = q.width;
    views.screen_height = q.height;
    return views;
}

double xr_clock_seconds(App& app) {
    const host::HostState& host = app.host();
    // The pinned time is in microseconds, so 2500000 reads as 2.5 s, and hold and tap times then
    // follow the virtual clock.
    if (host.clock_pinned) return static_cast<double>(host.virtual_time_us) / 1e6;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - app.core().created_at).count();
}

void tick_xr(App& app) {
    const XrSnapshot snap = xr_snapshot();
    if (!snap.active) return;
    const double t = xr_clock_seconds(app);
    const double dt = t - app.xr_last_time;
    app.xr_last_time = t;
    const std::string game = app.nav_top();
    // Placements are loaded when the top entry changes, ahead of the drag, which then works on the
    // new game's placements.
    if (app.xr_game != game) {
        app.xr_game = game;
        load_xr_placements(app, snap);
    }
    apply_xr_drag(app, snap, dt);
    handle_back_button(app, snap, t);
    // The placements may have moved the screen.
    const XrSnapshot now = xr_snapshot();
    const std::optional<ScreenHit> hit = xr_controller_screen_hit(now);
    // Read after the drag step, so a grab that begins in this tick already holds back clicks and
    // Enter taps.
    const bool grabbing = app.xr_screen.mode != 0 || app.xr_room.mode != 0;
    tap_controller_keys(app, now, hit.has_value(), grabbing);
    move_pointer(app, hit, grabbing);
}

}  // namespace quorvane::shell

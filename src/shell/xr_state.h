#pragma once
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "gpu/headset.h"

// The XR session state the console's simulated headset drives (this build has no headset client),
// the ray test against a flat rectangle in space, and the per-frame tick that turns controllers
// into pointer clicks, key taps, placement drags and the back action. Metres and radians,
// right-handed with +Y up; a yaw of 0 looks along −Z; quaternions are (x, y, z, w).
namespace quorvane::shell {

class App;

// One eye of the session: the renderer's own record, which the simulated headset fills.
using EyeView = gpu::EyeView;

struct Vec3 {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    friend Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
    friend Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    friend Vec3 operator*(Vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
    friend bool operator==(const Vec3&, const Vec3&) = default;
};
inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
inline float length(Vec3 a) { return std::sqrt(dot(a, a)); }

using Quat = std::array<float, 4>;  // x, y, z, w

// One hand. It holds the trigger when `trigger` > 0.5 or bit 0 is set, the grip when `grip` > 0.5
// or bit 1 is set; bit 5 is the back button.
struct XrController {
    uint32_t active = 0;
    Quat orientation{0.0f, 0.0f, 0.0f, 1.0f};
    std::array<float, 2> thumbstick{};  // −1 … 1
    Vec3 position;
    float trigger = 0.0f;  // 0 … 1
    float grip = 0.0f;     // 0 … 1
    uint32_t buttons = 0;
    bool holds_trigger() const { return trigger > 0.5f || (buttons & 1u); }
    bool holds_grip() const { return grip > 0.5f || (buttons & 2u); }
    bool grips() const { return active && holds_grip(); }
    friend bool operator==(const XrController&, const XrController&) = default;
};
constexpr uint32_t xr_back_button_bit = 1u << 5;

// The virtual screen: the top-left corner and the steps of one pixel right and down.
struct ScreenQuad {
    Vec3 origin{-0.8f, 1.8f, -2.0f};
    Vec3 right{0.00125f, 0.0f, 0.0f};
    Vec3 down{0.0f, -0.00125f, 0.0f};
    float width = 1280.0f;   // pixels
    float height = 800.0f;
    friend bool operator==(const ScreenQuad&, const ScreenQuad&) = default;
};

// A flat rectangle in space: a corner, two edge steps a and b, the extents along them in steps.
// The screen quad and the room-plane draw records have this shape.
struct PlaneRect {
    Vec3 corner, a, b;
    float extent_a = 0.0f, extent_b = 0.0f;
};
PlaneRect plane_of(const ScreenQuad&);

struct SimHeadPose {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    float yaw = 0.0f, pitch = 0.0f;  // radians
    friend bool operator==(const SimHeadPose&, const SimHeadPose&) = default;
};

struct XrSession {
    std::vector<EyeView> eyes;  // left, then right
    ScreenQuad screen;
};

struct XrHeadPose {
    Quat orientation{0.0f, 0.0f, 0.0f, 1.0f};
    Vec3 position;
};

// The process-wide state; also its copy, the snapshot.
struct XrState {
    std::optional<XrSession> session;
    std::array<XrController, 2> hands;  // 0 left, 1 right
    std::optional<SimHeadPose> sim_head;
    XrHeadPose head;
    bool active = false;
};
using XrSnapshot = XrState;

// The state's one lock. Hold it only for a copy or a short update, never while calling out.
std::mutex& xr_state_mutex();
XrState& xr_state_locked();
template <class F>
decltype(auto) with_xr_state(F&& f) {
    std::lock_guard lock(xr_state_mutex());
    return f(xr_state_locked());
}

XrSnapshot xr_snapshot();
// xr_active itself is declared with the frame's other seams (shell/shell_seams.h).

// True while the XR pointer holds the primary button. Main thread only.
bool xr_pointer_down();
void set_xr_pointer_down(bool);

// The image of (0, 0, −1).
Vec3 forward_direction(const Quat&);
// The head's horizontal forward (x, z), (0, −1) when the forward direction is nearly vertical.
std::array<float, 2> horizontal_forward(const Quat&);

struct PlaneHit {
    float u = 0.0f, v = 0.0f;  // edge steps
};
// Where the ray from p along d meets the rectangle; none when parallel, behind or outside.
std::optional<PlaneHit> ray_hit_plane(const PlaneRect&, Vec3 p, Vec3 d);

// The hand the pointer follows: 1 when active, else 0 when active.
std::optional<size_t> pointing_hand(const XrSnapshot&);
struct ScreenHit {
    float x = 0.0f, y = 0.0f;  // screen pixels
    bool pressed = false;      // the analog trigger above 0.5; the button bits do not count
};
std::optional<ScreenHit> xr_controller_screen_hit(const XrSnapshot&);

// The keys controllers tap, with their physical key codes.
enum class XrKey : uint8_t { Enter, Left, Right, Up, Down };
uint8_t xr_key_code(XrKey);
std::string_view xr_key_name(XrKey);

// How long the back button is held before it recentres, and the tap and double-tap windows.
constexpr double xr_recentre_hold_s = 2.0;
constexpr double xr_back_tap_s = 1.0;
// A thumbstick axis beyond this counts as pushed.
constexpr float xr_stick_threshold = 0.6f;

// What the renderer draws for the headset this frame: the session's eyes and its screen quad; no
// eyes while no session with geometry is active.
gpu::XrEyeViews eye_views_of(const XrSnapshot&);

// The time tick_xr reads: the pinned virtual clock when pinned, else seconds since the App began.
double xr_clock_seconds(App&);

}  // namespace quorvane::shell

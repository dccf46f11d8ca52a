#pragma once
#include <cstdint>

#include "core/result.h"
#include "shell/xr_state.h"

// The console's simulated headset, the only headset of this build: a session on an offscreen
// target that holds both eyes side by side, its head pose and its controllers. These are the
// only writers of the head, the eyes and the controllers. Frame thread only.
namespace quorvane::shell {

class App;

// Half the distance between the eyes, and the eyes' clip planes; the field of view is 90°.
constexpr float sim_half_eye_separation_m = 0.032f;
constexpr float sim_near_m = 0.05f;
constexpr float sim_far_m = 100.0f;

// Starts (or restarts) the session on a w × h windowless target (w ≥ 2, h ≥ 1), with the fixed
// 1280 × 800 screen: the first start keeps the fixed-aspect setting to give back at the end.
// Fails only when no GPU state can be made; nothing changes then.
Result<void> xr_sim_on(App&, const SimHeadPose&, uint32_t width, uint32_t height);
// The session's head, eyes (each half of a w × h target) and screen quad.
void xr_set_sim_head(const SimHeadPose&, uint32_t width, uint32_t height);
// Index 0 left, 1 right; anything else changes nothing.
void xr_set_hand(uint64_t hand, const XrController&);
// Ends the session: slots emptied, controllers inactive (their poses kept), head reset, haptic
// queue emptied, the XR pointer's button flag cleared. True when that flag was set, that is when
// the trigger held the primary button: the caller releases it.
bool xr_reset_state();
// xr_reset_state, then the primary button released when the XR pointer held it.
void xr_reset(App&);

// The head's orientation for a yaw about +Y applied after a pitch about +X.
Quat yaw_pitch_quat(float yaw, float pitch);

}  // namespace quorvane::shell

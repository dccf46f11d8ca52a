#include "shell/xr_eye_views.h"

#include "shell/xr_state.h"

namespace quorvane::shell {

// This build has no headset runtime: the eyes come only from the console's simulated headset.
std::optional<gpu::XrEyeViews> xr_eye_views() {
    gpu::XrEyeViews views = eye_views_of(xr_snapshot());
    if (views.eyes.empty()) return std::nullopt;
    return views;
}

}  // namespace quorvane::shell

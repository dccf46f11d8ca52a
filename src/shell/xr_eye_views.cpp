#include "shell/xr_eye_views.h"

namespace quorvane::shell {

// This build has no headset runtime: eyes can only come from the console's simulated headset,
// and until it publishes them every frame is flat.
std::optional<gpu::XrEyeViews> xr_eye_views() { return std::nullopt; }

}  // namespace quorvane::shell

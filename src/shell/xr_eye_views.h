#pragma once
// The headset eyes the renderer draws this frame.
#include <optional>

#include "gpu/headset.h"

namespace quorvane::shell {

// One snapshot of the shared XR state: its eyes and virtual screen pose while a headset is
// active, otherwise none. Called once per frame by the frame thread, which hands the result
// to the renderer.
std::optional<gpu::XrEyeViews> xr_eye_views();

}  // namespace quorvane::shell

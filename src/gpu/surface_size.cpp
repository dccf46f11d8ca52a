/*
 * Checks a new window size or scale factor against the stored one, stores a real change and
 * recomputes the render scale from both; only a size change reconfigures the surface.
 */
#include "gpu/surface_size.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.h"
#include "gpu/device.h"
#include "gpu/gpu_state.h"
#include "gpu/headless.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";
constexpr float min_scale_change = 0.001f;

}  // namespace

void update_render_scale(GpuState& state) {
    state.pixels_per_logical = render_scale(state.surface_config.width, state.surface_config.height,
                                                    state.fixed_aspect, state.surface_scale);
}

void resize_surface(GpuState& state, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return;
    SurfaceConfig& config = state.surface_config;
    // A window side of 0 counts as unset, and the configured side stands in.
    const uint32_t window_width = config.window_width != 0 ? config.window_width : config.width;
    const uint32_t window_height = config.window_height != 0 ? config.window_height : config.height;
    if (width == window_width && height == window_height) {
        log::debug(log_target, "resize {}x{} skipped (same)", width, height);
        return;
    }
    log::info(log_target, "resize {}x{} -> {}x{}", window_width, window_height, width, height);
    config.width = width;
    config.height = height;
    configure_surface(state, width, height);
    // Last, since it reads the size from `surface_config`.
    update_render_scale(state);
}

void set_surface_scale(GpuState& state, float scale) {
    // The negated test also turns away NaN, for which `>` is false.
    if (!(scale > 0.0f) || !std::isfinite(scale)) return;
    const float scaled = scale * state.surface_clamp;
    // Compared with the last accepted value, so small steps add up: at clamp 1 and scale 1.0,
    // 1.0006 is dropped but 1.0012 then passes.
    if (std::fabs(scaled - state.surface_scale) < min_scale_change) return;
    log::info(log_target, "surface scale {} -> {}", state.surface_scale, scaled);
    state.surface_scale = scaled;
    update_render_scale(state);
}

}  // namespace quorvane::gpu

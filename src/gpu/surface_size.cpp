#include "gpu/surface_size.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.h"
#include "gpu/device.h"
#include "gpu/gpu_state.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";
constexpr float fixed_aspect_ratio = 1.6f;
constexpr float aspect_tolerance = 0.001f;
constexpr float min_scale_divisor = 0.001f;
constexpr float min_scale_change = 0.001f;

// Negative and NaN give 0; values past the range saturate.
uint32_t saturate_u32(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967040.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

}  // namespace

float compute_render_scale(uint32_t width, uint32_t height, bool fixed_aspect, float surface_scale) {
    const float w = static_cast<float>(std::max<uint32_t>(1, width));
    if (fixed_aspect) {
        const float h = static_cast<float>(std::max<uint32_t>(1, height));
        const float r = w / h;
        float content = w;
        if (r > fixed_aspect_ratio && std::fabs(r - fixed_aspect_ratio) >= aspect_tolerance)
            content = std::min(w, std::max(std::round(h * fixed_aspect_ratio), 1.0f));
        return content / static_cast<float>(fixed_aspect_width);
    }
    // std::round rounds halves away from zero.
    const uint32_t logical =
        std::max<uint32_t>(1, saturate_u32(std::round(w / std::max(surface_scale, min_scale_divisor))));
    return w / static_cast<float>(logical);
}

void update_render_scale(GpuState& state) {
    state.pixels_per_logical = compute_render_scale(state.surface_config.width, state.surface_config.height,
                                                    state.fixed_aspect, state.surface_scale);
}

void resize_surface(GpuState& state, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return;
    SurfaceConfig& config = state.surface_config;
    if (width == config.width && height == config.height) {
        log::debug(log_target, "resize {}x{} skipped (same)", width, height);
        return;
    }
    log::info(log_target, "resize {}x{} -> {}x{}", config.width, config.height, width, height);
    config.width = width;
    config.height = height;
    configure_surface(state, width, height);
    update_render_scale(state);
}

void set_surface_scale(GpuState& state, float scale) {
    if (!(scale > 0.0f) || !std::isfinite(scale)) return;
    if (std::fabs(scale - state.surface_scale) < min_scale_change) return;
    log::info(log_target, "surface scale {} -> {}", state.surface_scale, scale);
    state.surface_scale = scale;
    update_render_scale(state);
}

}  // namespace quorvane::gpu

/*
 * Turns sizes and float rectangles into whole-pixel areas cut to their target, beside a matrix
 * product and a texture comparison. Both rectangle routines convert floats through to_u32, so a
 * value out of range saturates, and then take the minimum with the target's size. Nothing here
 * keeps state, so calls may come in any order.
 */
#include "gpu/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane::gpu {
namespace {

constexpr float fixed_aspect_ratio = 1.6f;
constexpr uint32_t u32_max = std::numeric_limits<uint32_t>::max();

// Truncating conversion: negatives and NaN give 0, values past the range saturate.
uint32_t to_u32(float v) {
    if (!(v > 0.0f)) return 0;
    // Casting 2^32 or more would be undefined; this limit, 2^32 - 256, is the last float below
    // that.
    if (v >= 4294967040.0f) return u32_max;
    return static_cast<uint32_t>(v);
}

// Rounded half away from zero, at least 1.
uint32_t round_at_least_one(float v) { return std::max<uint32_t>(1, to_u32(std::round(v))); }

uint32_t saturating_add(uint32_t a, uint32_t b) { return b > u32_max - a ? u32_max : a + b; }

}  // namespace

PixelRect letterbox_viewport(uint32_t width, uint32_t height, bool fixed_aspect) {
    // A zero side counts as 1, which keeps the ratio below free of a division by zero.
    const uint32_t w = std::max<uint32_t>(1, width);
    const uint32_t h = std::max<uint32_t>(1, height);
    if (!fixed_aspect) return {0, 0, w, h};
    const float r = static_cast<float>(w) / static_cast<float>(h);
    // A near match fills the surface: 2561 × 1600 gives 1.600625 and gets no one-pixel bar.
    if (std::fabs(r - fixed_aspect_ratio) < 0.001f) return {0, 0, w, h};
    if (r > fixed_aspect_ratio) {
        // 1920 × 1080 gives 1728 columns after a left bar of 96.
        const uint32_t cw = std::min(w, round_at_least_one(static_cast<float>(h) * fixed_aspect_ratio));
        return {(w - cw) / 2, 0, cw, h};
    }
    // 1280 × 1024 gives 800 rows below a bar of 112.
    const uint32_t ch = std::min(h, round_at_least_one(static_cast<float>(w) / fixed_aspect_ratio));
    return {0, (h - ch) / 2, w, ch};
}

PixelRect letterbox_viewport(const GpuState& state) {
    return letterbox_viewport(state.surface_config.width, state.surface_config.height, state.fixed_aspect);
}

float finite_float(float value) {
    // std::clamp would hand NaN back unchanged, since both its comparisons are false.
    if (std::isnan(value)) return 0.0f;
    return std::clamp(value, std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max());
}

std::optional<PixelRect> scissor_from_clip_rect(ClipRect c, float sx, float sy, uint32_t ox, uint32_t oy,
                                                uint32_t tw, uint32_t th) {
    if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.w) || !std::isfinite(c.h)) return std::nullopt;
    if (!std::isfinite(sx) || !std::isfinite(sy) || sx <= 0.0f || sy <= 0.0f) return std::nullopt;
    if (tw == 0 || th == 0 || c.w <= 0.0f || c.h <= 0.0f) return std::nullopt;
    const uint32_t x0 = std::min(to_u32(std::floor(c.x * sx)), tw);
    // The far edge uses the unclamped start, so the part left of the target is cut off: x = -5, w
    // = 20 at scale 1 gives 0 to 15.
    const uint32_t x1 = std::min(to_u32(std::ceil((c.x + c.w) * sx)), tw);
    if (x0 >= x1) return std::nullopt;
    const uint32_t y0 = std::min(to_u32(std::floor(c.y * sy)), th);
    const uint32_t y1 = std::min(to_u32(std::ceil((c.y + c.h) * sy)), th);
    if (y0 >= y1) return std::nullopt;
    return PixelRect{saturating_add(ox, x0), saturating_add(oy, y0), x1 - x0, y1 - y0};
}

Mat4 mat4_mul(const Mat4& a, const Mat4& b) {
    Mat4 out{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            float sum = 0.0f;
            // Row r of a times column c of b: the product applies b to a column vector first, then
            // a.
            for (int k = 0; k < 4; ++k) sum += a[4 * k + r] * b[4 * c + k];
            out[4 * c + r] = sum;
        }
    return out;
}

bool texture_format_key_eq(uint32_t width, uint32_t height, WGPUTextureFormat format, const GpuTexture& entry) {
    return entry.width == width && entry.height == height && entry.format == format;
}

}  // namespace quorvane::gpu

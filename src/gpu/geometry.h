#pragma once
// Small exact routines of the frame renderer: the fixed-aspect viewport, guest clip rectangles
// as scissors, and the 4×4 product of headset views.
#include <array>
#include <cstdint>
#include <optional>

#include "gpu/gpu_state.h"

namespace quorvane::gpu {

struct PixelRect {
    uint32_t x = 0;
    uint32_t y = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const PixelRect&) const = default;
};

// The 1.6 (16:10) picture centred in a w × h surface; the odd pixel goes to the right or
// bottom bar. The whole surface when fixed aspect is off.
PixelRect letterbox_viewport(uint32_t width, uint32_t height, bool fixed_aspect);
PixelRect letterbox_viewport(const GpuState&);

struct ClipRect {
    float x, y, w, h;
};
// Floors and ceils outward, clamps into the tw × th target at (ox, oy); nothing when no area
// remains or an input is not a finite, positive value where one is needed.
// A float Dawn will take: NaN becomes 0 and an infinity the nearest finite value. Dawn refuses a
// pass whose clear value is not finite, and with it the whole frame, the console included.
float finite_float(float value);

std::optional<PixelRect> scissor_from_clip_rect(ClipRect clip, float sx, float sy, uint32_t ox, uint32_t oy,
                                                uint32_t tw, uint32_t th);

// Column-major: element (row r, column c) at index 4c + r.
using Mat4 = std::array<float, 16>;
Mat4 mat4_mul(const Mat4& a, const Mat4& b);

// True when the entry's texture has exactly this size and format.
bool texture_format_key_eq(uint32_t width, uint32_t height, WGPUTextureFormat format, const GpuTexture& entry);

}  // namespace quorvane::gpu

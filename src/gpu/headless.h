#pragma once
// Windowless GPU states for headless, benchmark and console runs, and their offscreen target.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/result.h"
#include "gpu/gpu_state.h"

namespace quorvane::gpu {

// What the App hands over when it asks for a windowless GPU state.
struct HeadlessSettings {
    SurfaceColorPolicy policy = SurfaceColorPolicy::ModernLinear;
    bool fixed_aspect = false;
    std::optional<std::array<float, 4>> letterbox_color;
    std::optional<std::array<uint32_t, 2>> requested_size;  // width, height
    bool operator==(const HeadlessSettings&) const = default;
};

// The window size guests see through window_size.
struct GuestWindowSize {
    uint32_t width = 1280;
    uint32_t height = 800;
    float scale = 1.0f;
};

// Makes sure `slot` holds a GPU state: nothing happens when it holds one already (windowed or
// not). On failure `slot` stays empty and a later call starts again.
Result<void> create_headless_gpu(std::unique_ptr<GpuState>& slot, const HeadlessSettings&);

// Resizes a windowless state: the target, its unread frame and its pixels are dropped. A zero
// size, the current size and a windowed state are ignored.
void resize_headless_target(GpuState&, uint32_t width, uint32_t height);

// Physical pixels per logical unit for a w × h target.
float render_scale(uint32_t width, uint32_t height, bool fixed_aspect, float surface_scale);

// What a new windowless state publishes to the guests.
GuestWindowSize guest_window_size(const GpuState&);

// The offscreen target "headless_screen" at the surface_config size, created when absent or
// when its size no longer matches (a windowed state's window was resized since).
WGPUTextureView ensure_headless_target(GpuState&);

// Called by the renderer after it submitted a frame into the offscreen target.
void mark_headless_frame_rendered(GpuState&);

}  // namespace quorvane::gpu

#pragma once
// The window surface's pixel size and scale factor, and the surface pixels per logical unit
// that follow from them. Main thread only, between frames.
#include <cstdint>

namespace quorvane::gpu {

struct GpuState;

// The fixed-aspect canvas width in logical units; its height follows from the 1.6 aspect.
constexpr uint32_t fixed_aspect_width = 1280;

// Configures the surface at the new size and recomputes the render scale. A zero side and the
// current size change nothing.
void resize_surface(GpuState&, uint32_t width, uint32_t height);

// Accepts a new window scale factor; the surface is not reconfigured. Non-positive factors and
// changes below 0.001 are ignored.
void set_surface_scale(GpuState&, float scale);

// After the layout was switched (fixed aspect on or off).
void update_render_scale(GpuState&);

}  // namespace quorvane::gpu

#pragma once
// What the guests' texture table changed in one frame, as the host hands it to the GPU step
// that keeps the GPU copies in line. The host fills it; this layer only reads it.
#include <cstdint>
#include <vector>

#include "core/memory_budget.h"

namespace quorvane::gpu {

// A texture the guests freed during the frame, with its last CPU copy: the frame that freed it
// may still draw it.
struct FreedTextureCopy {
    uint32_t handle = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool nearest = false;
    std::vector<uint8_t> pixels;  // RGBA8 as they stood; empty once released after an upload
    // The texture's bytes against the texture budget, given back with the record, after its
    // GPU copy went.
    core::ByteReservation reservation;
};

// When the GPU copies of the textures freed during a frame go: after the render that may still
// draw them, or at once when no render of the step can name them any more.
enum class FreedCopies { AfterRender, Now };

// A render target the guests freed during the frame, with the size a last copy needs.
struct FreedTarget {
    uint32_t handle = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct TextureChanges {
    std::vector<uint32_t> replaced;        // new pixels installed: a GPU copy of them is stale
    std::vector<FreedTextureCopy> freed;   // in the order freed
    std::vector<FreedTarget> freed_render_targets;
    std::vector<uint32_t> freed_compute_textures;  // their copies and bind groups go with the textures
};

}  // namespace quorvane::gpu

#pragma once
#include <array>
#include <cstdint>

// One eye of a headset session as the renderer draws it.
namespace quorvane::shell {

struct EyeView {
    std::array<float, 16> projection{};  // column-major
    std::array<float, 16> view{};        // column-major
    uint32_t x = 0, y = 0, width = 0, height = 0;  // viewport, pixels of the render target
};

}  // namespace quorvane::shell

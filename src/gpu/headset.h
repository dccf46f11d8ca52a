#pragma once
// The headset frame's inputs: what each eye sees from where, and where the flat picture hangs
// in the room as a virtual screen. The XR state fills these once per frame; the renderer reads
// them and never writes XR state.
#include <array>
#include <cstdint>
#include <vector>

namespace quorvane::gpu {

// One eye's camera and its rectangle of the frame target.
struct EyeView {
    std::array<float, 16> projection{};  // column-major
    std::array<float, 16> view{};         // column-major, world to eye
    uint32_t viewport_x = 0;              // pixels of the frame target
    uint32_t viewport_y = 0;
    uint32_t viewport_width = 0;
    uint32_t viewport_height = 0;
};

// The eyes of one headset frame and the pose of the virtual screen the flat picture is drawn
// on. A screen pixel (x, y) sits at origin + x × first axis + y × second axis.
struct XrEyeViews {
    std::vector<EyeView> eyes;  // none counts as no headset
    std::array<float, 3> screen_origin{};
    std::array<float, 3> screen_first_axis{};   // world step of one screen pixel along x
    std::array<float, 3> screen_second_axis{};  // along y
    float screen_width = 0;                     // logical pixels
    float screen_height = 0;
};

}  // namespace quorvane::gpu

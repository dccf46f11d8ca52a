#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "host/guest_input.h"
#include "host/guest_memory_map.h"
#include "shell/input_state.h"

// The per-frame input the guests read from fixed addresses of the shared memory, encoded from the
// App's input state once per frame; the host writes it before each reader's update.
namespace quorvane::shell {

namespace input_block {
constexpr uint32_t pointer_address = host::guest_memory::pointer_address;
constexpr size_t pointer_bytes = host::guest_memory::pointer_area_bytes;
constexpr uint32_t touches_address = host::guest_memory::touches_address;
constexpr size_t touches_bytes = host::guest_memory::touches_bytes;
constexpr uint32_t insets_address = host::guest_memory::insets_address;
constexpr size_t insets_bytes = host::guest_memory::insets_bytes;
constexpr uint32_t xr_address = host::guest_memory::xr_address;
constexpr size_t xr_bytes = host::guest_memory::xr_bytes;
}  // namespace input_block

struct SafeAreaInsets {
    float top = 0.0f, right = 0.0f, bottom = 0.0f, left = 0.0f;  // logical units
};

struct XrControllerPose {
    std::array<float, 3> position{};
    std::array<float, 4> orientation{};  // quaternion x, y, z, w
    float trigger = 0.0f;
    float grip = 0.0f;
    uint32_t buttons = 0;
    std::array<float, 2> thumbstick{};
};

struct XrScreenQuad {
    std::array<float, 3> origin{};
    std::array<float, 3> right{};
    std::array<float, 3> down{};
    float width_px = 0.0f;
    float height_px = 0.0f;
};

struct XrRoomPlacement {
    std::array<float, 4> seat{};  // x, y, z, yaw
    float seat_scale = 0.0f;
    float table_height = 0.0f;
    std::array<float, 4> anchor{};  // x, y, z, yaw
};

// A copy of the active session's state, taken under the XR lock by the caller.
struct XrSessionSnapshot {
    std::array<float, 3> head_position{};
    std::array<float, 4> head_orientation{};
    std::array<std::optional<XrControllerPose>, 2> controllers;
    std::optional<XrScreenQuad> screen;
    bool floating_screen = false;
};

struct InputBlockSource {
    const InputState* input = nullptr;
    float console_fraction = 0.0f;
    SafeAreaInsets safe_area;  // the console's configured insets
    float top_inset = 0.0f;    // the frame's room for the back chip
    std::optional<XrSessionSnapshot> xr;  // absent without an active session
    std::optional<XrRoomPlacement> room;  // ignored without a session
};

std::array<uint8_t, input_block::pointer_bytes> encode_pointer_area(const InputState& input, float console_fraction);
std::array<uint8_t, input_block::touches_bytes> encode_touch_area(const InputState& input);
std::array<uint8_t, input_block::insets_bytes> encode_insets_area(const SafeAreaInsets& insets, float top_inset);
std::array<uint8_t, input_block::xr_bytes> encode_xr_block(const std::optional<XrSessionSnapshot>& session,
                                                           const std::optional<XrRoomPlacement>& room);

// The four areas of the frame's block.
host::GuestInputBlock encode_input_block(const InputBlockSource& source);

using host::GuestWriter;
using host::write_guest_bytes;

// Writes the four areas of encode_input_block (host::write_input_block): nothing else when the
// pointer area does not fit, the others where they fit. Returns whether the pointer area was
// written.
bool write_input_block(const GuestWriter& write, const InputBlockSource& source);
bool write_input_block(std::span<uint8_t> memory, const InputBlockSource& source);

}  // namespace quorvane::shell

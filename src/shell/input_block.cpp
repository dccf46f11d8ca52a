/*
 * Lays the frame's input out as the fixed byte areas the guests read: pointer, touches, insets and
 * XR. Each encoder starts from a zeroed array, so a field that is not written reads as zero, and
 * encode_input_block joins the four for the host's writer. The encoders only read the input state;
 * consuming a pointer sample or the wheel is done by InputState's own methods.
 */
#include "shell/input_block.h"

#include <bit>
#include <cstring>

namespace quorvane::shell {
namespace {

// Values are copied in the machine's own byte order, so a big-endian build would hand the guests
// swapped bytes.
static_assert(std::endian::native == std::endian::little, "the guests read little-endian values");

// Writes four-byte values into an array it refers to but does not own. memcpy needs no alignment;
// offsets are not checked, so offset + 4 must stay within N.
template <size_t N>
class Encoder {
public:
    explicit Encoder(std::array<uint8_t, N>& out) : m_out(out) {}
    void f32(size_t offset, float value) { std::memcpy(m_out.data() + offset, &value, 4); }
    void u32(size_t offset, uint32_t value) { std::memcpy(m_out.data() + offset, &value, 4); }
    template <size_t M>
    void floats(size_t offset, const std::array<float, M>& values) {
        for (size_t i = 0; i < M; ++i) f32(offset + 4 * i, values[i]);
    }

private:
    std::array<uint8_t, N>& m_out;
};

// Covers 0x30 bytes from the offset. For the second controller, at 0x60, the trigger lands at
// 0x7C.
void encode_controller(Encoder<input_block::xr_bytes>& e, size_t offset, const XrControllerPose& pose) {
    e.floats(offset, pose.position);
    e.floats(offset + 0x0C, pose.orientation);
    e.f32(offset + 0x1C, pose.trigger);
    e.f32(offset + 0x20, pose.grip);
    e.u32(offset + 0x24, pose.buttons);
    e.floats(offset + 0x28, pose.thumbstick);
}

}  // namespace

std::array<uint8_t, input_block::pointer_bytes> encode_pointer_area(const InputState& input, float console_fraction) {
    std::array<uint8_t, input_block::pointer_bytes> out{};
    Encoder e(out);
    e.f32(0x00, input.pointer_x);
    e.f32(0x04, input.pointer_y);
    // There is room for 32 bytes here, up to the wheel at 0x28.
    std::memcpy(out.data() + 0x08, input.key_bits().data(), input.key_bits().size());
    e.f32(0x28, input.wheel);
    e.f32(0x2C, console_fraction);
    out[0x30] = input.guest_buttons();
    return out;
}

std::array<uint8_t, input_block::touches_bytes> encode_touch_area(const InputState& input) {
    std::array<uint8_t, input_block::touches_bytes> out{};
    Encoder e(out);
    out[0] = static_cast<uint8_t>(input.active_touch_count());
    out[1] = input.touch_seen ? 1 : 0;
    out[2] = input.takeover ? 1 : 0;
    // Inactive slots are written too: an ended touch is no longer active, but its Ended phase must
    // still reach the guests.
    for (size_t i = 0; i < touch_slot_count; ++i) {
        const TouchSlot& slot = input.touch_slots[i];
        // Twelve bytes a slot after a four-byte header: slot 2 starts at 28, with y at 32 and its
        // phase at 36.
        const size_t base = 4 + 12 * i;
        e.f32(base, slot.x);
        e.f32(base + 4, slot.y);
        out[base + 8] = static_cast<uint8_t>(slot.phase);
    }
    return out;
}

std::array<uint8_t, input_block::insets_bytes> encode_insets_area(const SafeAreaInsets& insets, float top_inset) {
    std::array<uint8_t, input_block::insets_bytes> out{};
    Encoder e(out);
    e.f32(0x0, insets.top + top_inset);
    e.f32(0x4, insets.right);
    e.f32(0x8, insets.bottom);
    e.f32(0xC, insets.left);
    return out;
}

std::array<uint8_t, input_block::xr_bytes> encode_xr_block(const std::optional<XrSessionSnapshot>& session,
                                                           const std::optional<XrRoomPlacement>& room) {
    std::array<uint8_t, input_block::xr_bytes> out{};
    // Without a session the block stays zero, even when a room was published earlier.
    if (!session) return out;
    Encoder e(out);
    // Bit 0 says a session exists, bits 1 and 2 the controllers, 8 the room, 9 the floating
    // screen. Both controllers and a room give 0x107.
    uint32_t flags = 1;
    e.floats(0x04, session->head_position);
    e.floats(0x10, session->head_orientation);
    constexpr size_t controller_offsets[2] = {0x20, 0x60};
    for (size_t i = 0; i < 2; ++i) {
        if (!session->controllers[i]) continue;
        flags |= 1u << (1 + i);
        encode_controller(e, controller_offsets[i], *session->controllers[i]);
    }
    // The screen has no flag bit; without one its width and height stay zero.
    if (session->screen) {
        e.floats(0xA0, session->screen->origin);
        e.floats(0xAC, session->screen->right);
        e.floats(0xB8, session->screen->down);
        e.f32(0xC4, session->screen->width_px);
        e.f32(0xC8, session->screen->height_px);
    }
    if (room) {
        flags |= 1u << 8;
        e.floats(0xD0, room->seat);
        e.f32(0xE0, room->seat_scale);
        e.f32(0xE4, room->table_height);
        e.floats(0xE8, room->anchor);
    }
    if (session->floating_screen) flags |= 1u << 9;
    e.u32(0x00, flags);
    return out;
}

host::GuestInputBlock encode_input_block(const InputBlockSource& source) {
    // Stands in for a null input, so the areas are still encoded, from a default state.
    static const InputState no_input;
    const InputState& input = source.input ? *source.input : no_input;
    return {encode_pointer_area(input, source.console_fraction), encode_touch_area(input),
            encode_insets_area(source.safe_area, source.top_inset), encode_xr_block(source.xr, source.room)};
}

bool write_input_block(const GuestWriter& write, const InputBlockSource& source) {
    return host::write_input_block(write, encode_input_block(source));
}

bool write_input_block(std::span<uint8_t> memory, const InputBlockSource& source) {
    return host::write_input_block(memory, encode_input_block(source));
}

}  // namespace quorvane::shell

#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "host/guest_memory_map.h"

// The input block the guests read at fixed addresses of the shared memory, as the host built it
// for the frame. The memory's copy belongs to every guest, which may write over it; this one is
// the host's, and what the host writes before each reader's update comes from it.
namespace quorvane::host {

struct GuestInputBlock {
    std::array<uint8_t, guest_memory::pointer_area_bytes> pointer{};  // pointer, keys, wheel, fraction, buttons
    std::array<uint8_t, guest_memory::touches_bytes> touches{};
    std::array<uint8_t, guest_memory::insets_bytes> insets{};
    std::array<uint8_t, guest_memory::xr_bytes> xr{};
};

// The block with no key held, as the mods read it while the console has the keyboard.
GuestInputBlock without_keys(GuestInputBlock block);

// Copies bytes to a guest address; false, with nothing written, when the range does not fit.
using GuestWriter = std::function<bool(uint32_t address, std::span<const uint8_t> bytes)>;

// Writes the four areas. When the pointer area does not fit nothing else is written; the other
// areas are written where they fit. Returns whether the pointer area was written.
bool write_input_block(const GuestWriter& write, const GuestInputBlock& block);
bool write_input_block(std::span<uint8_t> memory, const GuestInputBlock& block);

// The range check the span form uses, in 64-bit so no address and length can wrap.
bool write_guest_bytes(std::span<uint8_t> memory, uint32_t address, std::span<const uint8_t> bytes);

}  // namespace quorvane::host

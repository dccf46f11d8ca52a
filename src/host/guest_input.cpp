/*
 * Clears held keys from an input block and writes the block's areas into guest memory with a
 * bounds check. The span overload wraps write_guest_bytes as the writer, so both forms share one
 * order, pointer area first.
 */
#include "host/guest_input.h"

#include <algorithm>
#include <cstring>

namespace quorvane::host {

GuestInputBlock without_keys(GuestInputBlock block) {
    // The offset is relative to the pointer area: 8 - 0 = 8, so bytes 8 to 39 are cleared and the
    // wheel at byte 40 survives.
    constexpr size_t keys_at = guest_memory::key_bitmap_address - guest_memory::pointer_address;
    std::fill_n(block.pointer.begin() + keys_at, guest_memory::key_bitmap_bytes, uint8_t{0});
    return block;
}

bool write_input_block(const GuestWriter& write, const GuestInputBlock& block) {
    if (!write(guest_memory::pointer_address, block.pointer)) return false;
    write(guest_memory::touches_address, block.touches);
    write(guest_memory::insets_address, block.insets);
    write(guest_memory::xr_address, block.xr);
    return true;
}

bool write_input_block(std::span<uint8_t> memory, const GuestInputBlock& block) {
    return write_input_block(
        [memory](uint32_t address, std::span<const uint8_t> bytes) { return write_guest_bytes(memory, address, bytes); },
        block);
}

bool write_guest_bytes(std::span<uint8_t> memory, uint32_t address, std::span<const uint8_t> bytes) {
    const uint64_t end = static_cast<uint64_t>(address) + static_cast<uint64_t>(bytes.size());
    if (end > static_cast<uint64_t>(memory.size())) return false;
    // An empty span may hold a null pointer, which memcpy must not receive even for zero bytes.
    if (!bytes.empty()) std::memcpy(memory.data() + address, bytes.data(), bytes.size());
    return true;
}

}  // namespace quorvane::host

#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>

#include "host/guest_memory_map.h"

// The ring of typed characters the host keeps in guest memory at 0x40: a write index, a read
// index and 190 bytes of UTF-8. The host moves `write`, the guest moves `read`; one byte stays
// free, so at most 189 bytes are buffered, and a character is written whole or not at all.
namespace quorvane::host {

// One typed character waiting for room in the guest's key ring.
struct TypedChar {
    std::array<uint8_t, 4> bytes{};
    uint8_t len = 0;  // 1 to 4
};

constexpr uint64_t key_ring_addr = guest_memory::key_ring_address;
constexpr uint64_t key_ring_bytes = 192;
constexpr uint32_t key_ring_data_bytes = 190;
// Below this memory size the ring is left alone.
constexpr uint64_t key_ring_min_memory_bytes = 256;

using KeyRing = std::array<uint8_t, key_ring_bytes>;  // the ring's bytes as they lie at 0x40

// Free bytes of a ring with these indices (both below 190).
uint32_t key_ring_free(uint8_t write, uint8_t read);

// Moves queued characters into `ring` while they fit whole, repairing an invalid header (with a
// warning) first. Characters that do not fit stay queued, in order.
void fill_key_ring(KeyRing& ring, std::deque<TypedChar>& queue);

// fill_key_ring on the ring in guest memory; a memory too small for it is left alone.
void sync_guest_key_ring(std::span<uint8_t> memory, std::deque<TypedChar>& queue);

// The UTF-8 characters of a text as queue entries.
void queue_typed_text(std::deque<TypedChar>& queue, std::string_view text);

}  // namespace quorvane::host

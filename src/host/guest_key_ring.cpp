/*
 * Queues typed text as whole UTF-8 characters and moves them into the guest's ring as room
 * appears. Text enters through queue_typed_text; sync_guest_key_ring then copies the ring out of
 * guest memory, fills the copy and writes it back.
 */
#include "host/guest_key_ring.h"

#include <cstring>

#include "core/log.h"
#include "core/utf8.h"
#include "wasm/guest_memory.h"

namespace quorvane::host {
namespace {
constexpr std::string_view log_target = "runtime::wasm";
}

uint32_t key_ring_free(uint8_t write, uint8_t read) {
    // Adding 190 before subtracting keeps the unsigned value from wrapping. Equal indices give 189
    // free bytes; write 188 and read 2 give 3.
    return (static_cast<uint32_t>(read) + key_ring_data_bytes - 1 - write) % key_ring_data_bytes;
}

void fill_key_ring(KeyRing& ring, std::deque<TypedChar>& queue) {
    // References into the ring, so moving `write` updates the header too.
    uint8_t& write = ring[0];
    uint8_t& read = ring[1];
    if (write >= key_ring_data_bytes || read >= key_ring_data_bytes) {
        log::warn(log_target, "reset invalid guest key-ring header: write={}, read={}", write, read);
        write = 0;
        read = 0;
    }
    while (!queue.empty()) {
        const TypedChar& c = queue.front();
        // Stops at the first character that does not fit, even if a shorter one follows, which
        // keeps typing order.
        if (key_ring_free(write, read) < c.len) break;
        for (uint8_t i = 0; i < c.len; ++i) {
            ring[2 + write] = c.bytes[i];
            write = static_cast<uint8_t>((write + 1) % key_ring_data_bytes);
        }
        queue.pop_front();
    }
}

void sync_guest_key_ring(std::span<uint8_t> memory, std::deque<TypedChar>& queue) {
    const wasm::GuestView view(memory);
    if (view.size() < key_ring_min_memory_bytes) return;
    auto ring = view.read_record<KeyRing>(key_ring_addr);
    if (!ring) return;
    fill_key_ring(*ring, queue);
    view.write_record(key_ring_addr, *ring);
}

void queue_typed_text(std::deque<TypedChar>& queue, std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t len;
        char32_t cp = core::decode_utf8_at(text, i, &len);
        TypedChar c;
        // The decoded value alone cannot tell invalid bytes from a genuine U+FFFD, so the source
        // bytes are compared.
        if (cp == 0xFFFD && text.substr(i, len) != core::replacement_character) {
            // Invalid bytes travel as the replacement character, never as a broken sequence.
            c.bytes = {0xEF, 0xBF, 0xBD, 0};
            c.len = 3;
        } else {
            std::memcpy(c.bytes.data(), text.data() + i, len);
            c.len = static_cast<uint8_t>(len);
        }
        queue.push_back(c);
        i += len;
    }
}

}  // namespace quorvane::host

/*
 * Carries text between the host and the calling module's own linear memory. Arguments are copied
 * out through a guest view, and results go back through one fixed scratch area, named to the guest
 * by a packed address and length, so each new text result overwrites the last one in that memory.
 */
#include "privileged/calling.h"

#include <algorithm>
#include <span>

#include "wasm/guest_memory.h"

namespace quorvane::privileged {

std::optional<wasm::Memory> privileged_memory(const wasm::Caller& caller) { return caller.own_memory(); }

std::string read_guest_string(const std::optional<wasm::Memory>& memory, int32_t ptr, int32_t len) {
    if (ptr < 0 || len < 0) return {};
    return wasm::GuestView(memory).read_text(ptr, len);
}

std::optional<uint32_t> result_room(const std::optional<wasm::Memory>& memory) {
    if (!memory) return std::nullopt;
    const uint64_t size = wasm::GuestView(*memory).size();
    // A memory of exactly result_scratch_addr bytes still passes, with room 0 for an empty text;
    // one 0x100 bytes longer gives 256.
    if (size < result_scratch_addr) return std::nullopt;
    return static_cast<uint32_t>(std::min<uint64_t>(result_scratch_cap, size - result_scratch_addr));
}

int64_t write_result_text(const std::optional<wasm::Memory>& memory, std::string_view text) {
    if (!memory) return 0;
    uint64_t n = text.size() < result_scratch_cap ? text.size() : result_scratch_cap;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), n);
    if (!wasm::GuestView(*memory).write_bytes(result_scratch_addr, bytes)) return 0;
    // For the text "OK", n is 2 and the word is 0x410000000002.
    return static_cast<int64_t>((uint64_t{result_scratch_addr} << 32) | n);
}

int64_t failed_text(const wasm::Caller& caller, std::string_view what) {
    return write_result_text(privileged_memory(caller), "Error: " + std::string(what));
}

int32_t failure_value(const PrivilegedRow& row) {
    // assets.delete is the one value row whose failure is -1; the others answer 0 for nothing.
    return row.module == "assets" && row.name == "delete" ? -1 : 0;
}

}  // namespace quorvane::privileged

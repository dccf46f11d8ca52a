/*
 * Answers simple calls from wasm guests: log lines, a time seed, random bytes, the frame delta, a
 * reuse request and fixed stub results. What the functions need is passed in as the host state or
 * the guest's memory. Of them, random_bytes alone writes to guest memory, after checking length
 * and range.
 */
#include "host/basic_functions.h"

#include <unistd.h>

#include <chrono>
#include <cstring>

#include "core/log.h"
#include "host/guest_paths.h"
#include "host/host_state.h"
#include "wasm/guest_memory.h"

namespace quorvane::host {

namespace {

constexpr std::string_view log_target = "runtime::wasm_imports";
// getentropy hands out at most this many bytes per call.
constexpr size_t entropy_chunk_bytes = 256;

bool fill_secure_random(uint8_t* out, size_t len) {
    while (len > 0) {
        size_t n = len < entropy_chunk_bytes ? len : entropy_chunk_bytes;
        // 600 bytes are filled as 256, 256 and 88; a failure part way leaves earlier chunks
        // written, for the caller to clear.
        if (getentropy(out, n) != 0) return false;
        out += n;
        len -= n;
    }
    return true;
}

}  // namespace

void log_i32(int32_t val) { log::info(log_target, "[wasm] {}", val); }

void guest_abort(std::string_view message, std::string_view source, int32_t line, int32_t col) {
    // The texts come from the guest: escaped and capped so a mod cannot forge log lines.
    log::error(log_target, "wasm abort: {} ({}:{}:{})", loggable_guest_text(message), loggable_guest_text(source),
               line, col);
}

double seed(const HostState& state) {
    // While pinned, the seed depends on virtual time alone: 1,500,000 microseconds give 1.5.
    if (state.clock_pinned) return static_cast<double>(state.virtual_time_us) / 1'000'000.0;
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (ns < 0) return 0.0;
    return static_cast<double>(ns) / 1e9;
}

int32_t random_bytes(std::optional<std::span<uint8_t>> memory, int32_t out_ptr, int32_t len) {
    // The cast makes a negative length huge, so -1 becomes 4,294,967,295 and is refused here too.
    if (static_cast<uint32_t>(len) > max_random_bytes) return -1;
    if (!memory) return -1;
    auto range = wasm::GuestView(*memory).writable_range(out_ptr, len);
    if (!range) return -1;
    // A zero length succeeds only once the memory and range checks have passed.
    if (len == 0) return 0;
    uint8_t* out = range->data();
    if (!fill_secure_random(out, static_cast<size_t>(len))) {
        // Clears the whole range, so a failed call leaves no partly random bytes.
        std::memset(out, 0, static_cast<size_t>(len));
        log::warn(log_target, "random_bytes: secure entropy unavailable");
        return -1;
    }
    return 0;
}

int64_t frame_begin(const HostState& state) { return static_cast<int64_t>(state.frame_delta_us); }

void frame_reuse(HostState& state) { state.frame_reuse_requested = true; }

int32_t stub_minus_one() { return -1; }
int32_t stub_zero() { return 0; }
void host_noop() {}

}  // namespace quorvane::host

#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// Bodies of the env functions that need nothing but the host state and the caller's memory:
// logging, the time seed, secure random bytes, the frame protocol pair, and the desktop stubs
// of functions that only mean something on the web and on phones.
namespace quorvane::host {

struct HostState;

// Largest random_bytes request.
constexpr uint32_t max_random_bytes = 65'536;

void log_i32(int32_t val);
// `message` and `source` as read from the guest's string pointers (placeholders when unreadable).
void guest_abort(std::string_view message, std::string_view source, int32_t line, int32_t col);
// Seconds since 1970; the virtual time while the clock is pinned.
double seed(const HostState&);
// 0, or -1 for a request past 65,536 bytes, no memory, a negative value or a range past the end.
int32_t random_bytes(std::optional<std::span<uint8_t>> memory, int32_t out_ptr, int32_t len);
int64_t frame_begin(const HostState&);
void frame_reuse(HostState&);

// The desktop stubs: fixed answers, arguments unread.
int32_t stub_minus_one();
int32_t stub_zero();
void host_noop();

}  // namespace quorvane::host

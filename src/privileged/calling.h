#pragma once
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/log.h"
#include "host/guest_memory_map.h"
#include "host/host_state.h"
#include "wasm/linker.h"

// How every privileged function reaches the host state and the caller's memory, reads its text
// arguments and hands back text results, and why none of them ever traps the shell.
namespace quorvane::privileged {

// What a row returns: nothing, an i32 value, a text result word (i64), or an i64 value.
enum class ResultKind { None, Value, Text, Value64 };

// One row of the import table.
struct PrivilegedRow {
    std::string_view module;
    std::string_view name;
    uint32_t params = 0;  // all i32
    ResultKind result = ResultKind::None;
};

// Where text results go, and how much of a text fits there.
constexpr uint32_t result_scratch_addr = host::guest_memory::scratch_address;
constexpr uint32_t result_scratch_cap = host::guest_memory::scratch_bytes;

inline constexpr std::string_view log_target = "runtime::wasm_privileged";

// The caller's own exported "memory" when it is a plain linear memory; privileged functions
// never fall back to the shared one.
std::optional<wasm::Memory> privileged_memory(const wasm::Caller&);
// A text argument: empty when the pointer or the length is negative or the range leaves the
// memory; U+FFFD for bad UTF-8. The sign comes first: read unsigned, a negative pointer would
// reach data past 2 GiB.
std::string read_guest_string(const std::optional<wasm::Memory>&, int32_t ptr, int32_t len);
// Writes at most 0x3F00 bytes of `text` at 0x4100: (0x4100 << 32) | length, or 0 when the memory
// is missing or too small.
int64_t write_result_text(const std::optional<wasm::Memory>&, std::string_view text);
// How many bytes a text result may carry in this memory: 0x3F00, less when the memory ends
// sooner; none when not even an empty text fits.
std::optional<uint32_t> result_room(const std::optional<wasm::Memory>&);

// One call of a row's body: the store's host state and the caller.
struct PrivilegedCall {
    wasm::Caller& caller;
    host::HostState& host;

    std::optional<wasm::Memory> memory() const { return privileged_memory(caller); }
    int64_t text(std::string_view result) const { return write_result_text(memory(), result); }
};

// What a row answers when its body could not run: 0 for a text (or "Error: {what}" when the
// memory takes it), the row's failure value, or nothing.
int64_t failed_text(const wasm::Caller&, std::string_view what);
int32_t failure_value(const PrivilegedRow&);

// A body as a host function of exactly the row's signature that never traps: whatever it throws
// is logged as "{module}.{name}: {what}" and answered with the row's failure.
template <typename R, typename... A>
auto guarded(const PrivilegedRow& row, R (*body)(PrivilegedCall&, A...)) {
    return [row, body](wasm::Caller& caller, A... args) -> R {
        std::string what;
        try {
            auto* host = caller.data<host::HostState>();
            if (host == nullptr) {
                what = "no host state";
            } else {
                PrivilegedCall call{caller, *host};
                return body(call, args...);
            }
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown failure";
        }
        log::error(log_target, "{}.{}: {}", row.module, row.name, what);
        if constexpr (std::is_void_v<R>) {
            return;
        } else if constexpr (std::is_same_v<R, int64_t>) {
            return row.result == ResultKind::Text ? failed_text(caller, what) : int64_t{0};
        } else {
            return failure_value(row);
        }
    };
}

}  // namespace quorvane::privileged

#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "services/service_runtime.h"
#include "wasm/guest_memory.h"
#include "wasm/linker.h"

// The boundary between a service module and the host: the 28 `env` functions, and how their
// bodies reach the request's state and the guest's memory. Every body takes the request's
// ServiceState first; none traps, whatever the arguments: failures are -1 (or an ignored call).
namespace quorvane::services {

// One `env` function of a service, in the order the linker defines them.
struct ServiceImport {
    std::string_view name;
    wasm::FuncType type;
};
// The 28 rows, in definition order.
std::span<const ServiceImport> service_imports();

// Defines the 28 functions under "env" on `linker`, in table order; the first failure ends it.
Result<void> define_service_functions(wasm::Linker& linker);
// One host function under "env"; a name defined twice is the linker's error.
Result<void> define_env_func(wasm::Linker& linker, std::string_view name, wasm::FuncType type,
                             wasm::HostCallback callback);
Result<void> register_http_fetch(wasm::Linker& linker);

// ---- guest memory, as every service body reads and writes it ----
// Pointers are signed: a negative one is never in memory. While the state holds no memory
// (during instantiation) every range is out of bounds. The base is read afresh on each call.

// The request's guest memory as it is now; a view without bytes when there is none.
wasm::GuestView service_memory(const ServiceState& state);
// The bytes of (ptr, len) when they lie in memory; len 0 gives an empty span at any ptr >= 0.
std::optional<std::span<const uint8_t>> service_range(const ServiceState& state, int32_t ptr, int32_t len);
std::optional<std::span<uint8_t>> service_writable_range(const ServiceState& state, int32_t ptr, int32_t len);
// (ptr, len) as strict UTF-8; a len of 0 or less gives "" without touching memory.
std::optional<std::string> read_service_guest_str(const ServiceState& state, int32_t ptr, int32_t len);
// Copies min(out_cap, bytes) to out_ptr and returns the count: 0 for out_cap <= 0, -1 when
// the destination is not in memory (nothing written).
int32_t copy_to_guest(const ServiceState& state, int32_t out_ptr, int32_t out_cap, std::span<const uint8_t> bytes);
int32_t copy_to_guest(const ServiceState& state, int32_t out_ptr, int32_t out_cap, std::string_view text);
// Writes all of `bytes` at ptr; false, with nothing written, when they do not fit.
bool write_to_guest(const ServiceState& state, int32_t ptr, std::span<const uint8_t> bytes);

// ---- request and response ----
void res_set_status(ServiceState& state, int32_t code);
void res_set_header(ServiceState& state, int32_t name_ptr, int32_t name_len, int32_t val_ptr, int32_t val_len);
// Appends to the reply body. A write that would take it past `response_body_limit` is refused
// whole (the body keeps what it had), with one warning per request in the service's log.
void res_body_write(ServiceState& state, int32_t ptr, int32_t len);
int32_t req_method_len(ServiceState& state);
int32_t req_method(ServiceState& state, int32_t out_ptr, int32_t out_cap);
int32_t req_path_len(ServiceState& state);
int32_t req_path(ServiceState& state, int32_t out_ptr, int32_t out_cap);
int32_t req_body_len(ServiceState& state);
int32_t req_body_read(ServiceState& state, int32_t offset, int32_t out_ptr, int32_t len);
int32_t req_header(ServiceState& state, int32_t name_ptr, int32_t name_len, int32_t out_ptr, int32_t out_cap);
int32_t req_header_len(ServiceState& state, int32_t name_ptr, int32_t name_len);

}  // namespace quorvane::services

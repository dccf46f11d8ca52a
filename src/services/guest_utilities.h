#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "services/service_runtime.h"

// The logging and utility rows of a service's env functions. Guest log lines go to the process
// log under "quorsvc::guest" (escaped and capped) and, whatever the filter, to the service's log.
namespace quorvane::services {

constexpr int32_t max_random_bytes = 65536;

int32_t is_fixture(ServiceState& state);
// Fills len bytes from getrandom(2); len, or -1.
int32_t service_random_bytes(ServiceState& state, int32_t out_ptr, int32_t len);
void service_abort(ServiceState& state, int32_t msg, int32_t file, int32_t line, int32_t col);
void log_str(ServiceState& state, int32_t level, int32_t ptr, int32_t len);
void service_log_i32(ServiceState& state, int32_t value);
int64_t time_now_ms(ServiceState& state);

// An AssemblyScript string (UTF-16LE after a u32 byte length at ptr - 4); none when it cannot
// be read. Unpaired surrogates become U+FFFD.
std::optional<std::string> read_service_as_string(const ServiceState& state, int32_t ptr);

}  // namespace quorvane::services

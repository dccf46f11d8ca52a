#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/result.h"

// What a service is started with and what its owner can read back about it. Plain values,
// shared by the services host, serve mode and the configuration file.
namespace quorvane::services {

// What the supervisor does when worker threads end before the service is stopped.
struct RestartPolicy {
    enum class Kind { Never, Restart };
    Kind kind = Kind::Restart;
    // Restart only: replace dead workers while fewer than `max_retries` deaths fall inside a
    // window of 2 × `backoff_cap_secs`, waiting 1, 2, 4 … seconds, at most `backoff_cap_secs`.
    uint32_t max_retries = 5;
    uint64_t backoff_cap_secs = 30;

    static RestartPolicy never() { return {Kind::Never, 0, 0}; }
    static RestartPolicy restart(uint32_t max_retries, uint64_t backoff_cap_secs) {
        return {Kind::Restart, max_retries, backoff_cap_secs};
    }
    bool operator==(const RestartPolicy&) const = default;
};

// Per-service settings. A configuration table overrides all but `restart`.
struct ServiceOptions {
    uint16_t port = 8787;                               // on 127.0.0.1; 0 asks the system for one
    uint32_t workers = 4;                               // 0 counts as 1
    uint64_t request_timeout_secs = 30;                 // a connection's whole life, and stop's drain; 0 counts as 1
    uint64_t request_fuel = 250'000'000;                // given to every request
    uint64_t max_request_body_bytes = 4 * 1024 * 1024;  // larger bodies get 413 from the transport
    uint64_t max_outbound_body_bytes = 4 * 1024 * 1024; // largest body a guest may send with http_fetch
    uint64_t max_response_body_bytes = 64 * 1024 * 1024; // largest reply body a guest may write
    std::unordered_map<std::string, std::string> env;   // all a guest's env_get can read
    RestartPolicy restart = RestartPolicy::restart(5, 30);

    bool operator==(const ServiceOptions&) const = default;
};

// The worker count the options stand for: at least 1.
uint32_t worker_count(const ServiceOptions&);
// A connection's whole life and stop's drain time: at least 1 second.
std::chrono::seconds request_timeout(const ServiceOptions&);
// The job queue's capacity, which is also the transport's connection limit:
// min(max(2 × workers, 8), 1024).
size_t job_queue_capacity(uint32_t workers);

// A service name becomes a folder name under the services directory, so it is held to
// [A-Za-z0-9_.-]{1,64} and may not be "." or "..": "invalid service name '{}'".
constexpr size_t max_service_name_bytes = 64;
Result<void> check_service_name(std::string_view name);

struct ServiceStopped {
    bool operator==(const ServiceStopped&) const = default;
};
struct ServiceRunning {
    uint16_t port = 0;                            // the bound port
    std::chrono::steady_clock::time_point since;  // when start finished binding
    bool operator==(const ServiceRunning&) const = default;
};
struct ServiceCrashed {
    std::string message;  // why: the restart budget, the last Never death, or stop's deadline
    bool operator==(const ServiceCrashed&) const = default;
};
// A new service is Stopped.
using ServiceStatus = std::variant<ServiceStopped, ServiceRunning, ServiceCrashed>;

}  // namespace quorvane::services

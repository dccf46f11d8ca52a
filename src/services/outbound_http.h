#pragma once
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/result.h"
#include "services/service_runtime.h"

namespace quorvane::host {
class HttpClient;
}

// A service's blocking outbound HTTP request, over the process's shared client.
namespace quorvane::services {

// The longest one exchange may take; less when the request's deadline is nearer.
constexpr std::chrono::seconds outbound_timeout{10};

// The client all services share, built on first use; a failure ("client: …") is kept and
// answers every later call.
Result<std::shared_ptr<host::HttpClient>> service_http_client();

// 1 when a response arrived and was written (status as i32 at out_status_ptr; at out_body_ptr
// the body's full length as i32, then as much of it as out_body_cap - 4 holds), else -1.
int32_t http_fetch(ServiceState& state, int32_t method_ptr, int32_t method_len, int32_t url_ptr, int32_t url_len,
                   int32_t body_ptr, int32_t body_len, int32_t headers_ptr, int32_t headers_len,
                   int32_t out_status_ptr, int32_t out_body_ptr, int32_t out_body_cap);

}  // namespace quorvane::services

#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "services/job_queue.h"

// What the transport decides about one request before a worker sees it, and the replies it makes
// itself. The transport thread calls these; none of them touches a socket.
namespace quorvane::services {

// A request head (request line and header lines) must fit in this many bytes: 431 otherwise.
constexpr size_t max_request_head_bytes = 32'768;
// More header lines than this also get 431; the byte bound alone would allow thousands.
constexpr size_t max_request_header_lines = 100;

// An info line for the service's log (and the process log).
using ServiceLine = std::function<void(std::string)>;

// 413 with {"error":"payload_too_large","limit_bytes":<limit>} as application/json.
HttpReply payload_too_large_response(uint64_t limit);
// A reply with no headers and `text` as its body: the transport's 400, 500 and 503.
HttpReply text_response(uint16_t status, std::string_view text);

// A Content-Length value as a number: visible ASCII and tabs only, an unsigned 64-bit decimal.
std::optional<uint64_t> parse_declared_length(std::string_view value);
// The 413 for a declared length over `limit`, logged; nothing when it passes or is absent.
std::optional<HttpReply> check_declared_length(std::optional<uint64_t> declared, uint64_t limit,
                                               const ServiceLine& log);

// Guards against DNS rebinding: a page served from another name must not reach a local
// service through the browser. Only 127.0.0.1, localhost and [::1], with any port, pass.
bool is_local_host(std::string_view host);
// The 421 for a Host that is not local, logged as "rejecting Host {}: 421"; nothing when it passes.
std::optional<HttpReply> check_host(std::string_view host, const ServiceLine& log);

// Collects a streamed body up to `limit` bytes, holding only what arrived.
class BodyCollector {
public:
    explicit BodyCollector(uint64_t limit) : m_limit(limit) {}
    // Appends one frame, or gives the 413 (logged) when the frame would pass the limit.
    std::optional<HttpReply> add(std::string_view frame, const ServiceLine& log);
    std::string take() && { return std::move(m_body); }

private:
    uint64_t m_limit;
    std::string m_body;
};

// The job's path: the target from its path on, query included. Origin form is kept whole; an
// absolute form loses scheme and authority; an authority form (CONNECT) or an empty path gives "/".
std::string job_path(std::string_view target);

// The job's headers from the received ones in arrival order: names in lower case, grouped by
// name in the order each name first appears, values of a name in arrival order, and any pair
// with a byte at or above 0x80 left out.
HeaderPairs job_headers(const HeaderPairs& received);

}  // namespace quorvane::services

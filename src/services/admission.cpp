/*
 * Screens a request by its Host, declared length and body size, and turns an accepted target and
 * header list into the form a job carries. Each check gives nothing when the request may go on, or
 * the finished reply to send instead, so a caller stops at the first reply. A declared length is
 * parsed first and then compared with the limit; BodyCollector counts the bytes that really arrive
 * and answers with the same 413. Only BodyCollector keeps state between calls.
 */
#include "services/admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "core/ascii.h"
#include "core/log_escape.h"

namespace quorvane::services {
namespace {

// How much of a refused Host the log line quotes.
constexpr size_t max_logged_host_bytes = 200;

bool ascii_only(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

HttpReply payload_too_large_response(uint64_t limit) {
    HttpReply reply;
    reply.status = 413;
    reply.headers.emplace_back("content-type", "application/json");
    reply.body = fmt::format("{{\"error\":\"payload_too_large\",\"limit_bytes\":{}}}", limit);
    return reply;
}

HttpReply text_response(uint16_t status, std::string_view text) {
    HttpReply reply;
    reply.status = status;
    reply.body = std::string(text);
    return reply;
}

// The whole value must be digits: from_chars takes no leading space or sign, "12 " fails because
// parsing stops before the end, and a number above 64 bits comes back as an error rather than
// wrapped.
std::optional<uint64_t> parse_declared_length(std::string_view value) {
    bool visible = std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
    if (!visible || value.empty()) return std::nullopt;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n, 10);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return n;
}

std::optional<HttpReply> check_declared_length(std::optional<uint64_t> declared, uint64_t limit,
                                               const ServiceLine& log) {
    // A length equal to the limit passes, as it does in BodyCollector::add.
    if (!declared || *declared <= limit) return std::nullopt;
    log(fmt::format("rejecting Content-Length above {}: 413", limit));
    return payload_too_large_response(limit);
}

bool is_local_host(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    // An IPv6 literal has colons of its own, so the name ends at the bracket: "[::1]:8080" splits
    // into "[::1]" and "8080", while "[::1]x" is refused.
    if (!host.empty() && host.front() == '[') {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(0, close + 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
        // Splitting at the first colon leaves any further one in the port, where the digit test
        // refuses it, as in "localhost:80:90".
        name = host.substr(0, colon);
        port = host.substr(colon + 1);
    }
    // An empty port counts as all digits, so "localhost" and "localhost:" both pass.
    if (!all_digits(port)) return false;
    std::string lowered = core::ascii_lower(name);
    return lowered == "127.0.0.1" || lowered == "localhost" || lowered == "[::1]";
}

std::optional<HttpReply> check_host(std::string_view host, const ServiceLine& log) {
    if (host.empty() || is_local_host(host)) return std::nullopt;
    log(fmt::format("rejecting Host {}: 421", core::loggable_text(host, max_logged_host_bytes)));
    return text_response(421, "misdirected request");
}

std::optional<HttpReply> BodyCollector::add(std::string_view frame, const ServiceLine& log) {
    // Comparing with the room left avoids a sum that could overflow. With a limit of 10 and 8
    // bytes held, a 2-byte frame fits exactly and a 3-byte one is refused.
    uint64_t room = m_body.size() >= m_limit ? 0 : m_limit - m_body.size();
    if (frame.size() > room) {
        log(fmt::format("request body exceeds {}: 413", m_limit));
        // The body starts from empty again after a refusal, so no further frames of that request
        // may be added.
        m_body.clear();
        m_body.shrink_to_fit();
        return payload_too_large_response(m_limit);
    }
    m_body.append(frame);
    return std::nullopt;
}

std::string job_path(std::string_view target) {
    if (target.empty()) return "/";
    if (target.front() == '/' || target == "*") return std::string(target);
    size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return "/";  // authority form: host:port
    std::string_view rest = target.substr(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?#");
    if (path_start == std::string_view::npos) return "/";
    rest = rest.substr(path_start);
    if (size_t fragment = rest.find('#'); fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    if (rest.empty() || rest.front() != '/') return "/" + std::string(rest);
    return std::string(rest);
}

HeaderPairs job_headers(const HeaderPairs& received) {
    // The map has no order of its own, so this list keeps first appearances: A:1, B:2, a:3 becomes
    // a:1, a:3, b:2. The map's pointers refer into `received`, which must stay unchanged until the
    // copy below.
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<const std::string*>> values;
    for (const auto& [name, value] : received) {
        if (!ascii_only(name) || !ascii_only(value)) continue;
        std::string key = core::ascii_lower(name);
        auto [it, inserted] = values.try_emplace(key);
        if (inserted) order.push_back(key);
        it->second.push_back(&value);
    }
    HeaderPairs out;
    out.reserve(received.size());
    for (const auto& name : order)
        for (const std::string* value : values[name]) out.emplace_back(name, *value);
    return out;
}

}  // namespace quorvane::services

/*
 * Carries out one HTTP request for a guest and writes the answer into the guest's memory.
 * http_fetch copies the method, URL, body and header text out of that memory, and writes to it
 * again only once the response is back. In between, exchange checks the method and the time left,
 * then sends through the one client the process shares. A failed exchange becomes a line in the
 * service's log and -1 for the guest; an unreadable method or URL gives -1 with no line written
 * here.
 */
#include "services/outbound_http.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/ascii.h"
#include "core/utf8.h"
#include "host/http_client.h"
#include "services/guest_interface.h"
#include "services/service_log.h"

namespace quorvane::services {

namespace {

using json = nlohmann::json;

// The width of the length word in front of the body. out_body_cap counts it too, so a cap of 100
// leaves 96 bytes for the body.
constexpr size_t body_length_bytes = 4;

// Either client or error is filled, once, inside call_once; neither changes afterwards, so later
// callers read them without a lock.
struct SharedClient {
    std::once_flag once;
    std::shared_ptr<host::HttpClient> client;
    std::string error;  // "client: …" when the client could not be built
};

SharedClient& shared_client() {
    static SharedClient shared;
    return shared;
}

// Blank text, text that does not parse and a document that is not an object all give no headers.
// Within an object, a member whose value is not a string is dropped and the rest are kept:
// {"b":"2","n":3,"a":"1"} gives a, then b.
host::HttpHeaders parse_headers(const std::string& text) {
    host::HttpHeaders headers;
    if (core::trim_unicode(text).empty()) return headers;
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return headers;
    // Members in ascending byte order of their names, whatever order the guest wrote.
    std::map<std::string, std::string> sorted;
    for (const auto& [name, value] : doc.items())
        if (value.is_string()) sorted.emplace(name, value.get<std::string>());
    for (auto& [name, value] : sorted) headers.emplace_back(name, std::move(value));
    return headers;
}

// The exchange itself; its error text is the line's. Nothing touches guest memory here.
Result<host::HttpResponse> exchange(const ServiceState& state, const std::string& method_text, const std::string& url,
                                    std::vector<uint8_t> body, host::HttpHeaders headers) {
    uint64_t limit = state.outbound_body_limit;
    auto client = TRY(service_http_client());
    std::string upper = core::ascii_upper(method_text);
    auto method = host::http_method_named(upper);
    if (!method) return Error::msg("unsupported method '{}'", upper);
    // Whole milliseconds, cut toward zero, so 0.9 ms left counts as 0 and is refused. Further
    // down, 3 s left gives a timeout of 3 s, while 25 s left gives the 10 s of outbound_timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(state.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::msg("send: the request's deadline has passed");
    host::HttpRequest request;
    request.method = *method;
    request.url = url;
    request.headers = std::move(headers);
    request.body = std::move(body);
    host::HttpLimits limits;
    limits.max_body_bytes = limit;
    limits.timeout = std::min<std::chrono::milliseconds>(outbound_timeout, left);
    auto response = client->send(request, limits);
    if (!response.ok()) {
        // The client says where the size check fired; the guest's line names only the limit.
        std::string over = fmt::format("response body exceeds {} bytes", limit);
        // An exact match on the client's wording: if that text changes, the error passes through
        // with its prefix.
        if (response.error().message() == "body: " + over) return Error(over);
        return std::move(response).error();
    }
    return std::move(response).value();
}

}  // namespace

Result<std::shared_ptr<host::HttpClient>> service_http_client() {
    SharedClient& shared = shared_client();
    // Callers that arrive during the first build wait here, so the check below reads a settled
    // result.
    std::call_once(shared.once, [&] {
        auto built = host::HttpClient::create();
        if (built.ok())
            shared.client = std::move(built).value();
        else
            shared.error = fmt::format("client: {}", built.error().message());
    });
    if (!shared.client) return Error(shared.error);
    return shared.client;
}

int32_t http_fetch(ServiceState& state, int32_t method_ptr, int32_t method_len, int32_t url_ptr, int32_t url_len,
                   int32_t body_ptr, int32_t body_len, int32_t headers_ptr, int32_t headers_len,
                   int32_t out_status_ptr, int32_t out_body_ptr, int32_t out_body_cap) {
    auto method = read_service_guest_str(state, method_ptr, method_len);
    if (!method) return -1;
    auto url = read_service_guest_str(state, url_ptr, url_len);
    if (!url) return -1;
    // A body or header text the guest cannot point at is sent as none rather than refused.
    std::vector<uint8_t> body;
    if (body_len > 0)
        if (auto bytes = service_range(state, body_ptr, body_len)) body.assign(bytes->begin(), bytes->end());
    host::HttpHeaders headers = parse_headers(read_service_guest_str(state, headers_ptr, headers_len).value_or(""));

    auto response = exchange(state, *method, *url, std::move(body), std::move(headers));
    if (!response.ok()) {
        ServiceLog::push_owned(state, fmt::format("[http_fetch] {}", response.error().message()));
        return -1;
    }
    // The request has been sent by now, so a -1 from here on means the answer was not fully
    // delivered.
    if (!state.memory) return -1;
    int32_t status = response->status;
    if (!write_to_guest(state, out_status_ptr, {reinterpret_cast<const uint8_t*>(&status), sizeof status})) return -1;
    // This also turns away negative caps and keeps the subtraction below from wrapping. The status
    // is already in guest memory at this point.
    if (out_body_cap < int32_t(body_length_bytes)) return -1;
    const auto& bytes = response->body;
    // The full length, not the copied part, lets the guest notice a cut: a body of 5000 bytes with
    // a cap of 1028 writes 5000 and copies 1024.
    int32_t length = int32_t(std::min<size_t>(bytes.size(), size_t(INT32_MAX)));
    if (!write_to_guest(state, out_body_ptr, {reinterpret_cast<const uint8_t*>(&length), sizeof length})) return -1;
    // The length word fitted, so memory (at most 256 MiB) lies past out_body_ptr + 4.
    size_t n = std::min<size_t>(size_t(out_body_cap) - body_length_bytes, bytes.size());
    if (!write_to_guest(state, out_body_ptr + int32_t(body_length_bytes), {bytes.data(), n})) return -1;
    return 1;
}

}  // namespace quorvane::services

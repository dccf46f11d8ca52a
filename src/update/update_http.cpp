#include "update/update_http.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/utf8.h"
#include "host/host_state.h"

namespace quorvane::update {
namespace {

std::optional<std::string> cert_file_env() {
    const char* value = std::getenv("SSL_CERT_FILE");
    if (value == nullptr || !core::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The GET both transfers send: https only, our user agent. The manifest and the packages are
// trusted for what HTTPS says of their server; a plain http address would let anyone on the way
// answer instead. Redirects stay on https too.
Result<host::HttpRequest> update_request(const std::string& url) {
    if (url.rfind("https://", 0) != 0) return Error::msg("send: only https URLs are allowed for updates");
    host::HttpRequest request;
    request.url = url;
    request.headers.emplace_back("User-Agent", std::string(update_user_agent));
    return request;
}

}  // namespace

UpdateHttpClient::UpdateHttpClient(std::shared_ptr<host::HttpClient> client, std::chrono::seconds timeout)
    : m_client(std::move(client)), m_timeout(timeout) {}

Result<host::HttpResponse> UpdateHttpClient::get(const std::string& url, uint64_t max_body_bytes,
                                                 const std::atomic<bool>* stop) const {
    const host::HttpRequest request = TRY(update_request(url));
    host::HttpLimits limits;
    limits.max_body_bytes = max_body_bytes;
    limits.timeout = m_timeout;
    limits.connect_timeout = update_connect_timeout;
    return m_client->send(request, limits, stop);
}

Result<host::StreamEnd> UpdateHttpClient::stream(const std::string& url, host::StreamSink& sink,
                                                 const std::atomic<bool>* stop) const {
    const host::HttpRequest request = TRY(update_request(url));
    return m_client->stream(request, package_stream_limits(m_timeout), sink, stop);
}

host::StreamLimits package_stream_limits(std::chrono::seconds timeout) {
    host::StreamLimits limits;
    limits.total_timeout = timeout;
    // No wait of its own for the head or the next byte: a package server that stalls a while and
    // goes on is still within the whole request's time.
    limits.head_timeout = timeout;
    limits.idle_timeout = timeout;
    limits.connect_timeout = update_connect_timeout;
    limits.follow_https_redirects = true;
    // The sink holds the package to its own cap; this one only keeps libcurl from refusing it.
    limits.max_body_bytes = UINT64_MAX / 2;
    return limits;
}

Result<UpdateHttpClient> update_http_client(uint64_t seconds) {
    host::HttpClientSetup setup = host::http_client_setup(cert_file_env());
    if (setup.error) return Error::msg("HTTP client initialization failed: {}", *setup.error);
    auto client = TRY(host::HttpClient::create(setup));
    return UpdateHttpClient(std::move(client), std::chrono::seconds(seconds));
}

}  // namespace quorvane::update

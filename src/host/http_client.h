#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

// The one outbound HTTP client of a run: blocking requests over libcurl, http and https only,
// every size held to a cap. Guest fetches and services share it; each caller passes its own
// body cap and time-out.
namespace quorvane::host {

enum class HttpMethod { Get, Post, Put, Delete, Head, Patch };

// The method `upper` names exactly ("GET", "POST", "PUT", "DELETE", "HEAD", "PATCH"); none else.
std::optional<HttpMethod> http_method_named(std::string_view upper);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    HttpHeaders headers;        // sent in this order; an empty value is sent empty
    std::vector<uint8_t> body;  // attached only when not empty
};

struct HttpResponse {
    uint16_t status = 0;
    std::vector<uint8_t> body;
    std::string content_type;  // the final answer's Content-Type as sent; empty when none
};

// Connecting may take this long unless a request says otherwise, inside its own time-out.
constexpr std::chrono::milliseconds default_connect_timeout{10'000};

struct HttpLimits {
    uint64_t max_body_bytes = 0;          // the response body; more fails the request
    std::chrono::milliseconds timeout{};  // the whole request, redirects included
    std::chrono::milliseconds connect_timeout = default_connect_timeout;  // each connection, within `timeout`
};

// All response header lines of one request together, redirects included.
constexpr uint64_t max_response_header_bytes = 64 * 1024;
// Redirects followed before the request fails.
constexpr long max_redirects = 10;

// A header name is an HTTP token; a value holds no control byte but tab. Anything else would
// reach the wire as given and could add headers of its own.
bool is_valid_header(std::string_view name, std::string_view value);

// A header that carries a credential, by its name in any ASCII case: Authorization,
// Proxy-Authorization, Cookie, and every name ending in "api-key" (x-api-key, x-goog-api-key,
// xi-api-key, api-key, …). A request that sends one of these never follows a redirect, whatever
// its limits ask: the 3xx comes back as the answer, and the key stays with the host it was meant
// for.
bool is_credential_header(std::string_view name);
bool carries_credential(const HttpHeaders& headers);

// What a streamed response may take. There is no limit on the whole transfer: a model's reply
// may stream for many minutes as long as bytes keep coming.
struct StreamLimits {
    // From the start of the request to the end of the response head, connecting included.
    std::chrono::milliseconds head_timeout{30'000};
    // The longest wait for the next body byte once the head is in.
    std::chrono::milliseconds idle_timeout{30'000};
    uint64_t max_body_bytes = 64ull * 1024 * 1024;
    // The whole request, body included, when set (a package download); a model reply has none.
    std::optional<std::chrono::milliseconds> total_timeout;
    std::chrono::milliseconds connect_timeout = default_connect_timeout;
    // Follows up to max_redirects redirects, each to an https address only, unless the request
    // carries a credential (carries_credential); otherwise a 3xx reaches the sink like any status.
    bool follow_https_redirects = false;
};

// Receives a streamed response, on the thread that called `stream`.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    // The final status, once its head is complete and before the first body byte. False ends
    // the transfer.
    virtual bool on_status(uint16_t status) = 0;
    // Each piece of the body as it arrives (a chunked body arrives decoded). False ends the
    // transfer.
    virtual bool on_body(std::string_view bytes) = 0;
    // The length the final head announced, right after on_status; not called when it announced
    // none. False ends the transfer.
    virtual bool on_length(uint64_t) { return true; }
};

enum class StreamEnd {
    Complete,    // the whole body arrived
    ByReceiver,  // the sink asked to end
    Stopped,     // `stop` turned true
};

// The settings of the run's outbound HTTP clients (guest fetches, the agent), or the reason they
// could not be built: every request then fails with that text.
struct HttpClientSetup {
    std::chrono::seconds timeout{30};
    std::vector<std::string> extra_root_certs_pem;  // from SSL_CERT_FILE, on top of the defaults
    std::optional<std::string> error;
};

class HttpClient {
public:
    // The client trusts the system's roots plus `extra_root_certs_pem` (one PEM certificate
    // each). Neither libcurl nor the roots are touched here: the first `send` loads the one and
    // reads the others, so a run that never sends a request pays for neither; a root that does
    // not parse then fails every request with "HTTP client initialization failed: {}".
    static Result<std::shared_ptr<HttpClient>> create(std::span<const std::string> extra_root_certs_pem);
    // The client the run's settings describe, or the reason they hold when they could not be
    // built.
    static Result<std::shared_ptr<HttpClient>> create(const HttpClientSetup& setup);
    // A client that trusts the system's roots alone.
    static Result<std::shared_ptr<HttpClient>> create() { return create(std::span<const std::string>()); }
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends one request and waits for the whole response; any thread, many at once. Up to
    // max_redirects redirects (301, 302, 303, 307, 308 with a Location) are followed, never from
    // https to http, and none when the request carries a credential (carries_credential): its
    // 3xx is then the response. The request's headers go only to the origin they were given for:
    // a redirect to another scheme, host or port is followed without any of them. 303, and 301
    // or 302 after a POST, ask the new address with GET and no body. Loopback
    // (127.0.0.1, localhost, ::1) is never reached through a proxy the environment names. The error
    // reads "send: …" when no response came (refused URL or header, connection, TLS, time-out;
    // a URL or header refused before anything is sent is of the kind InvalidInput),
    // "body: …" when its body could not be read or passed the cap. When libcurl cannot be loaded,
    // every request fails alike: "send: cannot load libcurl.so.4: …". A `stop` that turns true
    // aborts the transfer within about a second.
    Result<HttpResponse> send(const HttpRequest& request, const HttpLimits& limits,
                              const std::atomic<bool>* stop = nullptr) const;

    // Sends one request and hands the response to `sink` as it arrives; any thread. Redirects
    // are not followed unless `limits` asks and the request carries no credential (a 3xx reaches
    // the sink like any status), so headers meant for one host never travel to another. Errors read "send: …" before the head, "body: …" after it; a
    // dropped connection, a cut body and both waits of `limits` say so in words a retry can
    // recognise ("connection reset by peer", "unexpected end of stream", "timed out …"). A
    // `stop` that turns true ends the transfer within about a tenth of a second, head wait
    // included.
    Result<StreamEnd> stream(const HttpRequest& request, const StreamLimits& limits, StreamSink& sink,
                             const std::atomic<bool>* stop = nullptr) const;

private:
    HttpClient();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvane::host

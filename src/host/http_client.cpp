#include "host/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "core/ascii.h"
#include "core/owned.h"
#include "host/header_check.h"
#include "platform/shared_library.h"

namespace quorvane::host {

namespace {

// libcurl (and the thirty-odd libraries it brings) is opened with the first request: most runs
// never send one, and linked it would cost every start-up its loading. The option setters are
// variadic, so each call passes its argument in the type libcurl reads for that option (long,
// pointer or curl_off_t) exactly as written.
struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_strerror) share_strerror;
    decltype(&::curl_share_cleanup) share_cleanup;
    decltype(&::curl_url) url;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_free) free;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_cleanup) multi_cleanup;
};

constexpr std::string_view curl_soname = "libcurl.so.4";

Result<CurlApi> load_curl_api() {
    CurlApi api{};
    auto curl = TRY(platform::SharedLibrary::open(curl_soname));
    TRY(curl.bind(api.global_init, "curl_global_init"));
    TRY(curl.bind(api.easy_strerror, "curl_easy_strerror"));
    TRY(curl.bind(api.easy_init, "curl_easy_init"));
    TRY(curl.bind(api.easy_setopt, "curl_easy_setopt"));
    TRY(curl.bind(api.easy_perform, "curl_easy_perform"));
    TRY(curl.bind(api.easy_getinfo, "curl_easy_getinfo"));
    TRY(curl.bind(api.easy_cleanup, "curl_easy_cleanup"));
    TRY(curl.bind(api.share_init, "curl_share_init"));
    TRY(curl.bind(api.share_setopt, "curl_share_setopt"));
    TRY(curl.bind(api.share_strerror, "curl_share_strerror"));
    TRY(curl.bind(api.share_cleanup, "curl_share_cleanup"));
    TRY(curl.bind(api.url, "curl_url"));
    TRY(curl.bind(api.url_set, "curl_url_set"));
    TRY(curl.bind(api.url_get, "curl_url_get"));
    TRY(curl.bind(api.url_strerror, "curl_url_strerror"));
    TRY(curl.bind(api.url_cleanup, "curl_url_cleanup"));
    TRY(curl.bind(api.free, "curl_free"));
    TRY(curl.bind(api.slist_append, "curl_slist_append"));
    TRY(curl.bind(api.slist_free_all, "curl_slist_free_all"));
    TRY(curl.bind(api.multi_init, "curl_multi_init"));
    TRY(curl.bind(api.multi_add_handle, "curl_multi_add_handle"));
    TRY(curl.bind(api.multi_remove_handle, "curl_multi_remove_handle"));
    TRY(curl.bind(api.multi_perform, "curl_multi_perform"));
    TRY(curl.bind(api.multi_poll, "curl_multi_poll"));
    TRY(curl.bind(api.multi_info_read, "curl_multi_info_read"));
    TRY(curl.bind(api.multi_cleanup, "curl_multi_cleanup"));
    // Global set-up happens once, before the first transfer of any thread; it is never undone
    // because requests may still run on detached workers at exit.
    const CURLcode global = api.global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return Error::msg("HTTP client initialization failed: {}", api.easy_strerror(global));
    return api;
}

// Loaded by whichever thread sends first.
const Result<CurlApi>& curl_api() { return platform::load_once<CurlApi, load_curl_api>(); }

// Only handles made through a loaded table are ever released.
const CurlApi& loaded() { return curl_api().value(); }

void release_easy(CURL* easy) { loaded().easy_cleanup(easy); }
void release_url(CURLU* url) { loaded().url_cleanup(url); }
void release_headers(curl_slist* list) { loaded().slist_free_all(list); }
void release_share(CURLSH* share) { loaded().share_cleanup(share); }
void release_multi(CURLM* multi) { loaded().multi_cleanup(multi); }
using Easy = core::Owned<CURL*, release_easy>;
using Url = core::Owned<CURLU*, release_url>;
using HeaderList = core::Owned<curl_slist*, release_headers>;
using Share = core::Owned<CURLSH*, release_share>;
using Multi = core::Owned<CURLM*, release_multi>;
using Certificate = core::Owned<X509*, X509_free>;

constexpr std::string_view scheme_refused = "send: only http and https URLs are allowed";

// The scheme a URL text starts with ("http" in "http://…"), as written; empty when none.
std::string_view written_scheme(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return {};
    for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return url.substr(0, colon);
}

bool is_web_scheme(std::string_view scheme) {
    std::string s = core::ascii_lower(scheme);
    return s == "http" || s == "https";
}

const char* method_text(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Delete: return "DELETE";
        case HttpMethod::Head: return "HEAD";
        case HttpMethod::Patch: return "PATCH";
    }
    return "GET";
}

// What the callbacks of one transfer write; lives on the sending thread's stack.
struct Transfer {
    const HttpLimits* limits = nullptr;
    const std::atomic<bool>* stop = nullptr;
    std::vector<uint8_t> body;
    uint64_t header_bytes = 0;
    bool body_over_cap = false;
    bool headers_over_cap = false;
    bool body_started = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->body_started = true;
    // Counted here as well as against Content-Length: a chunked body announces no length.
    if (t->body.size() + n > t->limits->max_body_bytes) {
        t->body_over_cap = true;
        return 0;
    }
    t->body.insert(t->body.end(), data, data + n);
    return n;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->header_bytes += n;
    if (t->header_bytes > max_response_header_bytes) {
        t->headers_over_cap = true;
        return 0;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->stop && t->stop->load() ? 1 : 0;
}

// libcurl's words for the code after `prefix`, over the detail of its error buffer (which host,
// which port, what TLS said) as the cause beneath, where the buffer adds any.
Error curl_error(const CurlApi& api, CURLcode code, const char* error_buffer, std::string_view prefix) {
    const std::string text = api.easy_strerror(code);
    std::string detail(error_buffer);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    if (detail.empty() || detail == text) return Error::msg("{}{}", prefix, text);
    return Error(std::move(detail)).context(fmt::format("{}{}", prefix, text));
}

// The client's failure to start as a failure to send: "send: " before its outermost message,
// its causes kept beneath.
Error send_failure(const Error& error) {
    const std::vector<std::string> chain = error.chain();  // outer to inner
    if (chain.size() == 1) return Error(error.kind(), "send: " + chain.front());
    Error sent(error.kind(), chain.back());
    for (size_t i = chain.size() - 2; i > 0; --i) sent = std::move(sent).context(chain[i]);
    return std::move(sent).context("send: " + chain.front());
}

}  // namespace

std::optional<HttpMethod> http_method_named(std::string_view upper) {
    constexpr std::array<HttpMethod, 6> all = {HttpMethod::Get,    HttpMethod::Post, HttpMethod::Put,
                                               HttpMethod::Delete, HttpMethod::Head, HttpMethod::Patch};
    for (HttpMethod m : all)
        if (upper == method_text(m)) return m;
    return std::nullopt;
}

bool is_valid_header(std::string_view name, std::string_view value) {
    return is_valid_header_name(name) && is_valid_header_value(value);
}

bool is_credential_header(std::string_view name) {
    constexpr std::string_view key_suffix = "api-key";
    if (name.size() >= key_suffix.size() &&
        core::equal_ignoring_ascii_case(name.substr(name.size() - key_suffix.size()), key_suffix))
        return true;
    for (std::string_view credential : {"authorization", "proxy-authorization", "cookie"})
        if (core::equal_ignoring_ascii_case(name, credential)) return true;
    return false;
}

bool carries_credential(const HttpHeaders& headers) {
    return std::any_of(headers.begin(), headers.end(), [](const auto& header) { return is_credential_header(header.first); });
}

struct HttpClient::Impl {
    // One lock per kind of shared data, as the share interface asks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::vector<std::string> extra_root_pem;  // read into extra_roots by the first request
    std::vector<Certificate> extra_roots;     // written once, inside `started`
    std::once_flag started;
    std::optional<Error> start_error;  // written once, inside `started`
    // Made with the first request; declared after the locks because its cleanup takes them.
    Share share;

    // Loads libcurl, reads the extra roots and makes the share handle on the first call, from
    // whichever thread sends first; every call after that gets the same table or the same error.
    // A bundle of a hundred roots takes tens of milliseconds to read, which a start that never
    // fetches does not pay.
    Result<const CurlApi*> start() {
        std::call_once(started, [this] {
            if (auto read = read_extra_roots(); !read.ok()) start_error = std::move(read).error();
            else if (auto made = make_share(); !made.ok()) start_error = std::move(made).error();
        });
        if (start_error) return *start_error;
        return &loaded();
    }

    Result<void> read_extra_roots() {
        for (const auto& pem : extra_root_pem) {
            BIO* in = BIO_new_mem_buf(pem.data(), int(pem.size()));
            X509* cert = in ? PEM_read_bio_X509(in, nullptr, nullptr, nullptr) : nullptr;
            if (in) BIO_free(in);
            if (!cert) return Error::msg("HTTP client initialization failed: a root certificate does not parse");
            extra_roots.emplace_back(cert);
        }
        extra_root_pem.clear();
        return ok();
    }

    Result<void> make_share() {
        const Result<CurlApi>& api_loaded = curl_api();
        if (!api_loaded.ok()) return api_loaded.error();
        const CurlApi& api = api_loaded.value();
        share = Share(api.share_init());
        if (!share) return Error::msg("HTTP client initialization failed: no share handle");
        // Connections are not shared: libcurl does not support one connection cache across
        // concurrent threads. Name look-ups and TLS sessions are.
        CURLSHcode rc = CURLSHE_OK;
        auto set = [&](CURLSHoption option, auto value) {
            if (rc == CURLSHE_OK) rc = api.share_setopt(share.get(), option, value);
        };
        set(CURLSHOPT_LOCKFUNC, &Impl::lock);
        set(CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        set(CURLSHOPT_USERDATA, static_cast<void*>(this));
        set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        if (rc != CURLSHE_OK) return Error::msg("HTTP client initialization failed: {}", api.share_strerror(rc));
        return ok();
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[size_t(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[size_t(data)].unlock(); }

    // Runs when a connection's TLS context is made, after the system roots are loaded: adding
    // here keeps them, where naming our own bundle as the CA file would replace them.
    static CURLcode add_roots(CURL*, void* ssl_ctx, void* user) {
        auto* impl = static_cast<Impl*>(user);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
        for (const auto& cert : impl->extra_roots) X509_STORE_add_cert(store, cert.get());
        return CURLE_OK;
    }
};

HttpClient::HttpClient() : m_impl(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(std::span<const std::string> extra_root_certs_pem) {
    std::shared_ptr<HttpClient> client(new HttpClient());
    client->m_impl->extra_root_pem.assign(extra_root_certs_pem.begin(), extra_root_certs_pem.end());
    return client;
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(const HttpClientSetup& setup) {
    if (setup.error) return Error(*setup.error);
    return create(setup.extra_root_certs_pem);
}

namespace {

// The environment's no_proxy list with loopback added: a local service or test server must
// not be sent to a proxy that cannot reach it. Setting the option replaces the variable, so its
// hosts are carried over.
std::string hosts_never_proxied() {
    constexpr std::string_view loopback = "127.0.0.1,localhost,::1";
    const char* env = std::getenv("no_proxy");
    if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
    const std::string_view listed = env ? std::string_view(env) : std::string_view();
    if (listed == "*") return "*";
    if (listed.empty()) return std::string(loopback);
    return fmt::format("{},{}", listed, loopback);
}

// One easy handle with what it points at: the parsed URL, the header list and the error text
// libcurl writes. It stays where it was made, since libcurl keeps pointers into it.
struct Prepared {
    const CurlApi* api = nullptr;
    Url url;
    HeaderList headers;
    Easy easy;
    std::string scheme;
    std::string no_proxy = hosts_never_proxied();
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
};

// Everything both kinds of request set: the URL (http and https only), the headers, the method
// and body, the shared caches and the extra roots. The caller adds the callbacks and limits.
// `add_roots`, when given, adds the client's extra roots to each connection's store.
Result<std::unique_ptr<Prepared>> prepare(const CurlApi& api, const HttpRequest& request, CURLSH* share,
                                          curl_ssl_ctx_callback add_roots, void* roots_data) {
    auto p = std::make_unique<Prepared>();
    p->api = &api;
    // The URL is parsed without guessing a scheme, so "example.com" is refused rather than
    // sent as http, and only the two web schemes pass.
    if (request.url.find('\0') != std::string::npos)
        return Error::of(ErrorKind::InvalidInput, "send: {}", api.url_strerror(CURLUE_MALFORMED_INPUT));
    p->url = Url(api.url());
    if (!p->url) return Error::msg("send: {}", api.url_strerror(CURLUE_OUT_OF_MEMORY));
    CURLUcode uc = api.url_set(p->url.get(), CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (uc != CURLUE_OK) {
        if (!is_web_scheme(written_scheme(request.url))) return Error(ErrorKind::InvalidInput, std::string(scheme_refused));
        return Error::of(ErrorKind::InvalidInput, "send: {}", api.url_strerror(uc));
    }
    char* scheme_part = nullptr;
    if (api.url_get(p->url.get(), CURLUPART_SCHEME, &scheme_part, 0) == CURLUE_OK && scheme_part) {
        p->scheme = core::ascii_lower(scheme_part);
        api.free(scheme_part);
    }
    if (p->scheme != "http" && p->scheme != "https") return Error(ErrorKind::InvalidInput, std::string(scheme_refused));

    auto append = [&](const std::string& line) {
        curl_slist* next = api.slist_append(p->headers.get(), line.c_str());
        if (next) {
            p->headers.release();
            p->headers.reset(next);
        }
        return next != nullptr;
    };
    // An empty Expect keeps curl from waiting for "100 Continue" before a larger body.
    if (!append("Expect:")) return Error::msg("send: {}", api.easy_strerror(CURLE_OUT_OF_MEMORY));
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
        if (!is_valid_header(name, value)) return Error::of(ErrorKind::InvalidInput, "send: invalid header '{}'", name);
        if (core::equal_ignoring_ascii_case(name, "content-type")) has_content_type = true;
        // "Name:" alone would remove the header; "Name;" sends it with an empty value.
        if (!append(value.empty() ? name + ";" : name + ": " + value))
            return Error::msg("send: {}", api.easy_strerror(CURLE_OUT_OF_MEMORY));
    }

    // libcurl labels a posted body as a form unless told otherwise; the caller's headers say
    // what the body is, or nothing does.
    if (!request.body.empty() && !has_content_type && !append("Content-Type:"))
        return Error::msg("send: {}", api.easy_strerror(CURLE_OUT_OF_MEMORY));

    p->easy = Easy(api.easy_init());
    if (!p->easy) return Error::msg("send: {}", api.easy_strerror(CURLE_FAILED_INIT));
    CURL* h = p->easy.get();
    api.easy_setopt(h, CURLOPT_ERRORBUFFER, p->error_buffer.data());
    api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(h, CURLOPT_SHARE, share);
    api.easy_setopt(h, CURLOPT_CURLU, p->url.get());
    api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    api.easy_setopt(h, CURLOPT_HTTPHEADER, p->headers.get());
    api.easy_setopt(h, CURLOPT_NOPROXY, p->no_proxy.c_str());
    if (add_roots) {
        // A cached store would be shared between connections; ours adds to each one's own.
        api.easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        api.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_roots);
        api.easy_setopt(h, CURLOPT_SSL_CTX_DATA, roots_data);
    }

    bool has_body = !request.body.empty() && request.method != HttpMethod::Head;
    if (has_body) {
        api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        api.easy_setopt(h, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.body.data()));
    }
    switch (request.method) {
        case HttpMethod::Get:
            if (has_body) api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
            break;
        case HttpMethod::Post:
            if (!has_body) {
                api.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
                api.easy_setopt(h, CURLOPT_POSTFIELDS, "");
            }
            break;
        case HttpMethod::Head: api.easy_setopt(h, CURLOPT_NOBODY, 1L); break;
        case HttpMethod::Put:
        case HttpMethod::Delete:
        case HttpMethod::Patch: api.easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text(request.method)); break;
    }
    return p;
}

using Clock = std::chrono::steady_clock;

// What the callbacks of one streamed transfer write; lives on the sending thread's stack.
struct StreamTransfer {
    const CurlApi* api = nullptr;
    CURL* easy = nullptr;
    StreamSink* sink = nullptr;
    const StreamLimits* limits = nullptr;
    bool follows_redirects = false;  // the limits ask and the request carries no credential
    uint64_t header_bytes = 0;
    uint64_t body_bytes = 0;
    bool headers_over_cap = false;
    bool body_over_cap = false;
    bool head_done = false;
    bool ended_by_sink = false;
    bool head_has_location = false;  // the head being read names a Location
    Clock::time_point last_byte;
};

size_t on_stream_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<StreamTransfer*>(user);
    size_t n = size * count;
    t->header_bytes += n;
    if (t->header_bytes > max_response_header_bytes) {
        t->headers_over_cap = true;
        return 0;
    }
    // The blank line ends a head; a 1xx head is followed by the real one.
    std::string_view line(data, n);
    constexpr std::string_view location = "location:";
    if (line.starts_with("HTTP/")) t->head_has_location = false;
    else if (line.size() >= location.size() && core::equal_ignoring_ascii_case(line.substr(0, location.size()), location))
        t->head_has_location = true;
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        t->api->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        // The head of a redirect that libcurl is about to follow is not the answer. libcurl
        // follows every 3xx that names a Location (and tells CURLINFO_REDIRECT_URL only when it
        // does not follow); one to a scheme it may not follow fails the transfer instead.
        if (t->follows_redirects && status >= 300 && status < 400 && t->head_has_location) return n;
        if (status >= 200) {
            t->head_done = true;
            t->last_byte = Clock::now();
            if (!t->sink->on_status(uint16_t(std::clamp<long>(status, 0, 65535)))) {
                t->ended_by_sink = true;
                return 0;
            }
            curl_off_t length = -1;
            if (t->api->easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
                !t->sink->on_length(uint64_t(length))) {
                t->ended_by_sink = true;
                return 0;
            }
        }
    }
    return n;
}

size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<StreamTransfer*>(user);
    size_t n = size * count;
    t->last_byte = Clock::now();
    // Counted here: a chunked body announces no length.
    if (t->body_bytes + n > t->limits->max_body_bytes) {
        t->body_over_cap = true;
        return 0;
    }
    t->body_bytes += n;
    if (!t->sink->on_body(std::string_view(data, n))) {
        t->ended_by_sink = true;
        return 0;
    }
    return n;
}

// "30 s", "1.5 s".
std::string seconds_text(std::chrono::milliseconds ms) { return fmt::format("{:g} s", double(ms.count()) / 1000.0); }

// The one place a failed streamed transfer gets its words. Dropped and cut connections, and the
// time-outs, carry the words the model backends retry on; refusals and TLS failures do not.
Error stream_error(const CurlApi& api, CURL* easy, CURLcode code, const char* error_buffer, bool in_body) {
    const std::string_view phase = in_body ? "body" : "send";
    long os_errno = 0;
    api.easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    if (os_errno == ECONNRESET && (code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_SSL_CONNECT_ERROR))
        return Error::msg("{}: connection reset by peer", phase);
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            if (os_errno == ECONNREFUSED) return Error("send: connection refused");
            return curl_error(api, code, error_buffer, "send: could not connect: ");
        case CURLE_OPERATION_TIMEDOUT: return Error("send: timed out connecting");
        case CURLE_GOT_NOTHING: return Error("send: connection closed before a response");
        case CURLE_PARTIAL_FILE: return Error("body: unexpected end of stream");
        case CURLE_RECV_ERROR:
            if (in_body) return Error("body: unexpected end of stream");
            return Error("send: connection closed before a response");
        case CURLE_SEND_ERROR: return Error("send: connection closed while sending the request");
        default: break;
    }
    return curl_error(api, code, error_buffer, in_body ? "body: " : "send: ");
}

// A multi handle driving one easy handle, which it gives back on every way out.
class OneTransfer {
public:
    OneTransfer(const CurlApi& api, CURL* easy) : m_api(api), m_multi(api.multi_init()), m_easy(easy) {
        if (m_multi) m_added = m_api.multi_add_handle(m_multi.get(), easy) == CURLM_OK;
    }
    ~OneTransfer() {
        if (m_added) m_api.multi_remove_handle(m_multi.get(), m_easy);
    }
    OneTransfer(const OneTransfer&) = delete;
    OneTransfer& operator=(const OneTransfer&) = delete;
    bool ok() const { return m_added; }
    CURLM* multi() const { return m_multi.get(); }

private:
    const CurlApi& m_api;
    Multi m_multi;
    CURL* m_easy;
    bool m_added = false;
};

// How long one wait inside a streamed transfer may last, so the stop flag and both time-outs
// are seen promptly.
constexpr std::chrono::milliseconds stream_poll_step{100};

// What send and stream set up alike once the client has started: the prepared handle, the body
// and header callbacks over `transfer`, and the body cap (not for HEAD, which has no body).
// Each adds its own redirects and time limits.
template <class T>
Result<std::unique_ptr<Prepared>> open_transfer(const CurlApi& api, const HttpRequest& request, CURLSH* share,
                                                curl_ssl_ctx_callback add_roots, void* roots_data,
                                                curl_write_callback on_body, curl_write_callback on_header,
                                                T& transfer, uint64_t max_body_bytes) {
    auto prepared = TRY(prepare(api, request, share, add_roots, roots_data));
    CURL* h = prepared->easy.get();
    api.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    api.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    api.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    if (request.method != HttpMethod::Head) api.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(max_body_bytes));
    return prepared;
}

}  // namespace

namespace {

// Scheme, host and port of a parsed URL, the port given even when the URL leaves it out
// ("https://example.com:443"); empty when a part cannot be read.
std::string origin_of(const CurlApi& api, CURLU* url) {
    auto part = [&](CURLUPart which, unsigned flags) {
        char* text = nullptr;
        std::string value;
        if (api.url_get(url, which, &text, flags) == CURLUE_OK && text) value = text;
        if (text) api.free(text);
        return value;
    };
    const std::string scheme = core::ascii_lower(part(CURLUPART_SCHEME, 0));
    const std::string host = core::ascii_lower(part(CURLUPART_HOST, 0));
    const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (scheme.empty() || host.empty()) return {};
    return fmt::format("{}://{}:{}", scheme, host, port);
}

std::string origin_of_text(const CurlApi& api, const std::string& url) {
    Url parsed(api.url());
    if (!parsed || api.url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return {};
    return origin_of(api, parsed.get());
}

bool is_followed_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request a redirect leads to from `from`, answered with `status` and naming `location`:
// 303 asks for the new address with GET (a HEAD stays one), 301 and 302 turn a POST into a GET,
// the body going with the method; 307 and 308 repeat the request as it was. The caller's
// headers go only to the origin they were given for: a redirect to another scheme, host or
// port carries none of them.
HttpRequest redirected(const CurlApi& api, const HttpRequest& from, const std::string& from_origin, long status,
                       std::string location) {
    HttpRequest next;
    next.url = std::move(location);
    next.method = from.method;
    const bool to_get = (status == 303 && from.method != HttpMethod::Head) ||
                        ((status == 301 || status == 302) && from.method == HttpMethod::Post);
    if (to_get) next.method = HttpMethod::Get;
    else next.body = from.body;
    const std::string to_origin = origin_of_text(api, next.url);
    if (!to_origin.empty() && to_origin == from_origin) next.headers = from.headers;
    return next;
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request, const HttpLimits& limits,
                                      const std::atomic<bool>* stop) const {
    auto started = m_impl->start();
    if (!started.ok()) return send_failure(started.error());
    const CurlApi& api = **started;
    Transfer transfer;
    transfer.limits = &limits;
    transfer.stop = stop;
    // Redirects are followed here rather than by libcurl, which would send every header the
    // request sets to wherever the answer points.
    const bool follows = !carries_credential(request.headers);
    const Clock::time_point deadline = Clock::now() + std::max(limits.timeout, std::chrono::milliseconds(1));
    std::optional<HttpRequest> followed;  // the request of the latest redirect
    std::string first_scheme;
    for (long redirects = 0;; ++redirects) {
        const HttpRequest& hop = followed ? *followed : request;
        transfer.body.clear();
        transfer.body_started = false;
        auto prepared = TRY(open_transfer(api, hop, m_impl->share.get(),
                                          m_impl->extra_roots.empty() ? nullptr : &Impl::add_roots, m_impl.get(),
                                          &on_body, &on_header, transfer, limits.max_body_bytes));
        CURL* h = prepared->easy.get();
        if (first_scheme.empty()) first_scheme = prepared->scheme;
        // A fetch that starts on https never drops to plain http on a redirect.
        if (first_scheme == "https" && prepared->scheme != "https")
            return curl_error(api, CURLE_UNSUPPORTED_PROTOCOL, "", "send: ");

        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return curl_error(api, CURLE_OPERATION_TIMEDOUT, "", "send: ");
        const long timeout_ms = long(left.count());
        api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        api.easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
        api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                        std::min<long>(timeout_ms, long(std::max<int64_t>(1, limits.connect_timeout.count()))));
        api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        api.easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

        CURLcode code = api.easy_perform(h);
        if (transfer.headers_over_cap)
            return Error::msg("send: response headers exceed {} bytes", max_response_header_bytes);
        if (transfer.body_over_cap || code == CURLE_FILESIZE_EXCEEDED)
            return Error::msg("body: response body exceeds {} bytes", limits.max_body_bytes);
        if (code != CURLE_OK) {
            bool in_body = transfer.body_started || code == CURLE_PARTIAL_FILE;
            return curl_error(api, code, prepared->error_buffer.data(), in_body ? "body: " : "send: ");
        }
        long status = 0;
        api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        if (follows && is_followed_status(status) && api.easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
            location != nullptr) {
            if (redirects == max_redirects) return curl_error(api, CURLE_TOO_MANY_REDIRECTS, "", "send: ");
            if (!is_web_scheme(written_scheme(location))) return Error(std::string(scheme_refused));
            followed = redirected(api, hop, origin_of(api, prepared->url.get()), status, location);
            continue;
        }
        HttpResponse response;
        response.status = uint16_t(std::clamp<long>(status, 0, 65535));
        response.body = std::move(transfer.body);
        char* content_type = nullptr;
        if (api.easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr)
            response.content_type = content_type;
        return response;
    }
}

Result<StreamEnd> HttpClient::stream(const HttpRequest& request, const StreamLimits& limits, StreamSink& sink,
                                     const std::atomic<bool>* stop) const {
    auto started = m_impl->start();
    if (!started.ok()) return send_failure(started.error());
    const CurlApi& api = **started;
    StreamTransfer transfer;
    transfer.api = &api;
    transfer.sink = &sink;
    transfer.limits = &limits;
    transfer.follows_redirects = limits.follow_https_redirects && !carries_credential(request.headers);
    auto prepared = TRY(open_transfer(api, request, m_impl->share.get(),
                                      m_impl->extra_roots.empty() ? nullptr : &Impl::add_roots, m_impl.get(),
                                      &on_stream_body, &on_stream_header, transfer, limits.max_body_bytes));
    CURL* h = prepared->easy.get();
    transfer.easy = h;

    if (transfer.follows_redirects) {
        api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        api.easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
    } else {
        api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }
    api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(std::max<int64_t>(1, limits.connect_timeout.count())));

    OneTransfer one(api, h);
    if (!one.ok()) return Error::msg("send: {}", api.easy_strerror(CURLE_OUT_OF_MEMORY));
    const Clock::time_point start = Clock::now();
    for (;;) {
        int running = 0;
        CURLMcode mc = api.multi_perform(one.multi(), &running);
        if (mc != CURLM_OK) return Error::msg("{}: transfer failed", transfer.head_done ? "body" : "send");
        if (running == 0) break;
        if (stop && stop->load()) return StreamEnd::Stopped;
        const Clock::time_point now = Clock::now();
        if (limits.total_timeout && now - start >= *limits.total_timeout)
            return Error::msg("{}: timed out after {}", transfer.head_done ? "body" : "send",
                              seconds_text(*limits.total_timeout));
        if (!transfer.head_done && now - start >= limits.head_timeout)
            return Error("send: timed out waiting for the response");
        if (transfer.head_done && now - transfer.last_byte >= limits.idle_timeout)
            return Error::msg("body: timed out: no data for {}", seconds_text(limits.idle_timeout));
        auto wait = stream_poll_step;
        api.multi_poll(one.multi(), nullptr, 0, int(wait.count()), nullptr);
    }
    CURLcode code = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = api.multi_info_read(one.multi(), &left))
        if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    if (transfer.ended_by_sink) return StreamEnd::ByReceiver;
    if (transfer.headers_over_cap) return Error::msg("send: response headers exceed {} bytes", max_response_header_bytes);
    if (transfer.body_over_cap || code == CURLE_FILESIZE_EXCEEDED)
        return Error::msg("body: response body exceeds {} bytes", limits.max_body_bytes);
    if (code != CURLE_OK) return stream_error(api, h, code, prepared->error_buffer.data(), transfer.head_done);
    if (!transfer.head_done) return Error("send: connection closed before a response");
    return StreamEnd::Complete;
}

}  // namespace quorvane::host

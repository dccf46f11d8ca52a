/*
 * Builds the bodies of requests to the generation services, posts them and reads what comes back.
 * A caller makes a body with json_body or MultipartForm, hands the request to post_to_service, and
 * gets a ServiceAnswer for failure statuses too, so it must look at the status itself. answer_json
 * then reads a good answer, and answer_detail draws a short message out of a bad one. Error texts
 * that name a URL pass it through shown_url first.
 */
#include "agent_tools/generation_exchange.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>

#include "agent/key_file.h"
#include "agent/provider_endpoints.h"
#include "build_settings.h"
#include "core/json_depth.h"
#include "core/utf8.h"
#include "host/http_status.h"

namespace quorvane::agent_tools {

namespace {

using json = nlohmann::json;

// The answers read here are three levels deep; anything far deeper is no answer of theirs, and
// walking it would recurse as deep.
constexpr size_t max_answer_nesting = 64;

constexpr size_t boundary_random_bytes = 16;  // 32 hex digits
constexpr int max_boundary_attempts = 8;

// The one place where a URL enters an error text, so shown_url cannot be forgotten.
std::string failure(std::string_view what, std::string_view url) {
    return fmt::format("{} for url ({})", what, shown_url(url));
}

// Collects the whole answer; the client holds it to the cap.
class Collect final : public host::StreamSink {
public:
    // head_in lets post_to_service tell a failure before the answer's head from one in its body.
    bool on_status(uint16_t status) override {
        answer.status = status;
        head_in = true;
        return true;
    }
    bool on_body(std::string_view bytes) override {
        answer.body.insert(answer.body.end(), bytes.begin(), bytes.end());
        return true;
    }
    // The announced length only sizes the buffer. One past the cap reserves nothing, so a wrong
    // header cannot claim the memory, and refusing the transfer is left to the client.
    bool on_length(uint64_t length) override {
        if (length <= max_generation_answer_bytes) answer.body.reserve(static_cast<size_t>(length));
        return true;
    }

    ServiceAnswer answer;
    bool head_in = false;
};

// Clears the header values once the request is done with: the keys travel in them.
void wipe_headers(host::HttpHeaders& headers) {
    // Each value is moved into a SecretText that ends with its loop step, before the pairs
    // themselves are dropped.
    for (auto& header : headers) agent::SecretText wiped(std::move(header.second));
    headers.clear();
}

std::string text_of(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::optional<json> parse_json(std::span<const uint8_t> bytes) {
    const std::string text = text_of(bytes);
    // Measured on the raw text, since the parser would already have built the deep document.
    if (core::json_nesting_depth(text) > max_answer_nesting) return std::nullopt;
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, malformed or empty text comes back as a discarded value instead of a
    // throw.
    if (doc.is_discarded()) return std::nullopt;
    return doc;
}

bool contains(std::span<const uint8_t> haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// A field name or file name inside a quoted header parameter: the quote and the line breaks
// would end it, so they go percent-encoded, as browsers send them.
std::string quoted_parameter(std::string_view value) {
    // `a"b` becomes `a%22b`; a "%" already in the name is left as it is.
    std::string out;
    for (char c : value) {
        if (c == '"') out += "%22";
        else if (c == '\r') out += "%0D";
        else if (c == '\n') out += "%0A";
        else out += c;
    }
    return out;
}

}  // namespace

GenerationHosts GenerationHosts::built_in() {
    const agent::ProviderEndpoints endpoints = agent::ProviderEndpoints::built_in();
    return {endpoints.openai, endpoints.gemini, endpoints.openrouter, endpoints.elevenlabs, std::string(product_site_url)};
}

std::string shown_url(std::string_view url) {
    // A find that fails gives npos, the largest size_t, so min picks whichever mark comes first
    // and keeps the whole URL when there is neither.
    std::string out(url.substr(0, std::min(url.find('?'), url.find('#'))));
    const size_t scheme_end = out.find("://");
    if (scheme_end == std::string::npos) return out;
    const size_t start = scheme_end + 3;
    const size_t end = std::min(out.find('/', start), out.size());
    const size_t at = out.rfind('@', end);
    if (at != std::string::npos && at >= start && at < end) out.erase(start, at + 1 - start);
    return out;
}

std::string status_text(uint16_t status) {
    const std::string_view phrase = host::reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// An Error means no usable answer arrived; any status with a complete body is a success of this
// function. The method is set to POST whatever the caller chose.
Result<ServiceAnswer> post_to_service(const ExchangeSetup& setup, host::HttpRequest request) {
    request.method = host::HttpMethod::Post;
    const std::string url = request.url;
    // A destructor does the wiping, so every return below is covered, the early ones included.
    struct Wipe {
        host::HttpHeaders& headers;
        ~Wipe() { wipe_headers(headers); }
    } wipe{request.headers};

    if (setup.client_error) return Error(failure("error sending request", url));
    auto client = host::HttpClient::create(setup.extra_root_certs_pem);
    if (!client) return Error(failure("error sending request", url));

    host::StreamLimits limits;
    limits.head_timeout = generation_timeout;
    limits.idle_timeout = generation_timeout;
    limits.total_timeout = generation_timeout;
    limits.max_body_bytes = max_generation_answer_bytes;
    limits.follow_https_redirects = false;
    Collect collect;
    auto ended = (*client)->stream(request, limits, collect, setup.stop);
    if (!ended) {
        // An announced length past the cap ends the transfer before its head is through.
        const bool in_body = collect.head_in || ended.error().message().starts_with("body:");
        if (!in_body)
            return Error(failure(ended.error().kind() == ErrorKind::InvalidInput ? "builder error" : "error sending request", url));
        // A failure answer keeps its status; only its detail is lost.
        if (collect.head_in && !collect.answer.success()) {
            // answer_detail gives an empty text for an incomplete body, so a torn message is never
            // shown as the service's own.
            collect.answer.body_complete = false;
            collect.answer.body.clear();
            return std::move(collect.answer);
        }
        // A success status is worth nothing without its whole body, so here the answer is dropped.
        return Error(failure("request or response body error", url));
    }
    // A stream can also end early without an error; what was collected by then is not returned.
    if (*ended != host::StreamEnd::Complete) return Error(failure("error sending request", url));
    return std::move(collect.answer);
}

// Gives the string at `pointer` if the body is JSON that has one there, else the body itself as
// text, either cut to max_answer_detail_bytes on a character boundary.
std::string answer_detail(const ServiceAnswer& answer, std::string_view pointer) {
    if (!answer.body_complete) return {};
    if (auto doc = parse_json(answer.body)) {
        // Objects only: "/error/message" in an array is no message.
        const json* at = &*doc;
        // Starts past the leading slash. "/error/message" gives `error` from 1 to 6, then
        // `message` from 7 to 14, and 15 ends the loop. Keys are taken literally, without the ~0
        // and ~1 escapes of JSON Pointer.
        size_t from = 1;
        while (at != nullptr && from <= pointer.size()) {
            const size_t slash = std::min(pointer.find('/', from), pointer.size());
            const std::string key(pointer.substr(from, slash - from));
            const auto member = at->is_object() ? at->find(key) : at->end();
            at = at->is_object() && member != at->end() ? &*member : nullptr;
            from = slash + 1;
        }
        if (at != nullptr && at->is_string()) return std::string(core::utf8_prefix(at->get_ref<const std::string&>(), max_answer_detail_bytes));
    }
    const std::string text = core::sanitize_utf8(answer.body);
    return std::string(core::utf8_prefix(text, max_answer_detail_bytes));
}

// Does not look at the status. Nesting past max_answer_nesting gives the same error as malformed
// JSON.
Result<json> answer_json(const ServiceAnswer& answer, std::string_view url) {
    auto doc = parse_json(answer.body);
    if (!doc) return Error(failure("error decoding response body", url));
    return std::move(*doc);
}

std::vector<uint8_t> json_body(const json& value) {
    // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler
    // would throw.
    const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    return {text.begin(), text.end()};
}

void MultipartForm::add_text(std::string_view name, std::string_view value) {
    Part part;
    // The head ends its own last line; encode adds the empty line that parts it from the content.
    part.head = fmt::format("Content-Disposition: form-data; name=\"{}\"\r\n", quoted_parameter(name));
    part.content.assign(value.begin(), value.end());
    m_parts.push_back(std::move(part));
}

void MultipartForm::add_file(std::string_view name, std::string_view file_name, std::string_view content_type,
                             std::span<const uint8_t> bytes) {
    Part part;
    // Only the two names are escaped; content_type goes in as given and must hold no line break.
    part.head = fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\nContent-Type: {}\r\n",
                            quoted_parameter(name), quoted_parameter(file_name), content_type);
    part.content.assign(bytes.begin(), bytes.end());
    m_parts.push_back(std::move(part));
}

// Leaves the parts untouched, so it can be called again and then draws a new boundary. The content
// type and body of one result belong together.
Result<MultipartForm::Encoded> MultipartForm::encode() const {
    std::string boundary;
    for (int attempt = 0; attempt < max_boundary_attempts; ++attempt) {
        std::array<unsigned char, boundary_random_bytes> random{};
        if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
            return Error("the system gave no random bytes for the form boundary");
        boundary.clear();
        for (unsigned char byte : random) boundary += fmt::format("{:02x}", byte);
        // Looks for the bare digits, without the leading dashes, which is stricter than a reader
        // of the form needs.
        const bool clashes = std::any_of(m_parts.begin(), m_parts.end(),
                                         [&](const Part& part) { return contains(part.content, boundary); });
        if (!clashes) break;
        // Sixteen random bytes inside an image happen once in 2^128 tries; try a new boundary.
        if (attempt + 1 == max_boundary_attempts) return Error("no form boundary stayed out of the content");
    }
    Encoded out;
    out.content_type = "multipart/form-data; boundary=" + boundary;
    auto append = [&](std::string_view text) { out.body.insert(out.body.end(), text.begin(), text.end()); };
    for (const auto& part : m_parts) {
        append("--" + boundary + "\r\n");
        append(part.head);
        append("\r\n");
        out.body.insert(out.body.end(), part.content.begin(), part.content.end());
        // This line break belongs to the next delimiter, not to the content, so the part's bytes
        // arrive unchanged.
        append("\r\n");
    }
    // The two dashes at the end mark the last delimiter; a form without parts consists of this
    // line alone.
    append("--" + boundary + "--\r\n");
    return out;
}

}  // namespace quorvane::agent_tools

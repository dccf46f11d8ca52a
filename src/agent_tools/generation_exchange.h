#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "host/http_client.h"

// One exchange with an image or sound service: a POST on a client of its own, bounded in time and
// size, whose failures read the way the shell shows them ("error sending request for url (…)",
// "OpenAI 401 Unauthorized: bad key"). Generation thread only.
namespace quorvane::agent_tools {

// The whole exchange, answer included.
constexpr std::chrono::seconds generation_timeout{120};
// Each answer's body; a bigger one fails the request.
constexpr uint64_t max_generation_answer_bytes = 64ull * 1024 * 1024;

// The origins of the services (no final slash) and the product's web site, which OpenRouter is
// told as the referer.
struct GenerationHosts {
    std::string openai;
    std::string gemini;
    std::string openrouter;
    std::string elevenlabs;
    std::string referer;

    // The build's settings.
    static GenerationHosts built_in();
};

// How the services are reached: the run's extra root certificates (SSL_CERT_FILE), the reason
// they could not be read (every request then fails unsent), and the flag that aborts a transfer.
struct ExchangeSetup {
    std::vector<std::string> extra_root_certs_pem;
    std::optional<std::string> client_error;
    const std::atomic<bool>* stop = nullptr;
};

// A service's answer. The body of an answer outside 2xx may be cut short; a success's never is.
struct ServiceAnswer {
    uint16_t status = 0;
    std::vector<uint8_t> body;
    bool body_complete = true;  // false: the body could not be read to its end

    bool success() const { return status >= 200 && status <= 299; }
};

// Posts `request` and waits for the answer. No answer fails with "error sending request for url
// (…)" (or "builder error for url (…)" when the request could not be built); a success whose body
// cannot be read, or passes max_generation_answer_bytes, with "request or response body error for
// url (…)". The URL is shown without its query or user info. Redirects are not followed, so a key
// never travels to another host. The header values (the keys among them) are wiped once sent.
Result<ServiceAnswer> post_to_service(const ExchangeSetup&, host::HttpRequest request);

// The longest detail a failure quotes: more than the shell's result area shows.
constexpr size_t max_answer_detail_bytes = 16 * 1024;

// The detail of an answer outside 2xx: the JSON string at `pointer` ("/error/message") when the
// body is JSON holding one there, else the whole body as text; empty when the body was cut short.
// Cut at a character to max_answer_detail_bytes.
std::string answer_detail(const ServiceAnswer&, std::string_view pointer);

// "401 Unauthorized"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(uint16_t status);

// A success answer's body as JSON; otherwise "error decoding response body for url (…)".
Result<nlohmann::json> answer_json(const ServiceAnswer&, std::string_view url);

// The URL as failures show it: no query, fragment or user info.
std::string shown_url(std::string_view url);

// Compact JSON with the keys in order, invalid UTF-8 replaced.
std::vector<uint8_t> json_body(const nlohmann::json&);

// A multipart/form-data body: text fields and file parts in the order added, between boundaries
// of 32 random hex digits that appear nowhere in the content.
class MultipartForm {
public:
    void add_text(std::string_view name, std::string_view value);
    void add_file(std::string_view name, std::string_view file_name, std::string_view content_type,
                  std::span<const uint8_t> bytes);

    struct Encoded {
        std::string content_type;  // "multipart/form-data; boundary=…"
        std::vector<uint8_t> body;
    };
    // Fails only when the system gives no random bytes.
    Result<Encoded> encode() const;

private:
    struct Part {
        std::string head;  // the part's header lines, each ending in CRLF
        std::vector<uint8_t> content;
    };
    std::vector<Part> m_parts;
};

}  // namespace quorvane::agent_tools

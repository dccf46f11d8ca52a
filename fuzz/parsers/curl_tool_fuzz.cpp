/*
 * Parses the input as JSON, builds a curl tool request from it, then treats that request's own
 * body as a server's reply. Input that is not JSON ends the run early, and a refusal is checked
 * against the wording expected for its cause. An accepted request goes through check_request,
 * which compares it with the JSON and passes each header to check_header_guard. check_answer comes
 * last and uses the body and Content-Type of the same request, so one input can exercise both
 * building a request and showing an answer.
 */
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "agent_tools/curl_tool.h"
#include "core/utf8.h"
#include "fuzz_check.h"
#include "host/http_client.h"

using namespace quorvane;
using nlohmann::json;

namespace {

// A header the client lets through cannot end its line early or name a second header.
void check_header_guard(const std::string& name, const std::string& value) {
    // A header the client rejects is no failure here; only accepted ones must keep the rules
    // below.
    if (!host::is_valid_header(name, value)) return;
    FUZZ_REQUIRE(!name.empty(), "a header has a name");
    for (char c : name) FUZZ_REQUIRE(c > ' ' && c < 0x7f && c != ':', "a header name is one token");
    for (char c : value) FUZZ_REQUIRE(c != '\r' && c != '\n' && c != '\0', "a header value is one line");
}

void check_request(const json& args, const host::HttpRequest& request) {
    FUZZ_REQUIRE(args.is_object() && args.contains("url") && args["url"].is_string(), "a request has its url");
    FUZZ_REQUIRE(request.url == args["url"].get<std::string>() && !request.url.empty(), "the url as given");
    if (args.contains("method") && args["method"].is_string()) {
        // Methods are matched without regard to case, so "post" must give the same method as
        // "POST".
        const std::string upper = agent_tools::upper_case_method(args["method"].get<std::string>());
        FUZZ_REQUIRE(host::http_method_named(upper) == request.method, "the method the call named");
    } else {
        // A method that is not a string counts as not given. A body of another type likewise
        // counts as empty.
        FUZZ_REQUIRE(request.method == host::HttpMethod::Get, "GET when no method is named");
    }
    const bool has_body = args.contains("body") && args["body"].is_string();
    const std::string body = has_body ? args["body"].get<std::string>() : std::string();
    FUZZ_REQUIRE(std::string(request.body.begin(), request.body.end()) == body, "the body as given");

    // Counts the text headers and doubles as the index into request.headers. For {"A": "1", "B":
    // 2, "C": "3"}, A is compared with entry 0, B is skipped, C is compared with entry 1, and the
    // final count must be 2.
    size_t texts = 0;
    if (args.contains("headers") && args["headers"].is_object()) {
        for (const auto& [name, value] : args["headers"].items()) {
            if (!value.is_string()) continue;
            FUZZ_REQUIRE(texts < request.headers.size() && request.headers[texts].first == name &&
                             request.headers[texts].second == value.get<std::string>(),
                         "the text headers in key order");
            ++texts;
        }
    }
    FUZZ_REQUIRE(texts == request.headers.size(), "no header but the call's text ones");
    for (const auto& [name, value] : request.headers) check_header_guard(name, value);
}

// What the answer shows of a body: decoded to UTF-8 and cut on a character.
void check_answer(std::string_view body, std::string_view content_type) {
    const std::string text = agent_tools::decode_body_text(body, content_type);
    FUZZ_REQUIRE(core::is_valid_utf8(text), "a decoded body is UTF-8");
    const std::string answer = agent_tools::curl_answer(200, text);
    FUZZ_REQUIRE(answer.starts_with("HTTP 200\n"), "the answer starts with the status");
    // The status line "HTTP 200\n" is 9 bytes long, so the shown body starts there.
    const std::string_view shown = std::string_view(answer).substr(9);
    if (text.size() <= agent_tools::max_curl_shown_bytes) {
        FUZZ_REQUIRE(shown == text, "a short body is shown whole");
        return;
    }
    // The total is the length of the decoded text, which can differ from the raw body's length.
    const std::string tail = "\n[truncated; " + std::to_string(text.size()) + " bytes total]";
    FUZZ_REQUIRE(shown.ends_with(tail), "a long body says how long it was");
    // The note is not counted against the limit; only the part before it must fit. That part must
    // also be a prefix of the text and end between characters.
    const std::string_view cut = shown.substr(0, shown.size() - tail.size());
    FUZZ_REQUIRE(cut.size() <= agent_tools::max_curl_shown_bytes && text.starts_with(cut), "a cut start of the body");
    FUZZ_REQUIRE(core::is_valid_utf8(cut), "cut on a character");
}

}  // namespace

// Any bytes as the arguments the model wrote for a curl call. What is refused is refused with
// the tool's own answer; a request carries exactly what the call named. The request is then
// answered by an echo of itself: its body, in the charset its Content-Type header names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // With exceptions off, a syntax error gives a discarded value instead of a throw that would
    // end the fuzzer.
    const json args = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded()) return 0;

    const auto made = agent_tools::curl_request(args);
    if (!made) {
        const std::string refused = "Error: " + made.error().message();
        // Decides which refusal is due. With a non-empty url string only the method can be at
        // fault; otherwise the missing url must be reported, even if the method is bad too.
        const bool has_url = args.is_object() && args.contains("url") && args["url"].is_string() &&
                             !args["url"].get_ref<const std::string&>().empty();
        FUZZ_REQUIRE(has_url ? refused.starts_with("Error: unsupported method '") : refused == "Error: curl requires 'url'",
                     "a refusal names what is wrong");
        return 0;
    }
    const host::HttpRequest& request = made.value();
    check_request(args, request);

    // Stays empty when no header has exactly this spelling, so decoding without a named charset is
    // exercised too.
    std::string content_type;
    for (const auto& [name, value] : request.headers)
        if (name == "Content-Type") content_type = value;
    check_answer(std::string_view(reinterpret_cast<const char*>(request.body.data()), request.body.size()), content_type);
    return 0;
}

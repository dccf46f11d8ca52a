#include "agent_tools/curl_tool.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <cctype>
#include <vector>

#include "agent/agent_state.h"
#include "core/ascii.h"
#include "core/owned.h"
#include "core/utf8.h"
#include "host/http_client.h"

namespace quorvane::agent_tools {
namespace {

using nlohmann::json;

using Converter = core::Owned<UConverter*, ucnv_close>;

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The charset parameter of a Content-Type value, unquoted; empty when there is none.
std::string charset_of(std::string_view content_type) {
    size_t at = content_type.find(';');
    while (at != std::string_view::npos) {
        const size_t next = content_type.find(';', at + 1);
        const size_t length = next == std::string_view::npos ? next : next - at - 1;
        std::string_view param = trim_blanks(content_type.substr(at + 1, length));
        at = next;
        const size_t eq = param.find('=');
        if (eq == std::string_view::npos || !core::equal_ignoring_ascii_case(trim_blanks(param.substr(0, eq)), "charset")) continue;
        std::string_view value = trim_blanks(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

// The (name, value) pairs of a JSON object's text members, in member order, which is ascending
// key order; members of any other type are left out.
host::HttpHeaders json_object_string_pairs(const json& object) {
    host::HttpHeaders pairs;
    for (const auto& [name, value] : object.items())
        if (value.is_string()) pairs.emplace_back(name, value.get<std::string>());
    return pairs;
}

// The request headers: the `headers` argument's text members; a `headers` that is no object adds none.
host::HttpHeaders header_pairs(const json& args) {
    if (!args.is_object()) return {};
    auto it = args.find("headers");
    if (it == args.end() || !it->is_object()) return {};
    return json_object_string_pairs(*it);
}

agent::ToolOutcome curl(ToolContext& call) {
    auto made = curl_request(call.args);
    if (!made) return fmt::format("Error: {}", made.error().message());
    const host::HttpRequest& request = made.value();

    const auto& client = call.state.http_client;
    if (!client) return fmt::format("Error: {}", client.error().message());
    host::HttpLimits limits;
    limits.max_body_bytes = max_curl_body_bytes;
    limits.timeout = call.settings.curl_timeout;
    limits.connect_timeout = std::min(limits.connect_timeout, call.settings.curl_timeout);
    // The model's headers and nothing else: no provider key or backend header rides along. A
    // cancel does not reach a running tool: the request ends under its own time limits, and the
    // turn sees the cancel before it asks the model again, with this answer kept.
    auto response = (*client)->send(request, limits);
    if (!response) return fmt::format("Error: {}", response.error().message());
    const std::string_view bytes(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    return curl_answer(response->status, decode_body_text(bytes, response->content_type));
}

constexpr ToolRow rows[] = {
    {"curl", NeedsTarget::No, curl},
};

}  // namespace

Result<host::HttpRequest> curl_request(const json& args) {
    const std::string method = text_arg(args, "method").value_or("GET");
    const std::string url = text_arg_or_empty(args, "url");
    if (url.empty()) return Error::of(ErrorKind::InvalidInput, "curl requires 'url'");
    const std::optional<std::string> body = text_arg(args, "body");
    host::HttpRequest request;
    request.headers = header_pairs(args);
    const std::string upper = upper_case_method(method);
    const std::optional<host::HttpMethod> named = host::http_method_named(upper);
    if (!named) return Error::of(ErrorKind::InvalidInput, "unsupported method '{}'", upper);
    request.method = *named;
    request.url = url;
    if (body) request.body.assign(body->begin(), body->end());
    return request;
}

std::string upper_case_method(std::string_view method) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(method.data(), int32_t(method.size())));
    text.toUpper(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
    const std::string charset = charset_of(content_type);
    if (charset.empty() || core::equal_ignoring_ascii_case(charset, "utf-8") || core::equal_ignoring_ascii_case(charset, "utf8"))
        return core::sanitize_utf8(body);
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(charset.c_str(), &status));
    if (U_FAILURE(status) || !converter) return core::sanitize_utf8(body);
    status = U_ZERO_ERROR;
    const icu::UnicodeString text(body.data(), int32_t(body.size()), converter.get(), status);
    if (U_FAILURE(status)) return core::sanitize_utf8(body);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string curl_answer(uint16_t status, std::string_view text) {
    if (text.size() <= max_curl_shown_bytes) return fmt::format("HTTP {}\n{}", status, text);
    return fmt::format("HTTP {}\n{}\n[truncated; {} bytes total]", status, core::utf8_prefix(text, max_curl_shown_bytes),
                       text.size());
}

std::span<const ToolRow> curl_tool_rows() { return rows; }

}  // namespace quorvane::agent_tools

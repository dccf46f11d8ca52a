#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent_tools/executor.h"
#include "host/http_client.h"

// The curl tool: one HTTP request through the agent's client, answered with the status and the
// decoded body, cut so that a big page cannot flood the conversation.
namespace quorvane::agent_tools {

// The most of the decoded body the answer shows.
constexpr size_t max_curl_shown_bytes = 8192;
// The most of the body read at all; more fails the call.
constexpr uint64_t max_curl_body_bytes = uint64_t{16} << 20;

// The request a call's arguments ask for: `url` (a text, required), `method` (a text, upper-cased,
// one that http_method_named knows; "GET" when missing or not a text), `body` when it is a text,
// and the text members of the `headers` object in key order. Otherwise an InvalidInput error
// whose message the call answers after "Error: ". The headers are checked when the request is
// sent.
Result<host::HttpRequest> curl_request(const nlohmann::json& args);

// `method` upper-cased with the full Unicode mapping of the root locale ("poﬆ" is "POST").
std::string upper_case_method(std::string_view method);

// `body` as UTF-8, decoded from the charset that `content_type` names (UTF-8 when it names none
// or one that is unknown); invalid sequences become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// "HTTP {status}\n{text}", the text cut at max_curl_shown_bytes on a character boundary and then
// followed by "\n[truncated; {total} bytes total]".
std::string curl_answer(uint16_t status, std::string_view text);

std::span<const ToolRow> curl_tool_rows();

}  // namespace quorvane::agent_tools

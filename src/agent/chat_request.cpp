/*
 * Picks the Anthropic or OpenAI module for a request or a reply by wire format, and holds the POST
 * assembly meant for those modules.
 */
#include "agent/chat_request.h"

#include <utility>

#include "agent/anthropic_api.h"
#include "agent/json_text.h"
#include "agent/openai_api.h"

namespace quorvane::agent {

host::HttpRequest chat_http_request(WireFormat format, const ChatRequest& chat) {
    return format == WireFormat::Anthropic ? anthropic_request(chat) : openai_request(chat);
}

host::HttpRequest chat_post(const ChatRequest& chat, host::HttpHeaders headers, const nlohmann::json& body) {
    host::HttpRequest request;
    request.method = host::HttpMethod::Post;
    request.url = chat.url;
    request.headers = std::move(headers);
    // Appended rather than merged: an extra header named like one of the API's own does not
    // replace it, and both stay in the list.
    for (const auto& header : chat.extra_headers) request.headers.push_back(header);
    append_compact_json(body, request.body);
    return request;
}

std::string chat_reply_text(WireFormat format, const nlohmann::json& reply) {
    return format == WireFormat::Anthropic ? anthropic_reply_text(reply) : openai_reply_text(reply);
}

}  // namespace quorvane::agent

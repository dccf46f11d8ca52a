/*
 * Builds the headers and JSON body of an Anthropic messages request, and picks the text out of a
 * whole reply or a streamed event.
 */
#include "agent/anthropic_api.h"

#include <utility>

#include "agent/json_fields.h"

namespace quorvane::agent {

using nlohmann::json;

host::HttpHeaders anthropic_headers(std::string_view key, RequestForm form) {
    host::HttpHeaders headers = {{"x-api-key", std::string(key)},
                                 {"anthropic-version", std::string(anthropic_version)},
                                 {"content-type", "application/json"}};
    // Only the order changes: content-type then precedes anthropic-version.
    if (form == RequestForm::Aside) std::swap(headers[1], headers[2]);
    return headers;
}

host::HttpRequest anthropic_request(const ChatRequest& chat) {
    json messages = json::array();
    for (const json& message : chat.messages) messages.push_back(message);
    json body = {{"max_tokens", chat.max_tokens}, {"messages", std::move(messages)}, {"model", chat.model}};
    // Optional fields are added only when set, so an absent one is left out of the body and not
    // sent as null.
    if (chat.stream) body["stream"] = true;
    if (chat.system) body["system"] = *chat.system;
    if (chat.tools) body["tools"] = *chat.tools;
    return chat_post(chat, anthropic_headers(chat.key.value_or(""), chat.form), body);
}

std::string anthropic_reply_text(const json& reply) {
    const json* content = find_member(reply, "content");
    // The empty test must precede front(), which is undefined on an empty array. Only the first
    // block's text is returned.
    if (!content || !content->is_array() || content->empty()) return {};
    return std::string(text_member(content->front(), "text"));
}

const std::string* anthropic_delta_text(const json& event) { return text_at(event, {"delta", "text"}); }

}  // namespace quorvane::agent

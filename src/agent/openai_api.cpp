/*
 * Builds a chat-completions POST from a ChatRequest and picks the answer text out of whole replies
 * and streamed chunks. openai_request assembles the body from the converted messages and the
 * tools, then hands it to chat_post with the headers. Nothing is kept between calls.
 */
#include "agent/openai_api.h"

#include <utility>

#include "agent/json_fields.h"
#include "agent/openai_messages.h"

namespace quorvane::agent {

using nlohmann::json;

host::HttpHeaders openai_headers(const std::optional<std::string>& key, RequestForm form) {
    host::HttpHeaders headers;
    // Exactly one of the two form checks holds, so the content type goes out once, on whichever
    // side of the key it lands.
    if (form == RequestForm::Turn) headers.emplace_back("Content-Type", "application/json");
    if (key) headers.emplace_back("Authorization", "Bearer " + *key);
    if (form != RequestForm::Turn) headers.emplace_back("content-type", "application/json");
    return headers;
}

json openai_tools(const json& catalog) {
    json tools = json::array();
    for (const json& tool : catalog) {
        auto member = [&](std::string_view key) {
            const json* found = find_member(tool, key);
            return found ? *found : json(nullptr);
        };
        tools.push_back({{"type", "function"},
                         {"function",
                          {{"name", member("name")},
                           {"description", member("description")},
                           {"parameters", member("input_schema")}}}});
    }
    return tools;
}

host::HttpRequest openai_request(const ChatRequest& chat) {
    json body = {{"max_tokens", chat.max_tokens},
                 {"messages", to_openai_messages(chat.messages, chat.system)},
                 {"model", chat.model}};
    if (chat.stream) body["stream"] = true;
    // An absent catalog and an empty one both leave the tools member out, rather than sending an
    // empty array.
    if (chat.tools && !chat.tools->empty()) body["tools"] = openai_tools(*chat.tools);
    return chat_post(chat, openai_headers(chat.key, chat.form), body);
}

std::string openai_reply_text(const json& reply) {
    const json* choices = find_member(reply, "choices");
    // The emptiness check must come before front(), which is undefined on an empty array.
    if (!choices || !choices->is_array() || choices->empty()) return {};
    const json* message = find_member(choices->front(), "message");
    return message ? std::string(text_member(*message, "content")) : std::string();
}

const std::string* openai_delta_text(const json& chunk) { return text_at(chunk, {"choices", "0", "delta", "content"}); }

}  // namespace quorvane::agent

#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/chat_request.h"
#include "host/http_client.h"

// The OpenAI-compatible chat-completions API, which OpenAI, Gemini, OpenRouter and custom
// endpoints speak: the requests the agent sends and the pieces of the replies it reads. The
// conversation travels converted to chat messages; streamed chunks are decoded by the
// OpenAI-compatible stream decoder.
namespace quorvane::agent {

// The JSON content type and, with a key, "Authorization: Bearer {key}" (an empty key is sent
// empty). The turn names the content type first; the classifier and the aside question name it
// after the key, in lower case.
host::HttpHeaders openai_headers(const std::optional<std::string>& key, RequestForm form);

// POST to chat.url: max_tokens, the messages converted (after the system message when there is
// a system text), model, then stream, and the tools when the catalog holds any.
host::HttpRequest openai_request(const ChatRequest& chat);

// The catalog as function tools; a member a catalog entry lacks is sent as null.
nlohmann::json openai_tools(const nlohmann::json& catalog);

// The message content of the first choice of a whole reply; empty when there is none.
std::string openai_reply_text(const nlohmann::json& reply);

// The text a streamed chunk's first choice carries ("/choices/0/delta/content"); null when it
// carries none.
const std::string* openai_delta_text(const nlohmann::json& chunk);

}  // namespace quorvane::agent

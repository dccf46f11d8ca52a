#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/chat_request.h"
#include "host/http_client.h"

// Anthropic's Messages API: the requests the agent sends it and the pieces of its replies the
// agent reads. Its streamed events are decoded by the Anthropic stream decoder.
namespace quorvane::agent {

constexpr std::string_view anthropic_version = "2023-06-01";

// x-api-key (an empty key is sent empty), anthropic-version and the JSON content type; an aside
// question names the content type before the version.
host::HttpHeaders anthropic_headers(std::string_view key, RequestForm form);

// POST to chat.url: max_tokens, messages as they stand, model, then stream, system and tools as
// far as the request has them.
host::HttpRequest anthropic_request(const ChatRequest& chat);

// The text of the first content block of a whole reply; empty when there is none.
std::string anthropic_reply_text(const nlohmann::json& reply);

// The text a streamed event's delta carries ("/delta/text"); null when it carries none.
const std::string* anthropic_delta_text(const nlohmann::json& event);

}  // namespace quorvane::agent

#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "host/http_client.h"

// One request to a chat model before it takes a service's form. Each wire API has a module of
// its own that gives it that form, headers included, and reads the API's replies; the turn's
// backend, the routing classifiers and the aside questions all go through them.
namespace quorvane::agent {

// The APIs the model services speak: Anthropic's Messages, or OpenAI-compatible chat completions.
enum class WireFormat { Anthropic, OpenAi };

// Which of the agent's requests it is. Each form has its own order of the service's headers,
// and the services' fakes in the tests hold them to it.
enum class RequestForm { Turn, Classifier, Aside };

struct ChatRequest {
    RequestForm form = RequestForm::Turn;
    std::string url;
    std::optional<std::string> key;  // none: no credential header at all (a custom endpoint)
    host::HttpHeaders extra_headers;  // after the API's own
    std::string_view model;
    int max_tokens = 0;
    std::span<const nlohmann::json> messages;  // in the conversation record's form
    std::optional<std::string_view> system;    // none: no system text
    const nlohmann::json* tools = nullptr;     // the tool catalog; null: no tools
    bool stream = false;                       // false: no stream member
};

// The POST request in the API's form, its body compact JSON with the keys sorted.
host::HttpRequest chat_http_request(WireFormat, const ChatRequest&);

// For the wire modules: the POST to chat.url with the API's `headers`, then the request's extra
// ones, and `body` as compact JSON.
host::HttpRequest chat_post(const ChatRequest& chat, host::HttpHeaders headers, const nlohmann::json& body);

// The text of a whole reply that was not streamed; empty when it holds none.
std::string chat_reply_text(WireFormat, const nlohmann::json& reply);

}  // namespace quorvane::agent

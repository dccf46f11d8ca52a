#include "agent/model_routing.h"

#include <array>
#include <optional>
#include <nlohmann/json.hpp>
#include <span>

#include "agent/agent_state.h"
#include "agent/chat_request.h"
#include "agent/model_ids.h"
#include "core/ascii.h"
#include "core/bytes.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/log_escape.h"
#include "core/utf8.h"
#include "host/http_status.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;

constexpr std::string_view log_target = "runtime::llm";

constexpr std::string_view classifier_prompt =
    "Classify this user message into one of three categories.\n"
    "LIGHT = a greeting, short question, file listing, status check, or anything trivial that doesn't require "
    "programming.\n"
    "CODING = wants code written, a feature added, a bug fixed, or a straightforward implementation task.\n"
    "COMPLEX = requires deep architectural reasoning, multi-file refactoring, debugging a subtle/hard bug, designing "
    "a new system from scratch, or a task that needs careful planning.\n\n"
    "Message: {}\n\n"
    "Answer with exactly one word: LIGHT, CODING, or COMPLEX.";

// A classifier's answer is a word; the log shows at most this much of whatever came, or of the
// parser's complaint about it.
constexpr size_t max_logged_answer_bytes = 200;
// A failed request's error may quote what the service sent.
constexpr size_t max_logged_error_bytes = 1000;
// Deeper JSON is no classifier reply.
constexpr size_t max_reply_nesting = 64;

constexpr std::array<std::string_view, 18> trivial_prefixes = {
    "hi ",   "hello", "hey", "thanks", "thx", "ok",   "yes ",   "no ",  "what",
    "where", "when",  "why", "how",    "show", "list", "status", "help", "explain",
};

// One classifier: the provider whose service it asks, the model it asks there, and what it
// makes of the answer.
struct ClassifierInfo {
    std::string_view name;
    ProviderKind service;
    std::string_view model;
    // The model for an answer, trimmed and upper-cased; nothing for the fallback.
    std::optional<std::string_view> (*model_for)(std::string_view answer);
    // The model when the classifier cannot be asked, fails, or its answer names nothing.
    std::string (*fallback)(std::string_view redacted_text);
};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::optional<std::string_view> claude_for(std::string_view answer) {
    if (contains(answer, "COMPLEX")) return model_id::claude_opus;
    if (contains(answer, "CODING")) return model_id::claude_sonnet;
    if (contains(answer, "LIGHT")) return model_id::claude_haiku;
    return std::nullopt;
}

std::optional<std::string_view> gpt_for(std::string_view answer) {
    if (contains(answer, "COMPLEX") || contains(answer, "CODING")) return model_id::gpt;
    return std::nullopt;
}

std::string gpt_mini(std::string_view) { return std::string(model_id::gpt_mini); }

constexpr ClassifierInfo haiku = {"classify_with_haiku", ProviderKind::Anthropic, model_id::claude_haiku, claude_for,
                                   route_model_heuristic};
constexpr ClassifierInfo openai_nano = {"classify_with_openai_nano", ProviderKind::OpenAi, model_id::gpt_nano, gpt_for,
                                         gpt_mini};

// The classifier's answer, trimmed and upper-cased; else what failed, as the line after the
// classifier's name tells it.
Result<std::string> ask_classifier(const AgentState& state, const ClassifierInfo& classifier,
                                          std::string_view key, std::string_view redacted_text,
                                          std::chrono::milliseconds timeout) {
    const ProviderInfo& service = provider_info(classifier.service);
    const json message = {{"role", "user"}, {"content", fmt::format(classifier_prompt, redacted_text)}};
    ChatRequest chat;
    chat.form = RequestForm::Classifier;
    chat.url = provider_endpoint({classifier.service, {}}, state.endpoints);
    chat.key = std::string(key);
    chat.model = classifier.model;
    chat.max_tokens = classifier_max_tokens;
    chat.messages = std::span(&message, 1);
    const host::HttpRequest request = chat_http_request(service.wire, chat);

    Result<host::HttpResponse> response = state.http_client
                                              ? (*state.http_client)->send(request, {max_classifier_body_bytes, timeout})
                                              : Result<host::HttpResponse>(state.http_client.error());
    if (!response) {
        const Error& error = response.error();
        // The client reads the body before it answers; a body it could not read is a reply
        // that cannot be parsed.
        const bool body_failed = error.message().starts_with("body: ");
        return Error::msg("{}: {}", body_failed ? "parse failed" : "request failed",
                          core::loggable_text(error.to_string(), max_logged_error_bytes));
    }
    if (response->status < 200 || response->status > 299)
        return Error::msg("HTTP {}", host::status_with_reason(response->status));
    const std::string_view reply_text = core::bytes_text(response->body);
    if (core::json_nesting_depth(reply_text) > max_reply_nesting)
        return Error::msg("parse failed: nested deeper than {} levels", max_reply_nesting);
    json reply;
    try {
        reply = json::parse(reply_text);
    } catch (const json::exception& e) {
        // The parser quotes what it read last: text of the service's.
        return Error::msg("parse failed: {}", core::loggable_text(e.what(), max_logged_answer_bytes));
    }
    std::string answer = core::ascii_upper(core::trim_unicode(chat_reply_text(service.wire, reply)));
    log::info(log_target, "{} → {}", classifier.name, core::loggable_text(answer, max_logged_answer_bytes));
    return answer;
}

// The classifier's model for the text, or its fallback.
std::string classify(const AgentState& state, const ClassifierInfo& classifier, std::string_view redacted_text,
                     std::chrono::milliseconds timeout) {
    const std::string* key = state.key(provider_info(classifier.service).key);
    if (!key || key->empty()) return classifier.fallback(redacted_text);
    const Result<std::string> answer = ask_classifier(state, classifier, *key, redacted_text, timeout);
    if (!answer) log::warn(log_target, "{} {}", classifier.name, answer.error().message());
    else if (const auto model = classifier.model_for(*answer)) return std::string(*model);
    return classifier.fallback(redacted_text);
}

std::string classify_with_haiku(const AgentState& state, std::string_view redacted_text,
                                std::chrono::milliseconds timeout) {
    return classify(state, haiku, redacted_text, timeout);
}

std::string classify_with_openai_nano(const AgentState& state, std::string_view redacted_text,
                                      std::chrono::milliseconds timeout) {
    return classify(state, openai_nano, redacted_text, timeout);
}

}  // namespace

std::string route_model(const AgentState& state, std::string_view redacted_text,
                        std::chrono::milliseconds classifier_timeout) {
    if (state.model_choice) return *state.model_choice;
    const ProviderInfo& info = provider_info(state.provider);
    switch (info.classifier) {
        case Classifier::Haiku: return classify_with_haiku(state, redacted_text, classifier_timeout);
        case Classifier::OpenAiNano: return classify_with_openai_nano(state, redacted_text, classifier_timeout);
        case Classifier::None: break;
    }
    return std::string(info.routed_model);
}

std::string route_model_heuristic(std::string_view text) {
    const std::string lowered = core::ascii_lower(core::trim_unicode(text));
    const size_t words = core::split_unicode_whitespace(text).size();
    bool trivial = false;
    for (std::string_view prefix : trivial_prefixes) {
        const std::string_view bare = prefix.ends_with(' ') ? prefix.substr(0, prefix.size() - 1) : prefix;
        if (lowered.starts_with(prefix) || lowered == bare) trivial = true;
    }
    return std::string(words < 4 || (words < 12 && trivial) ? model_id::claude_haiku : model_id::claude_sonnet);
}

}  // namespace quorvane::agent

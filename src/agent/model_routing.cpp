#include "agent/model_routing.h"

#include <array>
#include <optional>
#include <nlohmann/json.hpp>

#include "agent/agent_state.h"
#include "agent/json_fields.h"
#include "core/ascii.h"
#include "core/json_depth.h"
#include "core/log.h"
#include "core/log_escape.h"
#include "core/utf8.h"
#include "host/http_status.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;

constexpr std::string_view log_target = "runtime::llm";

constexpr std::string_view haiku_model = "claude-haiku-4-5-20251001";
constexpr std::string_view sonnet_model = "claude-sonnet-4-6";
constexpr std::string_view opus_model = "claude-opus-4-6";
constexpr std::string_view nano_model = "gpt-5.4-nano";
constexpr std::string_view gpt_model = "gpt-5.4";
constexpr std::string_view gpt_mini_model = "gpt-5.4-mini";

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

// One classifier: where it posts, how it authenticates, and where its answer lies.
struct Classifier {
    std::string_view name;
    std::string url;
    host::HttpHeaders headers;
    std::string_view model;
    std::string (*answer_of)(const json& reply);
};

// `value` as a string, or empty for anything else.
std::string string_or_empty(const json* value) {
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

const json* member(const json* value, std::string_view key) { return value ? find_member(*value, key) : nullptr; }

const json* first_element(const json* value) {
    return value && value->is_array() && !value->empty() ? &value->front() : nullptr;
}

std::string anthropic_answer(const json& reply) {
    return string_or_empty(member(first_element(member(&reply, "content")), "text"));
}

std::string openai_answer(const json& reply) {
    return string_or_empty(member(member(first_element(member(&reply, "choices")), "message"), "content"));
}

// The classifier's answer, trimmed and upper-cased; nothing when it failed (logged here).
std::optional<std::string> ask_classifier(const AgentState& state, const Classifier& classifier,
                                          std::string_view redacted_text, std::chrono::milliseconds timeout) {
    const json body = {
        {"max_tokens", classifier_max_tokens},
        {"messages", json::array({json{{"role", "user"}, {"content", fmt::format(classifier_prompt, redacted_text)}}})},
        {"model", classifier.model},
    };
    const std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
    host::HttpRequest request;
    request.method = host::HttpMethod::Post;
    request.url = classifier.url;
    request.headers = classifier.headers;
    request.body.assign(text.begin(), text.end());

    Result<host::HttpResponse> response = state.http_client
                                              ? (*state.http_client)->send(request, {max_classifier_body_bytes, timeout})
                                              : Result<host::HttpResponse>(state.http_client.error());
    if (!response) {
        const Error& error = response.error();
        // The client reads the body before it answers; a body it could not read is a reply
        // that cannot be parsed.
        const bool body_failed = error.message().starts_with("body: ");
        log::warn(log_target, "{} {}: {}", classifier.name, body_failed ? "parse failed" : "request failed",
                  core::loggable_text(error.to_string(), max_logged_error_bytes));
        return std::nullopt;
    }
    if (response->status < 200 || response->status > 299) {
        log::warn(log_target, "{} HTTP {}", classifier.name, host::status_with_reason(response->status));
        return std::nullopt;
    }
    const std::string_view reply_text(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    if (core::json_nesting_depth(reply_text) > max_reply_nesting) {
        log::warn(log_target, "{} parse failed: nested deeper than {} levels", classifier.name, max_reply_nesting);
        return std::nullopt;
    }
    json reply;
    try {
        reply = json::parse(reply_text);
    } catch (const json::exception& e) {
        // The parser quotes what it read last: text of the service's.
        log::warn(log_target, "{} parse failed: {}", classifier.name, core::loggable_text(e.what(), max_logged_answer_bytes));
        return std::nullopt;
    }
    std::string answer = core::ascii_upper(core::trim_unicode(classifier.answer_of(reply)));
    log::info(log_target, "{} → {}", classifier.name, core::loggable_text(answer, max_logged_answer_bytes));
    return answer;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

std::string classify_with_haiku(const AgentState& state, std::string_view redacted_text,
                                std::chrono::milliseconds timeout) {
    const Classifier classifier{"classify_with_haiku",
                                state.endpoints.anthropic + "/v1/messages",
                                {{"x-api-key", state.anthropic_key},
                                 {"anthropic-version", "2023-06-01"},
                                 {"content-type", "application/json"}},
                                haiku_model,
                                anthropic_answer};
    const auto answer = ask_classifier(state, classifier, redacted_text, timeout);
    if (answer) {
        if (contains(*answer, "COMPLEX")) return std::string(opus_model);
        if (contains(*answer, "CODING")) return std::string(sonnet_model);
        if (contains(*answer, "LIGHT")) return std::string(haiku_model);
    }
    return route_model_heuristic(redacted_text);
}

std::string classify_with_openai_nano(const AgentState& state, std::string_view redacted_text,
                                      std::chrono::milliseconds timeout) {
    const Classifier classifier{"classify_with_openai_nano",
                                state.endpoints.openai + "/v1/chat/completions",
                                {{"Authorization", "Bearer " + state.openai_key}, {"content-type", "application/json"}},
                                nano_model,
                                openai_answer};
    const auto answer = ask_classifier(state, classifier, redacted_text, timeout);
    if (answer && (contains(*answer, "COMPLEX") || contains(*answer, "CODING"))) return std::string(gpt_model);
    return std::string(gpt_mini_model);
}

}  // namespace

std::string route_model(const AgentState& state, std::string_view redacted_text,
                        std::chrono::milliseconds classifier_timeout) {
    if (state.model_choice) return *state.model_choice;
    switch (state.provider.kind) {
        case ProviderKind::Anthropic:
        case ProviderKind::ClaudeCli:
            // The claude program runs the turn, but the choice of its model is asked over HTTP.
            if (state.anthropic_key.empty()) return route_model_heuristic(redacted_text);
            return classify_with_haiku(state, redacted_text, classifier_timeout);
        case ProviderKind::OpenAi:
            if (state.openai_key.empty()) return std::string(gpt_mini_model);
            return classify_with_openai_nano(state, redacted_text, classifier_timeout);
        case ProviderKind::Gemini:
            return "gemini-2.5-flash";
        case ProviderKind::GeminiCli:
        case ProviderKind::CodexCli:
            return "auto";
        case ProviderKind::OpenRouter:
            return "minimax/minimax-m2.7";
        case ProviderKind::Custom:
            return "llama3";
    }
    return route_model_heuristic(redacted_text);
}

std::string route_model_heuristic(std::string_view text) {
    const std::string lowered = core::ascii_lower(core::trim_unicode(text));
    const size_t words = core::split_unicode_whitespace(text).size();
    bool trivial = false;
    for (std::string_view prefix : trivial_prefixes) {
        const std::string_view bare = prefix.ends_with(' ') ? prefix.substr(0, prefix.size() - 1) : prefix;
        if (lowered.starts_with(prefix) || lowered == bare) trivial = true;
    }
    return std::string(words < 4 || (words < 12 && trivial) ? haiku_model : sonnet_model);
}

}  // namespace quorvane::agent

#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// Which model a turn talks to: a fixed choice as it stands, else by provider, for the Anthropic
// and OpenAI providers by asking a small model how hard the message is. Runs on the worker.
namespace quorvane::agent {

struct AgentState;

// A classifier request, head and body together, may take this long; the turn waits meanwhile
// and reads no cancel.
constexpr int classifier_timeout_ms = 10'000;
// The one-word answer's budget.
constexpr int classifier_max_tokens = 8;
// A classifier's reply is a few hundred bytes; more is no answer.
constexpr uint64_t max_classifier_body_bytes = 64 * 1024;

// The turn's model for the redacted user text. Never fails: every classifier failure is logged
// and falls back.
std::string route_model(const AgentState& state, std::string_view redacted_text,
                        std::chrono::milliseconds classifier_timeout = std::chrono::milliseconds(classifier_timeout_ms));

// A model picked without asking one: the light model for fewer than 4 words, or fewer than 12
// beginning like a greeting or a question; else the coding model.
std::string route_model_heuristic(std::string_view text);

}  // namespace quorvane::agent

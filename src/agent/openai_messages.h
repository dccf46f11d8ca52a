#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The conversation record holds Anthropic-form messages; the OpenAI-compatible providers read
// chat messages instead. The record itself never changes: each request converts it anew.
namespace quorvane::agent {

struct AgentState;

// The system message with `system_prompt` (none: no system message), then each stored message
// converted: assistant tool calls carry their arguments as JSON text, each tool result becomes a
// tool message ahead of the user text it came with, and images are left out (only the Anthropic
// provider sees them). Messages of any other role or content are left out. Never fails.
nlohmann::json to_openai_messages(std::span<const nlohmann::json> history,
                                  std::optional<std::string_view> system_prompt);

}  // namespace quorvane::agent

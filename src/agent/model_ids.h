#pragma once
#include <optional>
#include <string>
#include <string_view>

// Every model id the agent names itself, in one place: the aliases users type, automatic
// routing and its classifiers, the providers' defaults and the aside questions. They are the
// outside services' own names and are sent as they stand.
namespace quorvane::agent::model_id {

constexpr std::string_view claude_opus = "claude-opus-4-6";
constexpr std::string_view claude_sonnet = "claude-sonnet-4-6";
constexpr std::string_view claude_haiku = "claude-haiku-4-5-20251001";
// What every Anthropic id begins with; the coding-agent programs other than claude are never
// handed one.
constexpr std::string_view claude_prefix = "claude-";

constexpr std::string_view gpt = "gpt-5.4";
constexpr std::string_view gpt_mini = "gpt-5.4-mini";
constexpr std::string_view gpt_nano = "gpt-5.4-nano";
constexpr std::string_view gpt_4o_mini = "gpt-4o-mini";

constexpr std::string_view gemini_flash = "gemini-2.5-flash";
constexpr std::string_view minimax = "minimax/minimax-m2.7";
constexpr std::string_view llama3 = "llama3";

// Automatic routing as a model choice shows it; handed to codex and gemini it lets the program
// pick its own model.
constexpr std::string_view automatic = "auto";

// A model choice as it is shown and logged: the model's id, or "auto".
inline std::string choice_text(const std::optional<std::string>& choice) {
    return choice.value_or(std::string(automatic));
}

}  // namespace quorvane::agent::model_id

#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Reading the arguments of a tool call, the JSON object the model wrote: a member that is
// missing or of another kind reads as nothing.
namespace quorvane::agent_tools {

// A text argument: the member when it is a JSON string; nothing for any other kind or none.
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key);
// The same, with the empty text for nothing.
std::string text_arg_or_empty(const nlohmann::json& args, std::string_view key);
// A count: a non-negative JSON integer; nothing for fractions, negatives, strings and the rest.
std::optional<uint64_t> count_value(const nlohmann::json& value);
std::optional<uint64_t> count_arg(const nlohmann::json& args, std::string_view key);

}  // namespace quorvane::agent_tools

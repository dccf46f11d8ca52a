/*
 * Looks up single members of a tool call's JSON arguments and hands back their values, text as a
 * copy that no longer depends on the JSON.
 */
#include "agent_tools/tool_args.h"
#include "core/json_member.h"

namespace quorvane::agent_tools {

using nlohmann::json;

std::optional<std::string> text_arg(const json& args, std::string_view key) {
    const std::string* text = core::string_member(args, key);
    if (!text) return std::nullopt;
    return *text;
}

std::string text_arg_or_empty(const json& args, std::string_view key) { return text_arg(args, key).value_or(""); }

std::optional<uint64_t> count_value(const json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    // Covers integers stored as signed, as JSON built in code may hold them: 5 passes, -1 does
    // not, and 5.0 is a float and fails both tests.
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
    return std::nullopt;
}

std::optional<uint64_t> count_arg(const json& args, std::string_view key) {
    const json* member = core::find_member(args, key);
    return member ? count_value(*member) : std::nullopt;
}

}  // namespace quorvane::agent_tools

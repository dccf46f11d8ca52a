#include "agent_tools/tool_args.h"

namespace quorvane::agent_tools {

using nlohmann::json;

std::optional<std::string> text_arg(const json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string text_arg_or_empty(const json& args, std::string_view key) { return text_arg(args, key).value_or(""); }

std::optional<uint64_t> count_value(const json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
    return std::nullopt;
}

std::optional<uint64_t> count_arg(const json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    return it == args.end() ? std::nullopt : count_value(*it);
}

}  // namespace quorvane::agent_tools

#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Reading the members of JSON the agent did not write itself (model replies, tool arguments,
// resumed records), which may hold anything.
namespace quorvane::agent {

// The member `key` when `value` is an object that has it; null otherwise.
inline const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The text of member `key`; empty when `value` is no object or the member no string.
inline std::string_view text_member(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* member = find_member(value, key);
    return member && member->is_string() ? std::string_view(member->get_ref<const std::string&>())
                                         : std::string_view();
}

}  // namespace quorvane::agent

#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// Reading the members of JSON we did not write ourselves (model replies, tool arguments, resumed
// records, manifests), which may hold anything: nothing here throws.
namespace quorvane::core {

// The member `key` when `value` is an object that has it; null otherwise.
inline const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}
inline nlohmann::json* find_member(nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The string member `key`; null when `value` is no object or the member no string.
inline const std::string* string_member(const nlohmann::json& value, std::string_view key) {
    const nlohmann::json* member = find_member(value, key);
    return member && member->is_string() ? member->get_ptr<const std::string*>() : nullptr;
}
inline std::string* string_member(nlohmann::json& value, std::string_view key) {
    nlohmann::json* member = find_member(value, key);
    return member && member->is_string() ? member->get_ptr<std::string*>() : nullptr;
}

// The text of member `key`; empty when `value` is no object or the member no string.
inline std::string_view text_member(const nlohmann::json& value, std::string_view key) {
    const std::string* text = string_member(value, key);
    return text ? std::string_view(*text) : std::string_view();
}

}  // namespace quorvane::core

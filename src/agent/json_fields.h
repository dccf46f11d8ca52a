#pragma once
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/json_member.h"

// The agent reads model replies, tool arguments and resumed records through core's member
// readers, by their short names.
namespace quorvane::agent {

using core::find_member;
using core::string_member;
using core::text_member;

// One step of a JSON pointer: the member `key` of an object, or the element of an array whose
// index `key` writes in decimal (no leading zero); null when there is none.
inline const nlohmann::json* pointer_step(const nlohmann::json& value, std::string_view key) {
    if (value.is_object()) return find_member(value, key);
    if (!value.is_array() || key.empty() || key.size() > 9 || (key.size() > 1 && key.front() == '0')) return nullptr;
    size_t index = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<size_t>(c - '0');
    }
    return index < value.size() ? &value[index] : nullptr;
}

// The text at the JSON pointer made of `steps`; null when it is missing or no string.
inline const std::string* text_at(const nlohmann::json& value, std::initializer_list<std::string_view> steps) {
    const nlohmann::json* at = &value;
    for (std::string_view key : steps)
        if (!(at = pointer_step(*at, key))) return nullptr;
    return at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

}  // namespace quorvane::agent

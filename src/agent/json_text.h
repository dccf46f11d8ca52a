#pragma once
#include <nlohmann/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::agent {

// Compact JSON text of a value the agent sends or stores. Text from outside (a model's reply, a
// file) may hold invalid UTF-8; it is written as U+FFFD rather than thrown on.
inline std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The same text appended to `bytes`, written there directly: a request body of a long
// conversation is not held twice.
void append_compact_json(const nlohmann::json& value, std::vector<uint8_t>& bytes);

}  // namespace quorvane::agent

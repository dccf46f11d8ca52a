#pragma once
#include <cstdlib>
#include <optional>
#include <string>

namespace quorvane::core {

// The environment variable `name` as the process has it; nothing when it is unset.
inline std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// As env_value, but only an absolute path counts; anything else is as if unset.
inline std::optional<std::string> absolute_env_path(const char* name) {
    std::optional<std::string> value = env_value(name);
    if (!value || !value->starts_with('/')) return std::nullopt;
    return value;
}

}  // namespace quorvane::core

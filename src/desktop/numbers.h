#pragma once
// Whole numbers as command lines and settings write them.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvane::desktop {

// A decimal number with nothing before or after it; nothing for anything else.
inline std::optional<uint32_t> parse_u32(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace quorvane::desktop

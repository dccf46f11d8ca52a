#pragma once
#include <string>
#include <string_view>

namespace quorvane::core {

// Case folding of the ASCII letters alone, for protocol words (header names, media types,
// commands): bytes past 0x7F pass unchanged, whatever the locale says.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace quorvane::core

#pragma once
#include <string>
#include <string_view>

namespace quorvane::core {

// `text` between double quotes as fixture reports and path refusals show it, so that an
// invisible difference shows: backslash and quote escaped; tab, carriage return, line feed and NUL as \t \r \n \0;
// other non-printable characters (categories Cc Cf Cs Co Cn Zl Zp, and Zs but the blank) and
// combining marks (Grapheme_Extend) as \u{hex}. Invalid UTF-8 shows as U+FFFD.
std::string debug_text(std::string_view text);

}  // namespace quorvane::core

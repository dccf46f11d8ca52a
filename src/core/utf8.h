#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {

// True for the code points Unicode lists as White_Space.
bool is_unicode_whitespace(char32_t);

// Decodes the code point at `pos`; invalid or truncated sequences decode as U+FFFD of length 1.
char32_t decode_utf8_at(std::string_view text, size_t pos, size_t* length);

// Trims Unicode whitespace from both ends.
std::string_view trim_unicode(std::string_view text);

// Splits at runs of Unicode whitespace; no empty words.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The first Unicode whitespace character of `text`: its byte offset and length, or npos.
size_t find_unicode_whitespace(std::string_view text, size_t* length);

// Replaces invalid UTF-8 with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace quorvane::core

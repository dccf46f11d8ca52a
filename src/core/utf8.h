#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::core {

// True for the code points Unicode lists as White_Space.
bool is_unicode_whitespace(char32_t);

// The encoding of U+FFFD, what every invalid sequence becomes.
inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Decodes the code point at `pos` < text.size(). An invalid sequence decodes as U+FFFD whose
// length is the maximal invalid subsequence: the lead byte and the continuation bytes that
// could still have begun a valid character (at least one byte).
char32_t decode_utf8_at(std::string_view text, size_t pos, size_t* length);

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes not ending inside a character: the
// cut moves back over up to three continuation bytes, keeping or dropping a whole character; a
// longer run is no character and is cut at `max_bytes`. Text within `max_bytes` comes back whole.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// The number of characters in well-formed `text`: the bytes that are not continuation bytes.
size_t utf8_char_count(std::string_view text);

// Trims Unicode whitespace from both ends.
std::string_view trim_unicode(std::string_view text);
// Trims Unicode whitespace from the start only.
std::string_view trim_unicode_start(std::string_view text);

// Splits at runs of Unicode whitespace; no empty words.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// The first Unicode whitespace character of `text`: its byte offset and length, or npos.
size_t find_unicode_whitespace(std::string_view text, size_t* length);

// Replaces each maximal invalid subsequence with one U+FFFD; valid text comes back unchanged.
std::string sanitize_utf8(std::string_view bytes);
std::string sanitize_utf8(std::span<const uint8_t> bytes);

}  // namespace quorvane::core

/*
 * Byte-by-byte checks of HTTP header names and values that ignore the locale and look at the whole
 * view, so an embedded NUL is refused too.
 */
#include "host/header_check.h"

#include <algorithm>

namespace quorvane::host {
namespace {

bool is_token_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
    // all_of holds for an empty range, so emptiness needs its own test.
    return !name.empty() &&
           std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value, HeaderValueBytes bytes) {
    const unsigned char last = bytes == HeaderValueBytes::Ascii ? 0x7e : 0xff;
    return std::all_of(value.begin(), value.end(), [last](char c) {
        // Unsigned, or 0xE9 could compare as a negative number instead of 233.
        const unsigned char b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7f && b <= last);
    });
}

}  // namespace quorvane::host

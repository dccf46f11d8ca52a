/*
 * Quotes text for display in one pass, a code point at a time. The short escapes are tried first,
 * then the Unicode properties decide between a hex escape and the text's own bytes.
 */
#include "core/debug_text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/utf8.h"

namespace quorvane::core {

namespace {

bool shows_as_escape(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR: return true;
    case U_SPACE_SEPARATOR: return cp != U' ';
    default: break;
    }
    // A combining mark would otherwise fuse with the quote or the character before it.
    return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
}

}  // namespace

std::string debug_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < text.size()) {
        size_t length = 0;
        const char32_t cp = decode_utf8_at(text, i, &length);
        switch (cp) {
        case U'\\': out += "\\\\"; break;
        case U'"': out += "\\\""; break;
        case U'\t': out += "\\t"; break;
        case U'\r': out += "\\r"; break;
        case U'\n': out += "\\n"; break;
        case U'\0': out += "\\0"; break;
        default:
            if (shows_as_escape(cp)) {
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(cp));
            } else if (cp == 0xFFFD) {
                out += replacement_character;  // a broken sequence too
            } else {
                out += text.substr(i, length);
            }
            break;
        }
        // The decoder's length must be above zero, or the loop would never end.
        i += length;
    }
    out += '"';
    return out;
}

}  // namespace quorvane::core

#include "core/utf8.h"

#include <cstdint>
#include <cstring>

#include "core/bytes.h"

namespace quorvane::core {

bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// One U+FFFD per maximal invalid subsequence (the rule of the common lossy decoders and
// browsers): the lead byte's allowed second-byte range rules out overlongs, surrogates and
// code points past U+10FFFF, so a truncated but well-begun sequence is one replacement.
char32_t decode_utf8_at(std::string_view s, size_t pos, size_t* length) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    *length = 1;
    if (b0 < 0x80) return b0;
    size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;   // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) { need = 1; cp = b0 & 0x1F; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2; cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3; cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0xFFFD;
    }
    size_t j = 1;
    for (; j <= need && pos + j < s.size(); ++j) {
        const unsigned char b = byte(pos + j);
        if (b < (j == 1 ? lo : 0x80) || b > (j == 1 ? hi : 0xBF)) break;
        cp = (cp << 6) | (b & 0x3F);
    }
    *length = j;
    if (j <= need) return 0xFFFD;
    return cp;
}

bool is_valid_utf8(std::string_view text) {
    for (size_t pos = 0; pos < text.size();) {
        // Most text is ASCII: eight bytes at a time while none of them has its high bit set.
        if (pos + 8 <= text.size()) {
            uint64_t word;
            std::memcpy(&word, text.data() + pos, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        size_t length = 0;
        if (decode_utf8_at(text, pos, &length) == 0xFFFD && text.substr(pos, length) != replacement_character)
            return false;
        pos += length;
    }
    return true;
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // A character has at most three continuation bytes after its lead byte.
    constexpr size_t max_continuation_bytes = 3;
    auto continuation = [&](size_t at) { return (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80; };
    size_t end = max_bytes;
    for (size_t back = 0; back < max_continuation_bytes && end > 0 && continuation(end); ++back) --end;
    // A longer run is no character: it is cut where the limit falls, so a reader taking the text
    // in pieces of `max_bytes` still moves on.
    if (continuation(end)) return text.substr(0, max_bytes);
    return text.substr(0, end);
}

size_t utf8_char_count(std::string_view text) {
    size_t chars = 0;
    for (const char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return chars;
}

std::string_view trim_unicode_start(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t len;
        char32_t c = decode_utf8_at(text, start, &len);
        if (!is_unicode_whitespace(c)) break;
        start += len;
    }
    return text.substr(start);
}

std::string_view trim_unicode(std::string_view text) {
    text = trim_unicode_start(text);
    const size_t start = 0;
    size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last code point.
        size_t p = end - 1;
        while (p > start && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80 && end - p < 4) --p;
        size_t len;
        char32_t c = decode_utf8_at(text, p, &len);
        if (p + len != end || !is_unicode_whitespace(c)) break;
        end = p;
    }
    return text.substr(start, end - start);
}

size_t find_unicode_whitespace(std::string_view text, size_t* length) {
    for (size_t i = 0; i < text.size();) {
        size_t len;
        char32_t c = decode_utf8_at(text, i, &len);
        if (is_unicode_whitespace(c)) {
            *length = len;
            return i;
        }
        i += len;
    }
    *length = 0;
    return std::string_view::npos;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0, word_start = std::string_view::npos;
    while (i < text.size()) {
        size_t len;
        char32_t c = decode_utf8_at(text, i, &len);
        if (is_unicode_whitespace(c)) {
            if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, i - word_start));
            word_start = std::string_view::npos;
        } else if (word_start == std::string_view::npos) {
            word_start = i;
        }
        i += len;
    }
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        size_t len;
        const char32_t c = decode_utf8_at(bytes, i, &len);
        // A decoded U+FFFD of one to three bytes that are not its own encoding is a replacement.
        if (c == 0xFFFD && bytes.substr(i, len) != replacement_character) out += replacement_character;
        else out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

std::string sanitize_utf8(std::span<const uint8_t> bytes) {
    return sanitize_utf8(core::bytes_text(bytes));
}

}  // namespace quorvane::core

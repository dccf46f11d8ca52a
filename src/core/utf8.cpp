#include "core/utf8.h"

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

char32_t decode_utf8_at(std::string_view s, size_t pos, size_t* length) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    *length = 1;
    if (b0 < 0x80) return b0;
    size_t need;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) { need = 1; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { need = 2; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { need = 3; cp = b0 & 0x07; min = 0x10000; }
    else return 0xFFFD;
    if (pos + need >= s.size()) return 0xFFFD;
    for (size_t i = 1; i <= need; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) return 0xFFFD;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
    *length = need + 1;
    return cp;
}

std::string_view trim_unicode(std::string_view text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t len;
        char32_t c = decode_utf8_at(text, start, &len);
        if (!is_unicode_whitespace(c)) break;
        start += len;
    }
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
        char32_t c = decode_utf8_at(bytes, i, &len);
        if (c == 0xFFFD && !(len == 3 && bytes.substr(i, 3) == "\xEF\xBF\xBD")) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace quorvane::core

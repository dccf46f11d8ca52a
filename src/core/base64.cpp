#include "core/base64.h"

#include <array>

namespace quorvane::core {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t not_base64 = 0xFF;

constexpr std::array<uint8_t, 256> values = [] {
    std::array<uint8_t, 256> table{};
    table.fill(not_base64);
    for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    return table;
}();

}  // namespace

void base64_append(std::string& out, std::span<const uint8_t> bytes) {
    // Sized once and filled by index: blobs and screenshots run to many megabytes.
    const size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* to = out.data() + start;
    size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const uint32_t group = uint32_t{bytes[at]} << 16 | uint32_t{bytes[at + 1]} << 8 | bytes[at + 2];
        *to++ = alphabet[group >> 18];
        *to++ = alphabet[(group >> 12) & 63];
        *to++ = alphabet[(group >> 6) & 63];
        *to++ = alphabet[group & 63];
    }
    const size_t rest = bytes.size() - at;
    if (rest > 0) {
        const uint32_t group = uint32_t{bytes[at]} << 16 | (rest == 2 ? uint32_t{bytes[at + 1]} << 8 : 0);
        *to++ = alphabet[group >> 18];
        *to++ = alphabet[(group >> 12) & 63];
        *to++ = rest == 2 ? alphabet[(group >> 6) & 63] : '=';
        *to++ = '=';
    }
}

std::string base64_encode(std::span<const uint8_t> bytes) {
    std::string out;
    base64_append(out, bytes);
    return out;
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0)
        return Error::of(ErrorKind::InvalidData, "length {} is not a multiple of 4", text.size());
    size_t padding = 0;
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    const size_t symbols = text.size() - padding;
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    for (size_t i = 0; i < symbols; ++i) {
        const uint8_t value = values[static_cast<uint8_t>(text[i])];
        if (value == not_base64) {
            if (text[i] == '=') return Error::of(ErrorKind::InvalidData, "padding before the end at offset {}", i);
            return Error::of(ErrorKind::InvalidData, "invalid symbol at offset {}", i);
        }
        group = group << 6 | value;
        if (i % 4 == 3) {
            out.push_back(static_cast<uint8_t>(group >> 16));
            out.push_back(static_cast<uint8_t>(group >> 8));
            out.push_back(static_cast<uint8_t>(group));
            group = 0;
        }
    }
    // One "=" leaves 18 bits of which 16 are data; two leave 12 bits of which 8 are.
    if (padding == 1) {
        if ((group & 0x3) != 0) return Error::of(ErrorKind::InvalidData, "non-zero bits before the padding");
        out.push_back(static_cast<uint8_t>(group >> 10));
        out.push_back(static_cast<uint8_t>(group >> 2));
    } else if (padding == 2) {
        if ((group & 0xF) != 0) return Error::of(ErrorKind::InvalidData, "non-zero bits before the padding");
        out.push_back(static_cast<uint8_t>(group >> 4));
    }
    return out;
}

}  // namespace quorvane::core

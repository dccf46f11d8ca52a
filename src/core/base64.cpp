/*
 * Converts bytes to padded base64 text and back, both ways through a 24-bit group that holds three
 * bytes or four 6-bit symbols. One alphabet serves both directions, since the decoder's table is
 * derived from it at compile time. Decoding checks symbols, padding and length before it allocates
 * any output, and the spare bits of a short last group at the end.
 */
#include "core/base64.h"

#include <array>

namespace quorvane::core {

namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t not_base64 = 0xFF;

// The alphabet reversed, indexed by byte: 'A' gives 0 and '/' gives 63, so 0xFF can't clash with a
// symbol's value.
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
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters. The raw pointer
    // below has no bounds check, so this must equal what is written.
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
        // Missing bytes count as zero, which keeps the spare bits zero as decoding demands: the
        // single byte 0x4D becomes "TQ==".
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
    // "=" may only close the text: one or two of them, in the last two places of a group.
    const size_t first_pad = text.find('=');
    const size_t symbols = first_pad == std::string_view::npos ? text.size() : first_pad;
    for (size_t i = 0; i < symbols; ++i) {
        const uint8_t byte = static_cast<uint8_t>(text[i]);
        if (values[byte] == not_base64) return Error::of(ErrorKind::InvalidData, "Invalid symbol {}, offset {}.", unsigned{byte}, i);
    }
    const size_t padding = text.size() - symbols;
    if (padding > 0) {
        // "QQ==" (2 + 2) and "QUI=" (3 + 1) pass, "QUI==" (3 + 2) doesn't. "QQ=" passes here and
        // fails the length test below.
        const bool misplaced = symbols % 4 < 2 || padding > 2 || symbols % 4 + padding > 4;
        if (misplaced) return Error::of(ErrorKind::InvalidData, "Invalid symbol {}, offset {}.", int{'='}, symbols);
        // `padding` counts everything from the first "=" on, so the "A" in "QQ=A" is caught only
        // here.
        for (size_t i = symbols; i < text.size(); ++i) {
            const uint8_t byte = static_cast<uint8_t>(text[i]);
            if (byte != '=') return Error::of(ErrorKind::InvalidData, "Invalid symbol {}, offset {}.", int{'='}, symbols);
        }
    }
    // A last group of one symbol holds no whole byte, whatever follows it.
    if (symbols % 4 == 1) return Error::of(ErrorKind::InvalidData, "Invalid input length: {}", symbols);
    if (text.size() % 4 != 0) return Error(ErrorKind::InvalidData, "Invalid padding");

    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    uint32_t group = 0;
    for (size_t i = 0; i < symbols; ++i) {
        group = group << 6 | values[static_cast<uint8_t>(text[i])];
        if (i % 4 == 3) {
            out.push_back(static_cast<uint8_t>(group >> 16));
            out.push_back(static_cast<uint8_t>(group >> 8));
            out.push_back(static_cast<uint8_t>(group));
            group = 0;
        }
    }
    // Three symbols carry 18 bits of which 16 are data; two carry 12 bits of which 8 are. The
    // bits left over must be zero, so one text has one meaning.
    const size_t last = symbols - 1;
    // For empty text `last` has wrapped around, but neither branch runs and the result is empty.
    if (symbols % 4 == 3) {
        if ((group & 0x3) != 0)
            return Error::of(ErrorKind::InvalidData, "Invalid last symbol {}, offset {}.", unsigned{static_cast<uint8_t>(text[last])}, last);
        out.push_back(static_cast<uint8_t>(group >> 10));
        out.push_back(static_cast<uint8_t>(group >> 2));
    } else if (symbols % 4 == 2) {
        // "QQ==" leaves group 16 << 6 | 16 = 1040, whose low four bits are zero, and yields 65;
        // "QR==" leaves 1041 and is refused.
        if ((group & 0xF) != 0)
            return Error::of(ErrorKind::InvalidData, "Invalid last symbol {}, offset {}.", unsigned{static_cast<uint8_t>(text[last])}, last);
        out.push_back(static_cast<uint8_t>(group >> 4));
    }
    return out;
}

}  // namespace quorvane::core

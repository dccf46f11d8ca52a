#include "core/json_depth.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorvane::core {
namespace {

// How many bytes of `text` are "[" or "{", eight at a time: those two are the only bytes that
// read as "{" once their 0x20 bit is set.
size_t opener_count(std::string_view text) {
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t low7 = 0x7f * ones;
    size_t count = 0;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        const uint64_t diff = (word | 0x20 * ones) ^ ('{' * ones);
        // The high bit of each byte that differs from "{", exact per byte.
        const uint64_t nonzero = ((diff & low7) + low7) | diff;
        // One bit a match moved to the bottom of its byte, then the bytes summed in the top one.
        count += size_t(((((~nonzero & 0x80 * ones) >> 7) * ones) >> 56));
    }
    for (; i < text.size(); ++i) count += (text[i] | 0x20) == '{';
    return count;
}

}  // namespace

size_t json_nesting_depth(std::string_view text) {
    JsonNestingScan scan;
    scan.add(text);
    return scan.deepest();
}

bool json_nesting_within(std::string_view text, size_t max_depth) {
    return opener_count(text) <= max_depth || json_nesting_depth(text) <= max_depth;
}

void JsonNestingScan::add(std::string_view piece) {
    for (char c : piece) {
        if (m_string.skip(c)) continue;
        if (c == '"') m_string.in_string = true;
        else if (c == '[' || c == '{') m_deepest = std::max(m_deepest, ++m_depth);
        else if ((c == ']' || c == '}') && m_depth > 0) --m_depth;
    }
}

size_t JsonValueCounter::add(std::string_view piece) {
    for (char c : piece) {
        if (m_string.skip(c)) continue;
        const bool scalar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                            c == '+' || c == '.';
        if (scalar) {
            if (!m_in_scalar) ++m_count;
            m_in_scalar = true;
            continue;
        }
        m_in_scalar = false;
        if (c == '"') {
            m_string.in_string = true;
            ++m_count;
        } else if (c == '[' || c == '{') {
            ++m_count;
        }
    }
    return m_count;
}

size_t json_value_count(std::string_view text) {
    JsonValueCounter counter;
    return counter.add(text);
}

}  // namespace quorvane::core

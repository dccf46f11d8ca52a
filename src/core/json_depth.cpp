#include "core/json_depth.h"

#include <algorithm>

namespace quorvane::core {

size_t json_nesting_depth(std::string_view text) {
    JsonNestingScan scan;
    scan.add(text);
    return scan.deepest();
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

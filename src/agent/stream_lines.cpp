#include "agent/stream_lines.h"

#include <cstdint>
#include <cstring>

#include "core/utf8.h"

namespace quorvane::agent {
namespace {

// Event lines are nearly always ASCII; checking eight bytes at a time leaves the full check to
// the few that are not.
bool is_ascii(std::string_view text) {
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ull) return false;
    }
    for (; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    return true;
}

}  // namespace

Error invalid_utf8_line() { return Error("body: a line of the reply is not valid UTF-8"); }

void StreamLines::push(std::string_view piece) {
    // Read lines are dropped only when they fill half the buffer, so a long stream copies each
    // byte a bounded number of times.
    if (m_start > 0 && m_start * 2 >= m_buffer.size()) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    m_buffer.append(piece);
}

Result<std::optional<std::string_view>> StreamLines::take(size_t end, size_t skip) {
    size_t length = end - m_start;
    if (length > 0 && m_buffer[end - 1] == '\r') --length;
    std::string_view line(m_buffer.data() + m_start, length);
    m_start = end + skip;
    m_searched = 0;
    if (line.size() > m_max_line_bytes)
        return Error::msg("body: a line of the reply is longer than {} bytes", m_max_line_bytes);
    if (m_check == Utf8Check::Each && !is_ascii(line) && !core::is_valid_utf8(line)) return invalid_utf8_line();
    return std::optional<std::string_view>(line);
}

Result<std::optional<std::string_view>> StreamLines::next() {
    const size_t from = m_start + m_searched;
    const void* found = from < m_buffer.size() ? std::memchr(m_buffer.data() + from, '\n', m_buffer.size() - from)
                                                : nullptr;
    if (!found) {
        m_searched = m_buffer.size() - m_start;
        if (m_searched > m_max_line_bytes + 1)
            return Error::msg("body: a line of the reply is longer than {} bytes", m_max_line_bytes);
        return std::optional<std::string_view>();
    }
    return take(size_t(static_cast<const char*>(found) - m_buffer.data()), 1);
}

Result<std::optional<std::string_view>> StreamLines::last() {
    if (m_start >= m_buffer.size()) return std::optional<std::string_view>();
    return take(m_buffer.size(), 0);
}

}  // namespace quorvane::agent

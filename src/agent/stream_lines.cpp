/*
 * Keeps the body's pieces in one buffer and hands out lines as views into it, so no line is
 * copied. Both next and last only find where a line ends; take then trims, consumes and checks it.
 */
#include "agent/stream_lines.h"

#include <cstring>

#include "core/utf8.h"

namespace quorvane::agent {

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
    // Consumed before the checks, so a line that fails one is not returned again by a later call.
    m_start = end + skip;
    m_searched = 0;
    if (line.size() > m_max_line_bytes)
        return Error::msg("body: a line of the reply is longer than {} bytes", m_max_line_bytes);
    if (m_check == Utf8Check::Each && !core::is_valid_utf8(line)) return invalid_utf8_line();
    return std::optional<std::string_view>(line);
}

Result<std::optional<std::string_view>> StreamLines::next() {
    const size_t from = m_start + m_searched;
    const void* found = from < m_buffer.size() ? std::memchr(m_buffer.data() + from, '\n', m_buffer.size() - from)
                                                : nullptr;
    if (!found) {
        m_searched = m_buffer.size() - m_start;
        // One byte over the limit is allowed while the line is open, since it may be the "\r" that
        // take drops: with a limit of 10, 11 waiting bytes may still be a good line, 12 cannot.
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

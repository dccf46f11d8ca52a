#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

// Cuts a streamed body into lines as its pieces arrive: a line ends at "\n", and that "\n" and a
// "\r" right before it are not part of it; a last line without "\n" counts once the body ends.
// Pieces may end anywhere, inside a line or a character.
namespace quorvane::agent {

// A server-sent event line is a few kilobytes; a longer one is no stream of ours.
constexpr size_t max_stream_line_bytes = 16 * 1024 * 1024;

// Whether `next` and `last` check each line is UTF-8. A caller that parses lines as JSON may
// check only the lines that do not parse: JSON that parses is valid UTF-8.
enum class Utf8Check { Each, ByCaller };

class StreamLines {
public:
    explicit StreamLines(size_t max_line_bytes = max_stream_line_bytes, Utf8Check check = Utf8Check::Each)
        : m_max_line_bytes(max_line_bytes), m_check(check) {}

    // Adds the next piece of the body.
    void push(std::string_view piece);
    // The next whole line, valid until the next call; nothing while the line is still open.
    // Fails "body: a line of the reply is longer than {} bytes" or "body: a line of the reply is
    // not valid UTF-8".
    Result<std::optional<std::string_view>> next();
    // After the body ended: the last line when it had no "\n" (once), else nothing.
    Result<std::optional<std::string_view>> last();

private:
    Result<std::optional<std::string_view>> take(size_t end, size_t skip);

    std::string m_buffer;
    size_t m_start = 0;     // where the unread part of m_buffer begins
    size_t m_searched = 0;  // bytes past m_start already known to hold no "\n"
    size_t m_max_line_bytes;
    Utf8Check m_check;
};

// The error of a line that is not UTF-8.
Error invalid_utf8_line();

}  // namespace quorvane::agent

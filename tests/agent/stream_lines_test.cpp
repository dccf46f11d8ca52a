/*
 * Checks how a stream body is cut into lines, and how it fails, whatever the sizes of the pieces
 * it arrives in. One helper drives the splitter as a reader would: push a piece, take lines until
 * none is ready, then ask once more for the unfinished tail. The tests compare its list of lines,
 * or its single error text, with a table.
 */
#include "agent/stream_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace quorvane::agent {
namespace {

// Every line of `body` fed in pieces of `piece` bytes, or the error that ended it.
std::vector<std::string> lines_of(std::string_view body, size_t piece, size_t max_line = max_stream_line_bytes) {
    StreamLines lines(max_line);
    std::vector<std::string> out;
    for (size_t at = 0; at < body.size(); at += piece) {
        lines.push(body.substr(at, piece));
        for (;;) {
            auto line = lines.next();
            // An error replaces the lines collected so far, so a failed body gives a list of one
            // element.
            if (!line.ok()) return {"error: " + line.error().message()};
            // An empty result means that more bytes are needed, not that the stream has ended.
            if (!*line) break;
            out.emplace_back(**line);
        }
    }
    auto last = lines.last();
    if (!last.ok()) return {"error: " + last.error().message()};
    if (*last) out.emplace_back(**last);
    // The tail may be handed out just once; a repeat would show up as an extra line in the
    // comparison.
    if (auto again = lines.last(); again.ok() && *again) out.emplace_back("a second last line");
    return out;
}

TEST(StreamLines, CutsLinesWhereverThePiecesEnd) {
    struct Case {
        std::string name;
        std::string body;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"plain", "a\nbb\n\nccc\n", {"a", "bb", "", "ccc"}},
        {"CRLF", "a\r\nb\r\n\r\n", {"a", "b", ""}},
        {"a lone CR stays", "a\rb\n", {"a\rb"}},
        {"a last line without a break", "a\nlast", {"a", "last"}},
        {"a last CR is dropped", "a\nlast\r", {"a", "last"}},
        {"characters of every length", "é\n€ ✓\n😀\n", {"é", "€ ✓", "😀"}},
        {"nothing", "", {}},
        {"invalid UTF-8", "ok\n\xC3(\n", {"error: body: a line of the reply is not valid UTF-8"}},
        {"a cut last character", "ok\n\xE2\x82", {"error: body: a line of the reply is not valid UTF-8"}},
    };
    for (const auto& c : cases) {
        // Small pieces split CRLF pairs and multi-byte characters; the largest holds each body
        // whole.
        for (size_t piece : {1, 2, 3, 5, 1 << 20}) {
            SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
            std::vector<std::string> expected = c.lines;
            std::vector<std::string> got = lines_of(c.body, piece);
            // Lines before a bad one may have come out first.
            if (!expected.empty() && expected.back().starts_with("error: ") && !got.empty()) {
                EXPECT_EQ(got.back(), expected.back());
            } else {
                EXPECT_EQ(got, expected);
            }
        }
    }
}

TEST(StreamLines, RefusesALineOverItsCap) {
    EXPECT_EQ(lines_of("1234\n12345\n", 2, 5), (std::vector<std::string>{"1234", "12345"}));
    // The CR does not count towards the cap: "12345\r" is six bytes waiting for their break, yet
    // the line is five long.
    EXPECT_EQ(lines_of("12345\r\n", 3, 5), (std::vector<std::string>{"12345"}));
    const std::string error = "error: body: a line of the reply is longer than 5 bytes";
    EXPECT_EQ(lines_of("123456\n", 3, 5), (std::vector<std::string>{error}));
    // Refused before its end comes: a stream that never breaks its line is not buffered whole.
    EXPECT_EQ(lines_of(std::string(100, 'x'), 10, 5), (std::vector<std::string>{error}));
    EXPECT_EQ(lines_of("ok\n1234567", 100, 5), (std::vector<std::string>{error}));
}

}  // namespace
}  // namespace quorvane::agent

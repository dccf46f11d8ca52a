/*
 * Checks the quoted, escaped form of a text, comparing whole results so that the surrounding
 * quotes count too. Quotes, backslashes and characters that would not show come out as escapes,
 * while printable non-ASCII text stays as it is.
 */
#include "core/debug_text.h"

#include <gtest/gtest.h>

namespace quorvane::core {
namespace {

TEST(DebugText, EscapesWhatWouldNotShow) {
    struct Case {
        std::string_view text;
        std::string_view shown;
    };
    // Escapes name the code point, not its UTF-8 bytes: 0xCC 0x81 decodes to 0x301. A byte that is
    // not UTF-8, such as 0xFF, becomes U+FFFD. The NUL case needs an explicit length, since a
    // plain literal would end before it.
    const Case cases[] = {
        {"plain text", "\"plain text\""},
        {"tab\there", "\"tab\\there\""},
        {"a\r\n", "\"a\\r\\n\""},
        {std::string_view("nul\0", 4), "\"nul\\0\""},
        {"say \"hi\" 'there' \\", "\"say \\\"hi\\\" 'there' \\\\\""},
        {"e\xCC\x81", "\"e\\u{301}\""},              // combining acute accent
        {"\x01", "\"\\u{1}\""},                      // Cc
        {"\x7f", "\"\\u{7f}\""},                     // Cc
        {"\xC2\xA0", "\"\\u{a0}\""},                 // Zs other than the blank
        {"\xE2\x80\x8B", "\"\\u{200b}\""},           // Cf
        {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u{2028}\\u{2029}\""},  // Zl, Zp
        {"\xEE\x80\x80", "\"\\u{e000}\""},           // Co
        {"\xF4\x8F\xBF\xBF", "\"\\u{10ffff}\""},     // Cn
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"\xFF", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(debug_text(c.text), c.shown);
    }
}

}  // namespace
}  // namespace quorvane::core

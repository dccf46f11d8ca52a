#include "core/utf8.h"

#include "support/test_support.h"

namespace quorvane::core {
namespace {

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
    struct Case { std::string_view text; bool valid; };
    const Case cases[] = {{"", true}, {"plain", true}, {"caf\xc3\xa9", true}, {"\xef\xbf\xbd", true},
                          {"\xf0\x9f\x98\x80", true}, {"\xff", false}, {"\xc3", false},
                          {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    }
}

TEST(TrimUnicode, TrimsAllWhiteSpaceAndKeepsTheRest) {
    struct Case { std::string_view in, out; };
    const Case cases[] = {{"  a b  ", "a b"}, {"\u3000x\u00a0", "x"}, {"\t\r\n", ""}, {"é", "é"},
                          {" é ", "é"}, {"x\u2003", "x"}, {"\xE2\x80", "\xE2\x80"}, {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_unicode(c.in), c.out);
    }
}

TEST(SplitUnicodeWhitespace, SplitsAtRuns) {
    auto words = split_unicode_whitespace(" a\u2009\u2009bé  c ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1], "bé");
}

TEST(SanitizeUtf8, ReplacesInvalidBytesOnly) {
    EXPECT_EQ(sanitize_utf8("ok é €"), "ok é €");
    EXPECT_EQ(sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(sanitize_utf8("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

}  // namespace
}  // namespace quorvane::core

/*
 * Tables of byte strings pin down how UTF-8 text is validated, cut, counted, trimmed, split and
 * repaired. Bad input is treated differently by each: validation rejects it, cutting and trimming
 * keep stray bytes, and sanitizing puts the replacement character in their place.
 */
#include "core/utf8.h"

#include "support/test_support.h"

namespace quorvane::core {
namespace {

TEST(IsValidUtf8, AcceptsWellFormedTextOnly) {
    struct Case { std::string_view text; bool valid; };
    // Rejected are a stray byte, a cut-off sequence, an overlong form of '/', a surrogate, and a
    // value just past U+10FFFF, the last code point.
    const Case cases[] = {{"", true}, {"plain", true}, {"caf\xc3\xa9", true}, {"\xef\xbf\xbd", true},
                          {"\xf0\x9f\x98\x80", true}, {"\xff", false}, {"\xc3", false},
                          {"\xc0\xaf", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    }
}

TEST(Utf8Prefix, CutsOnlyAtCharacterBoundaries) {
    // "é" is two bytes, "€" three, "😀" four.
    struct Case { std::string_view text; size_t max_bytes; std::string_view kept; };
    // With two three-byte characters and a limit of 5, the second would end at byte 6, so the cut
    // falls back to byte 3. Literals are split before a letter such as "b" because a hex escape
    // would swallow it as another digit.
    const Case cases[] = {
        {"", 0, ""},
        {"abc", 5, "abc"},
        {"abc", 3, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {"caf\xc3\xa9", 4, "caf"},
        {"caf\xc3\xa9", 5, "caf\xc3\xa9"},
        {"\xe2\x82\xac\xe2\x82\xac", 5, "\xe2\x82\xac"},
        {"\xe2\x82\xac\xe2\x82\xac", 2, ""},
        {"a\xf0\x9f\x98\x80" "b", 4, "a"},
        {"a\xf0\x9f\x98\x80" "b", 5, "a\xf0\x9f\x98\x80"},
        // A byte that is no lead byte is kept as one character, as the sanitizer treats it.
        {"\xff\xff" "x", 2, "\xff\xff"},
        // A lead byte whose character is cut short is dropped with what follows it.
        {"a\xf0\x9f\x98" "b", 3, "a"},
        // Four continuation bytes are no character: the cut stays at the limit, also at the start.
        {"a\x80\x80\x80\x80" "b", 4, "a\x80\x80\x80"},
        {"\x80\x80\x80\x80\x80", 3, "\x80\x80\x80"},
        {"\x80\x80" "a", 1, "\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " to " + std::to_string(c.max_bytes));
        EXPECT_EQ(utf8_prefix(c.text, c.max_bytes), c.kept);
    }
}

TEST(Utf8CharCount, CountsCharactersNotBytes) {
    struct Case { std::string_view text; size_t chars; };
    // The fourth text has two three-byte characters around a space: seven bytes, three characters.
    const Case cases[] = {{"", 0}, {"abc", 3}, {"caf\xc3\xa9", 4}, {"\xe2\x94\x82 \xe2\x86\x91", 3},
                          {"\xf0\x9f\x98\x80", 1}, {"\xef\xbf\xbd\xef\xbf\xbd", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(utf8_char_count(c.text), c.chars);
    }
}

TEST(TrimUnicode, TrimsAllWhiteSpaceAndKeepsTheRest) {
    struct Case { std::string_view in, out; };
    // The bytes E2 80 begin several Unicode spaces, U+2003 among them, but without a third byte
    // they are no character and must stay.
    const Case cases[] = {{"  a b  ", "a b"}, {"\u3000x\u00a0", "x"}, {"\t\r\n", ""}, {"é", "é"},
                          {" é ", "é"}, {"x\u2003", "x"}, {"\xE2\x80", "\xE2\x80"}, {"", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_unicode(c.in), c.out);
    }
}

TEST(SplitUnicodeWhitespace, SplitsAtRuns) {
    // The two thin spaces count as one separator, and the spaces at either end yield no empty
    // words.
    auto words = split_unicode_whitespace(" a\u2009\u2009bé  c ");
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1], "bé");
}

TEST(SanitizeUtf8, ReplacesInvalidBytesOnly) {
    EXPECT_EQ(sanitize_utf8("ok é €"), "ok é €");
    EXPECT_EQ(sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A lead byte with nothing after it gives one replacement character, whereas in the surrogate
    // below each of the three bytes is replaced on its own.
    EXPECT_EQ(sanitize_utf8("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(sanitize_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

}  // namespace
}  // namespace quorvane::core

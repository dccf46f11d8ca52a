#include "core/ascii.h"

#include "support/test_support.h"

namespace quorvane::core {
namespace {

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
    struct Case { std::string_view a, b; bool equal; };
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"HOST", "host", true},
        {"", "", true},
        {"host", "hosts", false},
        {"[", "{", false},   // 0x5B and 0x7B differ by the case bit but are no letters
        {"@", "`", false},
        {"\xc3\x89", "\xc3\xa9", false},   // É and é: not ASCII
        {"\xc4", "\xe4", false},           // Latin-1 Ä and ä are bytes, not letters here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " " + testing::PrintToString(std::string(c.b)));
        EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal);
    }
    EXPECT_EQ(ascii_lower("Text/HTML; Charset=UTF-8 \xc3\x89[]"), "text/html; charset=utf-8 \xc3\x89[]");
    EXPECT_EQ(ascii_upper("get {x}`\xc3\xa9\xe4"), "GET {X}`\xc3\xa9\xe4");
}

}  // namespace
}  // namespace quorvane::core

/*
 * Runs one table of names through four rules and compares each verdict with its column. The common
 * rule refuses dot names and separators; the other three each change some of its settings, so a
 * row shows which setting decides.
 */
#include "core/plain_name.h"

#include "support/test_support.h"

namespace quorvane::core {
namespace {

TEST(PlainName, CommonRuleAndEachVariant) {
    const PlainNameRule common{};
    const PlainNameRule linux_entry{.backslash_separates = false};
    // A drive is a letter before the colon: "C:game" fails, "1:game" passes.
    const PlainNameRule no_drive{.refuse_drive = true};
    // The cap counts bytes and is inclusive: "tab\there" has exactly 8, so its tab is what fails
    // it, while "ninebytes" has 9.
    const PlainNameRule typed{.refuse_controls = true, .max_bytes = 8};
    struct Case { std::string_view name; bool common, linux_entry, no_drive, typed; };
    // The name with a NUL carries its length, as a bare literal would end at "a".
    const Case cases[] = {
        {"cards", true, true, true, true},
        {"", false, false, false, false},
        {".", false, false, false, false},
        {"..", false, false, false, false},
        {"...", true, true, true, true},
        {"a/b", false, false, false, false},
        {"a\\b", false, true, false, false},
        {std::string_view("a\0b", 3), false, false, false, false},
        {"C:game", true, true, false, false},
        {"1:game", true, true, true, false},
        {"tab\there", true, true, true, false},
        {"del\x7f", true, true, true, false},
        {"ninebytes", true, true, true, false},
        {"\xc3\xa9t\xc3\xa9", true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.name)));
        EXPECT_EQ(is_plain_name(c.name, common), c.common);
        EXPECT_EQ(is_plain_name(c.name, linux_entry), c.linux_entry);
        EXPECT_EQ(is_plain_name(c.name, no_drive), c.no_drive);
        EXPECT_EQ(is_plain_name(c.name, typed), c.typed);
    }
}

}  // namespace
}  // namespace quorvane::core

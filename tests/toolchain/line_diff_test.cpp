/*
 * Compares whole unified_diff outputs, header included, for small pairs of texts.
 */
#include "toolchain/line_diff.h"

#include "support/test_support.h"

namespace quorvane::toolchain {
namespace {

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(UnifiedDiff, CutsTheSharedStartAndEndIntoOneHunk) {
    struct Case {
        std::string_view old_text;
        std::string_view new_text;
        std::string_view diff;
    };
    const Case cases[] = {
        {"", "a\nb\n", "@@ -1,0 +1,2 @@\n+a\n+b\n"},
        {"a\nb\n", "", "@@ -1,2 +1,0 @@\n-a\n-b\n"},
        {"a\nb\nc\n", "a\nx\nc\n", "@@ -2,1 +2,1 @@\n-b\n+x\n"},
        {"a\nb\n", "a\nb\nb\n", "@@ -3,0 +3,1 @@\n+b\n"},
        {"a\n", "a", "@@ -2,0 +2,0 @@\n"},
        {"a\r\nb\r\n", "a\nb\n", "@@ -3,0 +3,0 @@\n"},
        {"a\nb\nc\nd\ne\n", "a\nx\nc\ny\ne\n", "@@ -2,3 +2,3 @@\n-b\n-c\n-d\n+x\n+c\n+y\n"},
        {"ok\n\xff\n", "ok\n", "@@ -2,1 +2,0 @@\n-\xef\xbf\xbd\n"},
        {"a\rb\n", "a\n", "@@ -1,1 +1,1 @@\n-a\rb\n+a\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.old_text) + " => " + std::string(c.new_text)));
        EXPECT_EQ(unified_diff(as_bytes(c.old_text), as_bytes(c.new_text)), c.diff);
    }
}

}  // namespace
}  // namespace quorvane::toolchain

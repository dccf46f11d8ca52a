/*
 * Checks splitting text into lines and viewing text as bytes, both of which hand out views into
 * the caller's storage instead of copies. The tests therefore compare addresses as well as
 * contents.
 */
#include "core/lines.h"

#include <string>
#include <vector>

#include "core/bytes.h"
#include "support/test_support.h"

namespace quorvane::core {
namespace {

// Copies each line into a string of its own, so the result can be compared with the table's
// vectors.
std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view line : lines(text)) out.emplace_back(line);
    return out;
}

TEST(Lines, SplitsAtFeedsDroppingCarriageReturns) {
    using V = std::vector<std::string>;
    struct Case { std::string_view text; V want; };
    const Case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\n\n", {"a", ""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\nb\r", {"a", "b"}},      // a last line without its feed loses its "\r" too
        {"a\rb\n", {"a\rb"}},          // only a "\r" that ends a line goes
        {"\r\n\r\n", {"", ""}},
        {"x\n\ny", {"x", "", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(split(c.text), c.want);
    }
}

TEST(Lines, ViewsPointIntoTheText) {
    const std::string text = "first\nsecond";
    const Lines split = lines(text);
    const std::vector<std::string_view> views(split.begin(), split.end());
    ASSERT_EQ(views.size(), 2u);
    // "first" and its feed take six bytes, so a view that starts at offset 6 proves the second
    // line was not copied.
    EXPECT_EQ(views[1].data(), text.data() + 6);
}

TEST(Bytes, TextAndBytesRoundTripWithoutCopying) {
    // The explicit length keeps the NUL and the "b" after it; from the bare literal the string
    // would end at "a".
    const std::string text("a\0b", 3);
    const auto bytes = text_bytes(text);
    EXPECT_EQ(bytes.size(), 3u);
    EXPECT_EQ(reinterpret_cast<const char*>(bytes.data()), text.data());
    EXPECT_EQ(bytes_text(bytes), std::string_view(text));
}

}  // namespace
}  // namespace quorvane::core

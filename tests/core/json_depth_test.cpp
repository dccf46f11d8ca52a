#include "core/json_depth.h"

#include <string>

#include "support/test_support.h"

namespace quorvane::core {
namespace {

TEST(JsonNestingDepth, CountsBracketsOutsideStrings) {
    struct Case {
        std::string text;
        size_t depth;
    };
    const Case cases[] = {
        {"", 0},
        {"42", 0},
        {"[]", 1},
        {"{\"a\":[1,{\"b\":[]}]}", 4},
        {"[[],[[]]]", 3},
        {"\"[[[[\"", 0},
        {"[\"\\\"[[\"]", 1},
        {"[\"\\\\\",[]]", 2},
        {"]]]]][", 1},
        {std::string(10000, '[') + std::string(10000, ']'), 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(json_nesting_depth(c.text), c.depth);
    }
}

}  // namespace
}  // namespace quorvane::core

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

TEST(JsonValueCount, CountsWhatTheParserWouldMakeInAnyPieces) {
    struct Case {
        std::string text;
        size_t values;
    };
    const Case cases[] = {
        {"", 0},
        {"42", 1},
        {"-1.5e+3", 1},
        {"[]", 1},
        {"[true,false,null]", 4},
        {"{\"a\":[1,{\"b\":[]}]}", 7},
        {"\"{[,]}\"", 1},
        {"[\"\\\"[\",{}]", 3},
        {"{},{},{}", 3},
        {"[ 1 , 2 ]", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_value_count(c.text), c.values);
        // Cut anywhere, inside a string, an escape or a number, the pieces count the same.
        for (size_t cut = 0; cut <= c.text.size(); ++cut) {
            JsonValueCounter counter;
            counter.add(std::string_view(c.text).substr(0, cut));
            EXPECT_EQ(counter.add(std::string_view(c.text).substr(cut)), c.values) << cut;
        }
    }
}

}  // namespace
}  // namespace quorvane::core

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

// The count of "[" and "{" that answers most texts must not miss an opener in any byte of a word,
// nor take another byte for one (those two differ from each other only in their 0x20 bit).
TEST(JsonNestingWithin, AgreesWithTheDepthWhereverTheOpenersStand) {
    struct Case {
        std::string text;
        size_t max_depth;
        bool within;
    };
    const std::string prose = "\"text\":\" word12 \u00e9 ;:<>[{\xc3\xa9\xff\x7b\x5b\"";
    const Case cases[] = {
        {"", 0, true},
        {"[]", 0, false},
        {"[]", 1, true},
        {"{{{{{{{{}}}}}}}}", 7, false},
        {"{{{{{{{{}}}}}}}}", 8, true},
        {"[[[[[[[[[", 8, false},
        {"[1,[2],[3],[4],[5],[6]]", 2, true},  // six openers, two deep
        {"[\"[[[[[[[[[[\"]", 1, true},      // the openers inside a string do not count
        {"{\"a\":" + prose + "}", 1, true},
        {"{\"a\":{\"b\":{\"c\":{\"d\":" + prose + "}}}}", 3, false},
        {"KZ[z;{" + std::string(11, 'a') + "{[", 3, false},  // lookalikes of the openers beside them
        {std::string(10000, '[') + std::string(10000, ']'), 9999, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(json_nesting_within(c.text, c.max_depth), c.within);
        EXPECT_EQ(json_nesting_within(c.text, c.max_depth), json_nesting_depth(c.text) <= c.max_depth);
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

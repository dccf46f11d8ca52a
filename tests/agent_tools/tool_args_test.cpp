/*
 * Pins how tool arguments are read from JSON: a count must be stored as an integer of zero or more
 * and a text as a string, with no conversion between the two.
 */
#include "agent_tools/tool_args.h"

#include <gtest/gtest.h>

namespace quorvane::agent_tools {
namespace {

using nlohmann::json;

TEST(ToolArguments, CountOnlyNonNegativeIntegers) {
    const json args = json::parse(R"({"a": 3, "b": 3.0, "c": -1, "d": "3", "e": 0, "f": true})");
    EXPECT_EQ(count_arg(args, "a"), 3u);
    EXPECT_EQ(count_arg(args, "e"), 0u);
    for (std::string_view key : {"b", "c", "d", "f", "missing"}) EXPECT_FALSE(count_arg(args, key)) << key;
    EXPECT_EQ(count_arg(json{{"a", 7}}, "a"), 7u);  // built, not parsed: a signed integer
    // An array has no keys, so the lookup must come back empty rather than throw.
    EXPECT_FALSE(count_arg(json::array({1}), "a"));
    EXPECT_EQ(text_arg(args, "d"), "3");
    EXPECT_FALSE(text_arg(args, "a"));
}

}  // namespace
}  // namespace quorvane::agent_tools

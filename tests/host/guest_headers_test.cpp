/*
 * Checks the two steps that turn a guest's JSON text into request headers: reading the name and
 * value pairs, and refusing those that could not be sent as one header line.
 */
#include "host/guest_headers.h"

#include <gtest/gtest.h>

namespace quorvane::host {
namespace {

TEST(ParseHeadersJson, KeepsStringMembersInNameOrder) {
    struct Case {
        std::string_view text;
        HttpHeaders pairs;
    };
    // Names sort by byte, so "B" comes before "a". A member that isn't a string is skipped alone;
    // broken JSON or a top level that isn't an object gives no headers at all.
    const Case cases[] = {
        {"", {}},
        {"{}", {}},
        {R"({"b": "2", "a": "1", "B": "3"})", {{"B", "3"}, {"a", "1"}, {"b", "2"}}},
        {R"({"n": 5, "s": "x", "o": {}, "l": [], "t": true, "z": null})", {{"s", "x"}}},
        {R"({"e": ""})", {{"e", ""}}},
        {R"(["a", "b"])", {}},
        {R"("a")", {}},
        {R"({"a": "1")", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parse_headers_json(c.text), c.pairs);
    }
}

TEST(IsValidHeader, RefusesWhatWouldChangeTheRequestHead) {
    struct Case {
        std::string_view name;
        std::string_view value;
        bool ok;
    };
    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL inside the value; a plain literal would end there and pass as
    // "a". Bytes above 0x7F are allowed in values but not in names.
    const Case cases[] = {
        {"X-Token", "abc", true},      {"x_y.z~1", "", true},          {"X", "a\tb", true},
        {"X", "caf\xc3\xa9", true},    {"", "v", false},               {"X Y", "v", false},
        {"X:", "v", false},            {"X\r\nY", "v", false},         {"X", "a\r\nY: z", false},
        {"X", "a\nb", false},          {"X", "a\0b"sv, false},         {"X", "a\x7f", false},
        {"X\xc3\xa9", "v", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + std::string(c.value));
        EXPECT_EQ(is_valid_header(c.name, c.value), c.ok);
    }
}

}  // namespace
}  // namespace quorvane::host

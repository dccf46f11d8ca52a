/*
 * Pins the exact JSON text written for SQL reals, strings and blobs. Each test walks a table of
 * values, appends one to an empty string and compares every byte. Finite reals are also parsed
 * again, to show that the short form loses nothing.
 */
#include "services/rows_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_support.h"

namespace quorvane::services {
namespace {

TEST(AppendJsonReal, WritesTheShortestFormThatReadsBack) {
    struct Case {
        double value;
        std::string_view text;
    };
    // A whole number keeps ".0", so it still reads as a real. The cases mark where the exponent
    // form takes over: 1e15 is written out but 1e16 is not, and 0.00001 is but 0.000009 becomes
    // 9e-6. JSON has no infinity or NaN, so those become null.
    const Case cases[] = {
        {0.1, "0.1"},
        {100.0, "100.0"},
        {3.0, "3.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {1e16, "1e16"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.5e-7, "1.5e-7"},
        {0.00001, "0.00001"},
        {0.000009, "9e-6"},
        {123456.789, "123456.789"},
        {1.8446744073709552e19, "1.8446744073709552e19"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {-1e100, "-1e100"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        append_json_real(out, c.value);
        EXPECT_EQ(out, c.text);
        if (std::isfinite(c.value)) {
            // Zero and minus zero compare equal here; only the text comparison above tells them
            // apart.
            EXPECT_EQ(std::strtod(out.c_str(), nullptr), c.value);
        }
    }
}

TEST(AppendJsonString, EscapesQuotesBackslashesAndControls) {
    struct Case {
        std::string_view text;
        std::string_view json;
    };
    // Valid UTF-8 passes through unescaped, while a byte that is not valid becomes U+FFFD, the
    // bytes EF BF BD. The control case gives its length because the text starts with a NUL, and
    // some literals are split so that the "b" is not read as another hex digit.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string_view("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::string out;
        append_json_string(out, c.text);
        EXPECT_EQ(out, c.json);
    }
}

TEST(AppendJsonBlob, WritesPaddedBase64) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::string_view json;
    };
    // One byte needs two padding signs, two bytes need one and three need none. The last case
    // yields slashes, which shows the standard alphabet and not the URL one.
    const Case cases[] = {
        {{}, "\"base64:\""},
        {{1, 2}, "\"base64:AQI=\""},
        {{1}, "\"base64:AQ==\""},
        {{0xff, 0xfe, 0xfd}, "\"base64://79\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        std::string out;
        append_json_blob(out, c.bytes);
        EXPECT_EQ(out, c.json);
    }
}

}  // namespace
}  // namespace quorvane::services

#include "host/header_check.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::host {
namespace {

// Each value byte under both rules: the client's passes bytes past 0x7E on, the service
// transport's keeps to printable ASCII. Tab is the one control byte either accepts.
TEST(IsValidHeaderValue, OneRuleForEachByte) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        const std::string value(1, static_cast<char>(b));
        const bool printable = b == '\t' || (b >= 0x20 && b <= 0x7e);
        EXPECT_EQ(is_valid_header_value(value, HeaderValueBytes::Ascii), printable);
        EXPECT_EQ(is_valid_header_value(value, HeaderValueBytes::Octets), printable || b >= 0x80);
        const bool token = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(b)) != std::string_view::npos;
        EXPECT_EQ(is_valid_header_name(value), token);
    }
}

}  // namespace
}  // namespace quorvane::host

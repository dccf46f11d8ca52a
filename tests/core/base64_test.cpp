#include "core/base64.h"

#include "support/test_support.h"

namespace quorvane::core {
namespace {

std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Base64, EncodesTheStandardVectors) {
    struct Case { std::string_view plain, encoded; };
    const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                          {"\xFB\xFF", "+/8="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.encoded);
        std::string appended = "\"base64:";
        base64_append(appended, bytes_of(c.plain));
        EXPECT_EQ(appended, "\"base64:" + std::string(c.encoded));
        auto back = base64_decode(c.encoded);
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
    }
}

TEST(Base64, EveryByteAtEveryPositionRoundTrips) {
    for (size_t length = 1; length <= 5; ++length) {
        for (int value = 0; value < 256; ++value) {
            std::vector<uint8_t> bytes(length, 0x5A);
            bytes[(value + length) % length] = static_cast<uint8_t>(value);
            auto back = base64_decode(base64_encode(bytes));
            ASSERT_TRUE(back.ok()) << length << " " << value;
            ASSERT_EQ(*back, bytes) << length << " " << value;
        }
    }
}

// One text, one meaning: what a lenient decoder would read around is refused.
TEST(Base64, RefusesEverythingButTheCanonicalForm) {
    const std::string_view cases[] = {
        "Zg",        "Zg=",       "Zm9vY",     // length not a multiple of 4
        "Zh==",      "Zm9=",      // bits left over after the data are not zero
        "Z===",      "====",      "=Zg=",      "Zg==Zg==",  // padding elsewhere than the end
        " Zm9v",     "Zm9v\n",    "Zm 9",      "Zm\n9vYmFy",  // white space anywhere
        "Zm9-",      "Zm9_",      "Zm9\x80",   std::string_view("Zm9\0", 4),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        auto result = base64_decode(text);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), ErrorKind::InvalidData);
    }
}

}  // namespace
}  // namespace quorvane::core

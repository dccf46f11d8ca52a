/*
 * Drives the encoder and decoder from both sides: known pairs go out and back, generated byte
 * strings must survive the trip, and malformed texts must fail with an exact message. The encoder
 * is reached in two ways, as a function returning a new string and as one appending to an existing
 * string, and both must give the same symbols. A refusal is checked by error kind as well as by
 * text, so callers can rely on either.
 */
#include "core/base64.h"

#include "support/test_support.h"

namespace quorvane::core {
namespace {

// The span borrows the text's storage, so the text must outlive it. Going through the pointer and
// length keeps bytes such as 0xFB as they are.
std::span<const uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(Base64, EncodesTheStandardVectors) {
    struct Case { std::string_view plain, encoded; };
    // The last pair reaches the two symbols outside letters and digits: the bits of 0xFB 0xFF
    // split into 62, 63 and 60, which are "+", "/" and "8".
    const Case cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
                          {"\xFB\xFF", "+/8="}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.encoded);
        // Starts with text already in place, so an append that cleared or overwrote its target
        // would show.
        std::string appended = "\"base64:";
        base64_append(appended, bytes_of(c.plain));
        EXPECT_EQ(appended, "\"base64:" + std::string(c.encoded));
        auto back = base64_decode(c.encoded);
        ASSERT_TRUE(back.ok()) << back.error().to_string();
        EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
    }
}

TEST(Base64, EveryByteAtEveryPositionRoundTrips) {
    // Lengths 1 to 5 leave remainders of 1, 2 and 0 when divided by 3, so both paddings and the
    // unpadded form come up.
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

// One text, one meaning: what a lenient decoder would read around is refused, and the message
// says where.
TEST(Base64, RefusesEverythingButTheCanonicalForm) {
    struct Case { std::string_view text, message; };
    // Messages give the offending byte as an unsigned decimal, so 0x80 reads 128. The "last
    // symbol" cases carry set bits that no byte uses: "f" encodes as "Zg==", where "g" is 32 and
    // its low four bits are zero, while the "h" of "Zh==" is 33 and would decode to the same byte.
    const Case cases[] = {
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zg===", "Invalid symbol 61, offset 2."},
        {"Zm9vY", "Invalid input length: 5"},
        {"Z", "Invalid input length: 1"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
        {"=Zg=", "Invalid symbol 61, offset 0."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        {"Zm9v=", "Invalid symbol 61, offset 4."},
        {"Zg=!", "Invalid symbol 61, offset 2."},
        {" Zm9v", "Invalid symbol 32, offset 0."},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"Zm 9", "Invalid symbol 32, offset 2."},
        {"Zm\n9vYmFy", "Invalid symbol 10, offset 2."},
        {"!", "Invalid symbol 33, offset 0."},
        {"Zm9-", "Invalid symbol 45, offset 3."},
        {"Zm9_", "Invalid symbol 95, offset 3."},
        {"Zm9\x80", "Invalid symbol 128, offset 3."},
        {std::string_view("Zm9\0", 4), "Invalid symbol 0, offset 3."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        auto result = base64_decode(c.text);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(result.error().to_string(), c.message);
    }
}

}  // namespace
}  // namespace quorvane::core

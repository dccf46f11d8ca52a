/*
 * Checks the calls that let a guest read its request and build its response, made directly on a
 * GuestState with no guest code running. Input texts are put at low addresses and copies land at
 * `out`, so the two never overlap. The request functions return a byte count, or -1 when the
 * header is absent or a range or text cannot be used. The response functions return nothing, so
 * their tests look at what the state holds afterwards. A copy is cut to the capacity given, while
 * a body write past the limit is dropped whole.
 */
#include "services/guest_interface.h"

#include <gtest/gtest.h>

#include "service_test_memory.h"

namespace quorvane::services {
namespace {

using test_memory::GuestState;

constexpr int32_t out = 1024;  // where copies land
// The default GuestState has exactly this much memory: 15 bytes at page - 15 fit to the last byte,
// and one byte at page does not.
constexpr int32_t page = 65536;

TEST(ReqHeader, FoldsAsciiCaseOnlyAndTakesTheFirst) {
    GuestState g;
    // The last name begins with a capital E acute, bytes C3 89. Its small form is C3 A9, so
    // folding only ASCII letters finds C3 89 "TAT" but not C3 A9 "tat".
    g.state.request_headers = {{"Content-Type", "text/plain"}, {"x-twice", "first"}, {"X-Twice", "second"},
                               {"X-Empty", ""}, {"\xC3\x89tat", "accent"}};
    struct Case {
        std::string_view name;
        int32_t len;         // of req_header_len
        std::string_view value;
    };
    const Case cases[] = {
        {"content-type", 10, "text/plain"}, {"CONTENT-TYPE", 10, "text/plain"}, {"x-TWICE", 5, "first"},
        {"x-empty", 0, ""},                 {"missing", -1, ""},                {"\xC3\xA9tat", -1, ""},
        {"\xC3\x89TAT", 6, "accent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t name = g.put(0, c.name);
        auto n = int32_t(c.name.size());
        EXPECT_EQ(req_header_len(g.state, name, n), c.len);
        // The capacity of 64 exceeds the longest value, 10 bytes, so the copied count equals the
        // length that req_header_len reports.
        EXPECT_EQ(req_header(g.state, name, n, out, 64), c.len);
        if (c.len > 0) {
            EXPECT_EQ(g.read(out, size_t(c.len)), c.value);
        }
        // With no capacity the result still separates a header that exists, 0, from one that is
        // missing, -1.
        EXPECT_EQ(req_header(g.state, name, n, out, 0), c.len < 0 ? -1 : 0);
        EXPECT_EQ(req_header(g.state, name, n, -5, 64), -1);  // a negative pointer is never in memory
    }
    EXPECT_EQ(req_header_len(g.state, 0, 0), -1);
    EXPECT_EQ(req_header(g.state, 0, 0, out, 8), -1);  // the empty name is looked up, and absent
    // The name would cover page - 2 to page + 2, two bytes past the end.
    EXPECT_EQ(req_header_len(g.state, page - 2, 4), -1);
    g.put(0, "\xFF\xFE");
    EXPECT_EQ(req_header_len(g.state, 0, 2), -1);
}

TEST(ReqMethodAndPath, CopyUnderTheCopyRule) {
    GuestState g;
    g.state.request_method = "POST";
    g.state.request_path = "/items?sort=asc";
    EXPECT_EQ(req_method_len(g.state), 4);
    EXPECT_EQ(req_path_len(g.state), 15);
    EXPECT_EQ(req_method(g.state, out, 64), 4);
    EXPECT_EQ(g.read(out, 4), "POST");
    // The filler shows that a capacity of 2 writes two bytes and neither a terminator nor anything
    // else after them.
    g.put(out, "xxxx");
    EXPECT_EQ(req_method(g.state, out, 2), 2);
    EXPECT_EQ(g.read(out, 4), "POxx");
    EXPECT_EQ(req_path(g.state, out, 64), 15);
    EXPECT_EQ(g.read(out, 15), "/items?sort=asc");
    EXPECT_EQ(req_path(g.state, out, 0), 0);
    // A negative capacity counts as zero here, whereas req_body_read answers -1 to a negative
    // length.
    EXPECT_EQ(req_path(g.state, out, -3), 0);
    EXPECT_EQ(req_path(g.state, -1, 4), -1);
    EXPECT_EQ(req_path(g.state, page - 4, 15), -1);
    EXPECT_EQ(req_path(g.state, page - 15, 15), 15);
    // Without memory a copy has nowhere to go, but the length comes from the state alone and is
    // still answered.
    g.state.memory.reset();
    EXPECT_EQ(req_method(g.state, out, 4), -1);
    EXPECT_EQ(req_method_len(g.state), 4);
}

TEST(ReqBodyRead, CopiesChunksAndEndsWithZero) {
    GuestState g;
    g.state.request_body = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    struct Case {
        int32_t offset, ptr, len, result;
    };
    // Offset 8 of 10 bytes leaves 2 to copy, and offset 10, exactly the end, gives 0, which a
    // reading loop takes as its stop. The last case must stay last, because its four bytes are
    // read back after the loop.
    const Case cases[] = {{8, out, 5, 2}, {10, out, 5, 0}, {-1, out, 5, -1}, {0, out, 0, 0}, {0, out, -1, -1},
                          {0, -4, 5, -1}, {0, page - 2, 5, -1}, {3, out, 4, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("offset {} ptr {} len {}", c.offset, c.ptr, c.len));
        EXPECT_EQ(req_body_read(g.state, c.offset, c.ptr, c.len), c.result);
    }
    EXPECT_EQ(g.read(out, 4), "3456");
    GuestState empty;
    EXPECT_EQ(req_body_len(empty.state), 0);
    EXPECT_EQ(req_body_read(empty.state, 0, out, 16), 0);
}

TEST(ResFunctions, BuildTheResponse) {
    GuestState g;
    // Codes are clamped to 100 through 599 before they are stored in 16 bits, so -5 becomes 100
    // and does not wrap round.
    const std::pair<int32_t, uint16_t> statuses[] = {{42, 100}, {700, 599}, {-5, 100}, {404, 404}, {201, 201}};
    for (auto [code, want] : statuses) {
        res_set_status(g.state, code);
        EXPECT_EQ(g.state.response_status, want) << code;
    }
    int32_t name = g.put(0, "X-Name");
    int32_t value = g.put(16, "one");
    int32_t bad = g.put(32, "\xC0\xAF");
    res_set_header(g.state, name, 6, value, 3);
    res_set_header(g.state, name, 6, value, 2);
    // Of the five calls, the two well-formed ones append, so a repeated name is kept twice. This
    // value is not UTF-8 and drops its whole header. Lengths of 0 and -1 both read as empty text,
    // which gives the pair of empty strings, and the name that runs past memory adds nothing.
    res_set_header(g.state, name, 6, bad, 2);
    res_set_header(g.state, name, 0, value, -1);
    res_set_header(g.state, page - 1, 6, value, 3);
    HeaderPairs want = {{"X-Name", "one"}, {"X-Name", "on"}, {"", ""}};
    EXPECT_EQ(g.state.response_headers, want);

    res_body_write(g.state, g.put(64, "ab"), 2);
    res_body_write(g.state, g.put(80, "cd"), 2);
    res_body_write(g.state, 80, 0);
    // Only one of these two bytes lies in memory. The write is skipped whole, and the later "e"
    // still lands right after "abcd".
    res_body_write(g.state, page - 1, 2);
    res_body_write(g.state, -1, 2);
    res_body_write(g.state, g.put(96, "e"), 1);
    EXPECT_EQ(std::string(g.state.response_body.begin(), g.state.response_body.end()), "abcde");
    EXPECT_TRUE(g.lines().empty());  // the request and response functions log nothing
}

TEST(ResBodyWrite, AWritePastTheLimitIsRefusedWholeWithOneLineAndTheBodyKeepsWhatItHad) {
    GuestState g;
    g.state.response_body_limit = 5;
    const int32_t abc = g.put(64, "abc");
    res_body_write(g.state, abc, 3);
    res_body_write(g.state, abc, 3);  // 6 bytes: refused
    res_body_write(g.state, abc, 2);  // 5: fits
    res_body_write(g.state, abc, 1);  // refused, no second line
    EXPECT_EQ(std::string(g.state.response_body.begin(), g.state.response_body.end()), "abcab");
    EXPECT_EQ(g.lines(), std::vector<std::string>{
                             "[res_body_write] refused 3 bytes: the body holds 3 and may hold at most 5 "
                             "(max_response_body_bytes)"});
    EXPECT_EQ(ServiceState{}.response_body_limit, 64u << 20);
}

TEST(ReadServiceGuestStr, IsStrictUtf8) {
    GuestState g;
    EXPECT_EQ(read_service_guest_str(g.state, g.put(0, "h\xC3\xA9"), 3), "h\xC3\xA9");
    EXPECT_EQ(read_service_guest_str(g.state, g.put(0, "\xED\xA0\x80"), 3), std::nullopt);  // a surrogate
    // A length of zero is answered before the pointer is looked at, so even -1 gives an empty
    // text, as does a state without memory below.
    EXPECT_EQ(read_service_guest_str(g.state, -1, 0), "");
    EXPECT_EQ(read_service_guest_str(g.state, page, 1), std::nullopt);
    // The end of this range, 4294967294, does not fit in int32_t, so a bounds check that added in
    // 32 bits would overflow.
    EXPECT_EQ(read_service_guest_str(g.state, INT32_MAX, INT32_MAX), std::nullopt);
    g.state.memory.reset();
    EXPECT_EQ(read_service_guest_str(g.state, 0, 0), "");
    EXPECT_EQ(read_service_guest_str(g.state, 0, 1), std::nullopt);
}

}  // namespace
}  // namespace quorvane::services

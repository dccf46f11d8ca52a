/*
 * Checks the rules for an HTTP request's target and body size. They settle which part of the
 * target becomes the job path, which Content-Length texts count as a number, and when a body is
 * refused. Both size checks return nothing while the body may go on, and otherwise a 413 reply
 * together with one log line.
 */
#include "services/admission.h"

#include "support/test_support.h"

namespace quorvane::services {
namespace {

TEST(JobPath, KeepsPathAndQueryOnly) {
    struct Case { std::string_view target; std::string_view path; };
    const Case cases[] = {{"/items?id=3", "/items?id=3"}, {"http://127.0.0.1:9/a?b=1", "/a?b=1"},
                          {"https://h/x#frag", "/x"},     {"http://h:1", "/"},
                          {"http://h?q=1", "/?q=1"},      {"127.0.0.1:443", "/"},
                          {"*", "*"},                     {"", "/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(job_path(c.target), c.path);
    }
}

TEST(ParseDeclaredLength, ReadsOnlyPlainDecimals) {
    struct Case { std::string_view value; std::optional<uint64_t> length; };
    // The largest uint64_t is still read, and one more gives nullopt instead of wrapping to 0. A
    // sign or a trailing space spoils the whole value.
    const Case cases[] = {{"0", 0},          {"4194305", 4194305}, {"18446744073709551615", UINT64_MAX},
                          {"18446744073709551616", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
                          {"12 ", std::nullopt}, {"+5", std::nullopt}, {"caf\xc3\xa9", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_declared_length(c.value), c.length);
    }
}

TEST(CheckDeclaredLength, TheLimitItselfPasses) {
    std::vector<std::string> lines;
    ServiceLine log = [&](std::string line) { lines.push_back(std::move(line)); };
    EXPECT_FALSE(check_declared_length(4'194'304, 4'194'304, log));
    // Without a declared length there is nothing to compare, so even a limit of 0 passes.
    EXPECT_FALSE(check_declared_length(std::nullopt, 0, log));
    auto refusal = check_declared_length(4'194'305, 4'194'304, log);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 413);
    EXPECT_EQ(refusal->body, R"({"error":"payload_too_large","limit_bytes":4194304})");
    // Comparing the whole list also shows that the two passing calls logged nothing.
    EXPECT_EQ(lines, std::vector<std::string>{"rejecting Content-Length above 4194304: 413"});
}

TEST(BodyCollector, TakesExactlyTheLimit) {
    std::vector<std::string> lines;
    ServiceLine log = [&](std::string line) { lines.push_back(std::move(line)); };
    BodyCollector exact(4);
    EXPECT_FALSE(exact.add("ab", log));
    EXPECT_FALSE(exact.add("cd", log));
    // The four bytes are used up here, but an empty chunk adds nothing and is accepted.
    EXPECT_FALSE(exact.add("", log));
    EXPECT_EQ(std::move(exact).take(), "abcd");
    BodyCollector over(4);
    EXPECT_FALSE(over.add("abcd", log));
    // The collector is full at "abcd", so the fifth byte is the first one refused.
    auto refusal = over.add("e", log);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 413);
    EXPECT_EQ(lines, std::vector<std::string>{"request body exceeds 4: 413"});
}

TEST(TextResponse, HasNoHeaders) {
    HttpReply reply = text_response(503, "service busy");
    EXPECT_EQ(reply.status, 503);
    EXPECT_TRUE(reply.headers.empty());
    EXPECT_EQ(reply.body.size(), 12u);
}

}  // namespace
}  // namespace quorvane::services

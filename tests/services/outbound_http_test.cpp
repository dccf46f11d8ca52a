/*
 * Calls http_fetch the way a guest does, with addresses and lengths in wasm memory, against a
 * local test server. The fetch helper lays out the arguments, makes the call and gathers the
 * result, the status and the reply body. The tests then compare these with the guest's log,
 * because a failure shows up as -1 plus, in many cases, one log line that gives the reason. Guest
 * memory lives as long as the test, so bytes from one fetch are still there for the next.
 */
#include "services/outbound_http.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/http_test_server.h"
#include "service_test_memory.h"

namespace quorvane::services {
namespace {

using test_memory::GuestState;

// Fixed places in guest memory, far enough apart for what the tests write: the URL, for example,
// has 1024 - 64 = 960 bytes before the headers begin. The reply buffer comes last because it is
// the large one. It ends at 8192 + 4 + 4,194,304 = 4,202,500, inside the 5,242,880 bytes of 80
// pages.
constexpr int32_t method_at = 0, url_at = 64, headers_at = 1024, body_at = 2048, status_at = 4096, out_at = 8192;
constexpr uint64_t limit = 4'194'304;
constexpr uint64_t pages = 80;  // room for a whole body at the limit

struct Fetched {
    int32_t result = 0;
    int32_t status = 0;
    int32_t length = 0;
    std::string body;  // the bytes copied
};

struct Call {
    std::string method = "GET";
    std::string url;
    std::string headers;
    std::string body;
    // The reply buffer begins with a 4-byte length, so this default holds a body of exactly the
    // limit.
    int32_t out_cap = int32_t(limit + 4);
};

// Status and length are zeroed first, so values from an earlier fetch cannot show through and a
// status of 0 means nothing was written. The stored length is that of the full body and the copy
// may be shorter: with out_cap 8 and a 10-byte body, min(10, 8 - 4) = 4 bytes are read back.
Fetched fetch(GuestState& g, const Call& c) {
    g.put(method_at, c.method);
    g.put(url_at, c.url);
    g.put(headers_at, c.headers);
    g.put(body_at, c.body);
    std::memset(g.state.memory->data() + status_at, 0, 4);
    std::memset(g.state.memory->data() + out_at, 0, 4);
    Fetched f;
    f.result = http_fetch(g.state, method_at, int32_t(c.method.size()), url_at, int32_t(c.url.size()), body_at,
                          int32_t(c.body.size()), headers_at, int32_t(c.headers.size()), status_at, out_at, c.out_cap);
    std::memcpy(&f.status, g.state.memory->data() + status_at, 4);
    std::memcpy(&f.length, g.state.memory->data() + out_at, 4);
    size_t copied = std::min<size_t>(size_t(std::max(f.length, 0)), size_t(std::max(c.out_cap - 4, 0)));
    if (f.result == 1) f.body = g.read(out_at + 4, copied);
    return f;
}

class HttpFetchTest : public ::testing::Test {
protected:
    HttpFetchTest() : m_guest(pages) { m_guest.state.deadline = request_deadline(fixture_request_timeout); }
    std::string last_line() const {
        auto lines = m_guest.lines();
        return lines.empty() ? std::string() : lines.back();
    }
    test::TestServer m_server{"http_test_server.py"};
    GuestState m_guest;
};

TEST_F(HttpFetchTest, TakesBodiesUpToTheLimit) {
    struct Case {
        std::string path;
        int32_t result;
    };
    // A chunked reply announces no length, so the limit has to hold while the body arrives, not
    // just against a header.
    const Case cases[] = {{"/bytes/4194304", 1},         {"/bytes/4194305", -1},
                          {"/bytes/4194304?chunked=1", 1}, {"/bytes/4194305?chunked=1", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto f = fetch(m_guest, {.url = m_server.url(c.path)});
        EXPECT_EQ(f.result, c.result);
        if (c.result == 1) {
            EXPECT_EQ(f.status, 200);
            EXPECT_EQ(f.length, int32_t(limit));
            EXPECT_EQ(f.body.substr(0, 12), "012345678901");
            EXPECT_EQ(f.body.size(), limit);
        } else {
            EXPECT_EQ(last_line(), "[http_fetch] response body exceeds 4194304 bytes");
            EXPECT_EQ(f.status, 0);  // nothing written
        }
    }
}

TEST_F(HttpFetchTest, HeadIgnoresTheAnnouncedLength) {
    // The announced 9,000,000 is over the limit, but a HEAD reply carries no body, so the number
    // must not cause a refusal.
    auto f = fetch(m_guest, {.method = "HEAD", .url = m_server.url("/bytes/9000000")});
    EXPECT_EQ(f.result, 1) << last_line();
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.length, 0);
}

TEST_F(HttpFetchTest, WritesWhatTheBufferHolds) {
    struct Case {
        int32_t cap, result, status;
        std::string body;
    };
    // Cap 3 cannot hold the 4-byte length, so the call fails, though the status has been written
    // by then. Cap 4 holds the length alone and cap 8 adds four bytes; both succeed and still
    // report 10.
    const Case cases[] = {{4, 1, 200, ""}, {3, -1, 200, ""}, {8, 1, 200, "0123"}, {64, 1, 200, "0123456789"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cap);
        auto f = fetch(m_guest, {.url = m_server.url("/bytes/10"), .out_cap = c.cap});
        EXPECT_EQ(f.result, c.result);
        EXPECT_EQ(f.status, c.status);
        if (c.result == 1) {
            EXPECT_EQ(f.length, 10);
            EXPECT_EQ(f.body, c.body);
        }
    }
    size_t lines = m_guest.lines().size();
    // Method and URL are still in guest memory from the last fetch, so the status address -4 is
    // the only bad argument.
    EXPECT_EQ(http_fetch(m_guest.state, method_at, 3, url_at, int32_t(m_server.url("/bytes/10").size()), 0, 0, 0, 0,
                         -4, out_at, 64),
              -1);
    EXPECT_EQ(m_guest.lines().size(), lines);  // a result that does not fit leaves no line
}

TEST_F(HttpFetchTest, AcceptsTheSixMethodsInAnyCase) {
    EXPECT_EQ(fetch(m_guest, {.method = "get", .url = m_server.url("/status/203")}).status, 203);
    auto echoed = fetch(m_guest, {.method = "pAtCh", .url = m_server.url("/echo"), .body = "xyz"});
    ASSERT_EQ(echoed.result, 1) << last_line();
    auto doc = nlohmann::json::parse(echoed.body);
    EXPECT_EQ(doc["method"], "PATCH");
    EXPECT_EQ(doc["body"], "xyz");
    // An empty method is refused, not taken as GET, and the log shows the method in upper case.
    const std::pair<std::string, std::string> refused[] = {{"OPTIONS", "OPTIONS"}, {"", ""}, {"trace", "TRACE"}};
    for (const auto& [method, shown] : refused) {
        EXPECT_EQ(fetch(m_guest, {.method = method, .url = m_server.url("/echo")}).result, -1);
        EXPECT_EQ(last_line(), fmt::format("[http_fetch] unsupported method '{}'", shown));
    }
}

TEST_F(HttpFetchTest, SendsStringHeadersInNameOrder) {
    auto f = fetch(m_guest, {.url = m_server.url("/echo"), .headers = R"({"X-B": "2", "X-A": "1", "X-N": 3})"});
    ASSERT_EQ(f.result, 1) << last_line();
    std::vector<std::string> sent;
    auto doc = nlohmann::json::parse(f.body);
    for (const auto& pair : doc["headers"])
        if (pair[0].get<std::string>().starts_with("X-")) sent.push_back(pair[0].get<std::string>() + "=" + pair[1].get<std::string>());
    EXPECT_EQ(sent, (std::vector<std::string>{"X-A=1", "X-B=2"}));
    // Header text that is blank, not an object or not JSON counts as no headers at all: the fetch
    // succeeds and logs nothing.
    for (std::string_view ignored : {"", "   ", "[1, 2]", "{not json"}) {
        SCOPED_TRACE(ignored);
        size_t lines = m_guest.lines().size();
        EXPECT_EQ(fetch(m_guest, {.url = m_server.url("/echo"), .headers = std::string(ignored)}).result, 1);
        EXPECT_EQ(m_guest.lines().size(), lines);
    }
    EXPECT_EQ(fetch(m_guest, {.url = m_server.url("/echo"), .headers = R"({"bad name": "x"})"}).result, -1);
    EXPECT_EQ(last_line(), "[http_fetch] send: invalid header 'bad name'");
    EXPECT_EQ(fetch(m_guest, {.url = m_server.url("/echo"), .headers = R"({"X-Bad": "a\r\nInjected: 1"})"}).result, -1);
    EXPECT_EQ(last_line(), "[http_fetch] send: invalid header 'X-Bad'");
}

TEST_F(HttpFetchTest, SendsAnUnreachableBodyAsNone) {
    std::string url = m_server.url("/echo");
    m_guest.put(method_at, "POST");
    m_guest.put(url_at, url);
    // The body starts two bytes before the end of memory but claims 64, and the headers start at
    // -1. Neither stops the request, unlike an unreadable method or URL.
    int32_t r = http_fetch(m_guest.state, method_at, 4, url_at, int32_t(url.size()), int32_t(pages * 65536 - 2), 64,
                           -1, 10, status_at, out_at, 4096);
    ASSERT_EQ(r, 1) << last_line();
    int32_t length = 0;
    std::memcpy(&length, m_guest.state.memory->data() + out_at, 4);
    EXPECT_EQ(nlohmann::json::parse(m_guest.read(out_at + 4, size_t(length)))["body"], "");
}

TEST_F(HttpFetchTest, RefusesOtherSchemesAndUntrustedCertificates) {
    test::TempDir dir;
    auto certs = test::make_test_certificates(dir.path());
    test::TestServer tls("http_test_server.py", {certs.cert.string(), certs.key.string()});
    // The second URL is http itself, so a check of the given URL's scheme alone would let it
    // through. The last one leads to a server whose certificate was made for this test.
    const std::string urls[] = {"file:///etc/passwd", m_server.url("/to?url=file:///etc/passwd"), "gopher://127.0.0.1/",
                                tls.tls_url("/status/200")};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        auto f = fetch(m_guest, {.url = url});
        EXPECT_EQ(f.result, -1);
        EXPECT_TRUE(last_line().starts_with("[http_fetch] send: ")) << last_line();
        EXPECT_EQ(f.status, 0);
    }
    EXPECT_EQ(fetch(m_guest, {.url = "file:///etc/passwd"}).result, -1);
    EXPECT_EQ(last_line(), "[http_fetch] send: only http and https URLs are allowed");
}

TEST_F(HttpFetchTest, EndsAStalledExchangeAtTheDeadline) {
    m_guest.state.deadline = request_deadline(std::chrono::seconds(1));
    auto f = fetch(m_guest, {.url = m_server.url("/silent")});
    EXPECT_EQ(f.result, -1);
    EXPECT_TRUE(last_line().starts_with("[http_fetch] send: ")) << last_line();
    // With the deadline already reached, the fetch is refused with a message of its own, unlike
    // the exchange above that was cut off midway.
    m_guest.state.deadline = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(m_guest, {.url = m_server.url("/status/200")}).result, -1);
    EXPECT_EQ(last_line(), "[http_fetch] send: the request's deadline has passed");
}

TEST_F(HttpFetchTest, UnreadableMethodOrUrlLeavesNoLine) {
    EXPECT_EQ(http_fetch(m_guest.state, -1, 3, url_at, 4, 0, 0, 0, 0, status_at, out_at, 64), -1);
    m_guest.put(url_at, "\xFF\xFE");
    // An empty method would be logged as unsupported if it were judged first. No line here means
    // the URL is read before that.
    EXPECT_EQ(http_fetch(m_guest.state, method_at, 0, url_at, 2, 0, 0, 0, 0, status_at, out_at, 64), -1);
    EXPECT_TRUE(m_guest.lines().empty());
}

}  // namespace
}  // namespace quorvane::services

/*
 * Runs the HTTP client against a local Python server that answers from a script, checking streamed
 * transfers, their failures and what a redirect does with credentials. A test posts a JSON list of
 * replies to /script, then sends the request under test to /v1/messages, so the script has to be
 * in place first. The sink turns what arrives into a short list of strings that compares in one
 * step. Reading /requests back shows what really reached the server, which is how the tests prove
 * that a redirect was not followed or that nothing was sent.
 */
#include "host/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "http_test_server.h"

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What a streamed response looked like from the sink's side.
class RecordingSink final : public StreamSink {
public:
    bool on_status(uint16_t status) override {
        events.push_back("status " + std::to_string(status));
        return true;
    }
    // The first bytes after the status open a "body " entry and later calls append to it, so the
    // result does not depend on how the network split the body. The 5 taken off the size is the
    // length of that prefix. With stop_after = 1, a first call of 6 bytes gives 6 < 1, so it
    // returns false and asks for the end.
    bool on_body(std::string_view bytes) override {
        if (events.empty() || !events.back().starts_with("body ")) events.push_back("body ");
        events.back() += bytes;
        body_calls++;
        return !stop_after || events.back().size() - 5 < *stop_after;
    }
    std::vector<std::string> events;  // the status, then the body joined
    size_t body_calls = 0;
    std::optional<size_t> stop_after;  // end the transfer once this many bytes came
};

// Each test gets its own server and client, so the count of requests starts at zero for every
// test. The server is declared before the client and is therefore destroyed after the fixture lets
// go of the client.
class StreamTest : public ::testing::Test {
protected:
    void script(const std::vector<json>& replies) {
        HttpRequest request{HttpMethod::Post, m_server.url("/script"), {}, {}};
        const std::string text = json(replies).dump();
        request.body.assign(text.begin(), text.end());
        ASSERT_EQ(TRY_OR_FAIL(m_client->send(request, {1 << 20, 30s})).status, 200);
    }
    HttpRequest post() const {
        HttpRequest request{HttpMethod::Post, m_server.url("/v1/messages"), {{"x-api-key", "k"}}, {}};
        request.body = {'{', '}'};
        return request;
    }
    // Counts the requests the server has listed. The tests rely on the control calls to /script
    // and /requests not being in that list: a single post raises the count by exactly one.
    size_t requests() {
        auto got = TRY_OR_FAIL(m_client->send({HttpMethod::Get, m_server.url("/requests"), {}, {}}, {1 << 20, 30s}));
        return json::parse(std::string(got.body.begin(), got.body.end())).size();
    }

    void SetUp() override { m_client = TRY_OR_FAIL(HttpClient::create()); }

    test::TestServer m_server{"agent/model_server.py"};
    std::shared_ptr<HttpClient> m_client;
};

// Builds the body pieces of a scripted reply, each with the same delay. Starting from
// json::array() keeps an empty list as [] instead of null.
json parts(std::vector<std::string> texts, double delay = 0) {
    json out = json::array();
    for (auto& t : texts) out.push_back({{"data", t}, {"delay", delay}});
    return out;
}

TEST_F(StreamTest, GivesTheStatusBeforeTheBodyAsItArrives) {
    struct Case {
        std::string name;
        json reply;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"chunked", {{"status", 200}, {"parts", parts({"one\n", "two\n"}, 0.05)}}, {"status 200", "body one\ntwo\n"}},
        {"length", {{"status", 201}, {"framing", "length"}, {"parts", parts({"abc"})}}, {"status 201", "body abc"}},
        {"until closed", {{"status", 200}, {"framing", "close"}, {"parts", parts({"x", "y"})}}, {"status 200", "body xy"}},
        {"no body", {{"status", 204}, {"framing", "length"}}, {"status 204"}},
        // Not followed: the request's headers stay with the host they were meant for.
        {"redirect", {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}, {"framing", "length"}, {"parts", parts({"moved"})}},
         {"status 302", "body moved"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script({c.reply});
        // The server lives through all the cases, so the count is compared with the one before the
        // request. The redirect's Location is on this same server, so following it would show as a
        // second request.
        const size_t before = requests();
        RecordingSink sink;
        EXPECT_EQ(TRY_OR_FAIL(m_client->stream(post(), {}, sink)), StreamEnd::Complete);
        EXPECT_EQ(sink.events, c.events);
        EXPECT_EQ(requests(), before + 1);
    }
}

TEST_F(StreamTest, TheSinkMayEndTheTransfer) {
    script({{{"status", 200}, {"parts", parts({"first\n", "second\n"}, 0.05)}}});
    RecordingSink sink;
    sink.stop_after = 1;
    EXPECT_EQ(TRY_OR_FAIL(m_client->stream(post(), {}, sink)), StreamEnd::ByReceiver);
    // One call means the sink is not called again once it has returned false.
    EXPECT_EQ(sink.body_calls, 1u);
}

// The messages are compared whole. Their prefix tells how far the transfer got: "send:" when no
// response head came, "body:" when it broke off or was refused after the head.
TEST_F(StreamTest, FailuresSayWhatHappenedInWordsARetryKnows) {
    struct Case {
        std::string name;
        json reply;
        StreamLimits limits;
        std::string error;
    };
    // The scripted head delay of 5 is well past this limit, so the client's own timeout ends the
    // wait.
    StreamLimits quick_head;
    quick_head.head_timeout = 1s;
    // The first part of that case fills the 10 bytes exactly and is allowed; the one byte after it
    // goes over.
    StreamLimits small_body;
    small_body.max_body_bytes = 10;
    const Case cases[] = {
        {"closed unanswered", {{"close", true}}, {}, "send: connection closed before a response"},
        {"chunked body cut", {{"status", 200}, {"parts", parts({"abc"})}, {"drop", true}}, {}, "body: unexpected end of stream"},
        {"length body cut", {{"status", 200}, {"framing", "length"}, {"parts", parts({"abc"})}, {"drop", true}}, {},
         "body: unexpected end of stream"},
        {"reset in the body", {{"status", 200}, {"parts", parts({"abc"})}, {"reset", true}}, {}, "body: connection reset by peer"},
        {"no head in time", {{"head_delay", 5}}, quick_head, "send: timed out waiting for the response"},
        {"body over the cap", {{"status", 200}, {"parts", parts({"0123456789", "a"})}}, small_body,
         "body: response body exceeds 10 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script({c.reply});
        RecordingSink sink;
        auto end = m_client->stream(post(), c.limits, sink);
        ASSERT_FALSE(end.ok());
        EXPECT_EQ(end.error().message(), c.error);
    }
}

TEST_F(StreamTest, ARefusedConnectionIsSaidSo) {
    // A port that was just free: nothing listens there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind lets the kernel pick a free one and getsockname reads back
    // which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t size = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    ::close(fd);
    HttpRequest request = post();
    request.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/messages";
    RecordingSink sink;
    auto end = m_client->stream(request, {}, sink);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().message(), "send: connection refused");
}

TEST_F(StreamTest, StopEndsTheWaitForTheHead) {
    script({{{"head_delay", 120}}});
    std::atomic<bool> stop = false;
    RecordingSink sink;
    // Filled by the streaming thread and read only after join, so it needs no lock.
    std::optional<Result<StreamEnd>> end;
    std::thread streaming([&] { end.emplace(m_client->stream(post(), {}, sink, &stop)); });
    // The stop must come while the client waits for the head. Setting it before the request has
    // arrived would test a stop before sending instead.
    ASSERT_TRUE(test::wait_until([&] { return requests() == 1; }, "the request to arrive"));
    stop = true;
    streaming.join();
    EXPECT_EQ(TRY_OR_FAIL(std::move(*end)), StreamEnd::Stopped);
    EXPECT_TRUE(sink.events.empty());
}

TEST_F(StreamTest, RefusesWhatSendRefuses) {
    RecordingSink sink;
    HttpRequest bad_header = post();
    bad_header.headers = {{"x-api-key", "a\nb"}};
    HttpRequest bad_scheme = post();
    bad_scheme.url = "file:///etc/passwd";
    HttpRequest bad_url = post();
    // The bracket of the IPv6 address is never closed, so the URL does not parse. Only the kind of
    // this error is checked, not its words.
    bad_url.url = "http://[::1";
    EXPECT_EQ(m_client->stream(bad_header, {}, sink).error().message(), "send: invalid header 'x-api-key'");
    EXPECT_EQ(m_client->stream(bad_scheme, {}, sink).error().message(), "send: only http and https URLs are allowed");
    // Refused before anything is sent, unlike a failed connection.
    for (const HttpRequest* refused : {&bad_header, &bad_scheme, &bad_url}) {
        SCOPED_TRACE(refused->url);
        EXPECT_EQ(m_client->stream(*refused, {}, sink).error().kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(m_client->send(*refused, {1024, std::chrono::seconds(30)}).error().kind(), ErrorKind::InvalidInput);
    }
    // Of the three, only the request with the bad header points at this server, so the zero shows
    // that it was held back before sending.
    EXPECT_EQ(requests(), 0u);
}

TEST(CredentialHeader, IsKnownByItsNameInAnyCase) {
    struct Case {
        std::string_view name;
        bool credential;
    };
    // The names that only begin with a known one, such as "x-api-key-id", rule out matching by
    // prefix.
    const Case cases[] = {
        {"x-api-key", true},         {"X-Api-Key", true},      {"Authorization", true},  {"authorization", true},
        {"x-goog-api-key", true},    {"xi-api-key", true},     {"api-key", true},        {"Proxy-Authorization", true},
        {"Cookie", true},            {"content-type", false},  {"anthropic-version", false},
        {"x-api-key-id", false},     {"Authorization-Hint", false}, {"HTTP-Referer", false}, {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_credential_header(c.name), c.credential);
        // The harmless Accept header comes first, so the whole list has to be searched, not just
        // its first entry.
        EXPECT_EQ(carries_credential({{"Accept", "*/*"}, {std::string(c.name), "v"}}), c.credential);
    }
}

// A redirect to another host: followed for a request that carries no key, never for one that does,
// however the request asks, so the key never reaches the host the answer names.
TEST(CredentialHeader, ARequestThatCarriesOneNeverFollowsARedirect) {
    auto client = TRY_OR_FAIL(HttpClient::create());
    test::TestServer service{"agent/model_server.py"}, elsewhere{"agent/model_server.py"};
    auto script = [&](const test::TestServer& server, const json& replies) {
        HttpRequest request{HttpMethod::Post, server.url("/script"), {}, {}};
        const std::string text = replies.dump();
        request.body.assign(text.begin(), text.end());
        ASSERT_EQ(TRY_OR_FAIL(client->send(request, {1 << 20, 30s})).status, 200);
    };
    // Returns the list itself, not its size, because the headers of each request are examined
    // below.
    auto requests = [&](const test::TestServer& server) {
        auto got = TRY_OR_FAIL(client->send({HttpMethod::Get, server.url("/requests"), {}, {}}, {1 << 20, 30s}));
        return json::parse(std::string(got.body.begin(), got.body.end()));
    };
    // A 307 keeps the method and body when followed. The bodies "moved" and "landed" tell which
    // server's answer the client returned.
    const json moved = {{"status", 307}, {"headers", {{"Location", elsewhere.url("/landed")}}}, {"framing", "length"},
                        {"parts", parts({"moved"})}};
    const json landed = {{"status", 200}, {"framing", "length"}, {"parts", parts({"landed"})}};
    for (std::string_view name : {"x-api-key", "AUTHORIZATION", "x-goog-api-key", "Xi-Api-Key", "x-request-id"}) {
        SCOPED_TRACE(name);
        // The expected outcome follows from the function the table test above pins down. Only
        // "x-request-id" comes out as not keyed.
        const bool keyed = is_credential_header(name);
        const size_t before = requests(elsewhere).size();
        HttpRequest request{HttpMethod::Post, service.url("/v1/messages"), {{std::string(name), keyed ? "sk-secret" : "trace-1"}},
                            {'{', '}'}};

        script(service, json::array({moved}));
        script(elsewhere, json::array({landed}));
        const HttpResponse sent = TRY_OR_FAIL(client->send(request, {1 << 20, 30s}));
        // With a key the redirect itself is the final answer, not an error.
        EXPECT_EQ(sent.status, keyed ? 307 : 200);
        EXPECT_EQ(std::string(sent.body.begin(), sent.body.end()), keyed ? "moved" : "landed");

        // Streams follow only to https; the redirect here is to https, which nothing answers.
        StreamLimits follow;
        follow.follow_https_redirects = true;
        json moved_to_https = moved;
        moved_to_https["headers"]["Location"] = "https://127.0.0.1:9/landed";
        script(service, json::array({moved_to_https}));
        RecordingSink sink;
        auto streamed = client->stream(request, follow, sink);
        if (keyed) {
            EXPECT_EQ(TRY_OR_FAIL(std::move(streamed)), StreamEnd::Complete);
            EXPECT_EQ(sink.events, (std::vector<std::string>{"status 307", "body moved"}));
        } else {
            EXPECT_FALSE(streamed.ok()) << "followed, to a port nothing listens on";
        }

        const json reached = requests(elsewhere);
        // Only the send without a key adds a request here; the streamed redirect names another
        // port.
        EXPECT_EQ(reached.size(), before + (keyed ? 0 : 1));
        // Looks through every request since the server started, so a key leaked in an earlier
        // round would be found too. Each header is a pair of name and value.
        for (const json& seen : reached)
            for (const json& header : seen["headers"]) {
                EXPECT_NE(header[1], "sk-secret") << header[0];
                // The header without a key went only to the host it was given for.
                EXPECT_NE(header[1], "trace-1") << header[0];
            }
    }
}

}  // namespace
}  // namespace quorvane::host

/*
 * Drives a guest's HTTP fetches end to end: a test writes method, URL, body and headers into guest
 * memory, calls the fetch_start, fetch_poll and fetch_close exports of a wasm shell, and reads
 * back what the poll wrote. A local test server, started anew for each test, answers over http and
 * https. The host is built on first use of guest memory, so whatever it reads from the environment
 * must be set before that. A failed fetch still has a handle, and its reason is only seen as a
 * warning logged by a poll, which is why many tests compare log text.
 */
#include "host/fetch_functions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/log.h"
#include "host/fetch_table.h"
#include "host/guest_host.h"
#include "host/host_state.h"
#include "http_test_server.h"
#include "test_support.h"

namespace quorvane::host {
namespace {

using test::LogCapture;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Where the tests place the arguments in guest memory.
constexpr int32_t method_at = 0x100;
// put() does not check sizes, so the gaps between these addresses are the limits: 0x100 bytes of
// method, 0xE00 of URL, 0x1000 of headers.
constexpr int32_t url_at = 0x200;
constexpr int32_t headers_at = 0x1000;
constexpr int32_t status_at = 0x2000;
constexpr int32_t out_at = 0x3000;
// The reply area ends at 0x3000 + 0x100000 = 0x103000, below body_at, so even a poll with the full
// capacity leaves the request body alone.
constexpr int32_t out_cap = 0x100000;
// Placed last because the largest body sent is 16 MiB and one byte, which needs guest memory up to
// 0x1200001.
constexpr int32_t body_at = 0x200000;

// What one fetch_poll gave back. rc is 0 while pending, 1 with an answer and -1 on failure. status
// and length are copied out whatever rc is, so 0xEEEEEEEE in them means the poll wrote nothing
// there.
struct Poll {
    int32_t rc = 0;
    uint32_t status = 0;
    uint32_t length = 0;  // the whole body's length, as the guest reads it
    std::string body;     // what fitted
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    // Keeps the pointer and not a copy, so the name has to outlive the object, as a string literal
    // does.
    ScopedEnv(const char* name, const std::string& value) : m_name(name) { setenv(name, value.c_str(), 1); }
    // Removes the variable instead of restoring an earlier value; SetUp has cleared SSL_CERT_FILE
    // before, so there is none to restore.
    ~ScopedEnv() { unsetenv(m_name); }

private:
    const char* m_name;
};

class GuestFetchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A value inherited from the calling shell would change which roots the host trusts, and
        // HttpsFailsWithoutTheTestRoots depends on there being none.
        unsetenv("SSL_CERT_FILE");
        m_certs = test::make_test_certificates(m_dir.path() / "tls");
        m_server.emplace("http_test_server.py", std::vector<std::string>{m_certs.cert.string(), m_certs.key.string()});
    }
    // Called directly only by tests that need the host built at a certain moment; otherwise
    // world() calls it.
    void start_host() {
        std::ifstream in(test::fixture("host/shell_fetch.wasm"), std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        m_app = TRY_OR_FAIL(GuestHost::create(bytes, (m_dir.path() / "mods").string(), "keys/k.enc", {}));
    }
    // Every helper that touches guest memory or an export comes through here, so the first put()
    // or poll() of a test builds the host.
    GuestWorld& world() {
        if (!m_app) start_host();
        return m_app->guest_world();
    }
    uint8_t* memory() { return world().memory.data(); }
    int32_t put(int32_t at, std::string_view bytes) {
        std::memcpy(memory() + at, bytes.data(), bytes.size());
        return int32_t(bytes.size());
    }
    // Passes addresses and lengths untouched, so a test can name ranges outside guest memory. Body
    // comes before headers here, though its area lies after theirs.
    int32_t start_raw(int32_t mp, int32_t ml, int32_t up, int32_t ul, int32_t bp, int32_t bl, int32_t hp, int32_t hl) {
        auto f = TRY_OR_FAIL((world().shell.get_typed_func<int32_t(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                                                   int32_t, int32_t)>("fetch_start")));
        return TRY_OR_FAIL(f.call(mp, ml, up, ul, bp, bl, hp, hl));
    }
    // Returns the new handle, counted from 1, or 0 if the start was refused.
    int32_t start(std::string_view method, std::string_view url, std::string_view body = {},
                  std::string_view headers = {}) {
        int32_t ml = put(method_at, method);
        int32_t ul = put(url_at, url);
        int32_t bl = put(body_at, body);
        int32_t hl = put(headers_at, headers);
        return start_raw(method_at, ml, url_at, ul, body_at, bl, headers_at, hl);
    }
    Poll poll(int32_t handle, int32_t cap = out_cap, int32_t status_ptr = status_at) {
        auto f = TRY_OR_FAIL((world().shell.get_typed_func<int32_t(int32_t, int32_t, int32_t, int32_t)>("fetch_poll")));
        // Marks the places a poll may write, so that an untouched byte can be told from a written
        // one: after a poll with capacity 8, the byte at out_at + 8 must still be 0xEE.
        std::memset(memory() + status_at, 0xEE, 4);
        std::memset(memory() + out_at, 0xEE, 16);
        Poll p;
        p.rc = TRY_OR_FAIL(f.call(handle, status_ptr, out_at, cap));
        // Read from status_at even if status_ptr pointed elsewhere.
        std::memcpy(&p.status, memory() + status_at, 4);
        std::memcpy(&p.length, memory() + out_at, 4);
        if (p.rc == 1) {
            // The length word takes the first 4 bytes of the capacity: with cap 8 and a body of 10
            // bytes, n is min(10, 4) = 4. This counts on cap being at least 4; a poll with less
            // returns -1 and does not get here.
            size_t n = std::min<size_t>(p.length, size_t(cap) - 4);
            p.body.assign(reinterpret_cast<const char*>(memory() + out_at + 4), n);
        }
        return p;
    }
    // Polls once a frame's worth of time until the fetch leaves Pending (bounded).
    Poll wait(int32_t handle, int32_t cap = out_cap) {
        auto until = std::chrono::steady_clock::now() + 40s;
        for (;;) {
            Poll p = poll(handle, cap);
            // At the time limit the pending poll is returned with rc 0, so the caller's check of
            // rc fails and the test does not hang.
            if (p.rc != 0 || std::chrono::steady_clock::now() > until) return p;
            std::this_thread::sleep_for(5ms);
        }
    }
    void close(int32_t handle) {
        auto f = TRY_OR_FAIL(world().shell.get_typed_func<void(int32_t)>("fetch_close"));
        ASSERT_OK(f.call(handle));
    }
    // The warning a poll of a failed fetch logs, waiting for the failure.
    std::string failure_of(int32_t handle) {
        // Capturing from here on is early enough even if the fetch has already failed, since each
        // poll of a failed fetch logs its warning again.
        LogCapture logs;
        Poll p = wait(handle);
        EXPECT_EQ(p.rc, -1);
        // Level and target keep out unrelated lines; of several matches the last one is returned.
        auto lines = logs.messages({.level = log::Level::Warn, .target = "runtime::wasm_imports"});
        return lines.empty() ? std::string("(no warning)") : lines.back();
    }
    // Builds the whole warning: handle 3 with "send: x" gives "http_fetch handle 3 errored: send:
    // x". The text often begins with the stage that failed, such as send, body or spawn.
    std::string errored(int32_t handle, std::string_view text) {
        return "http_fetch handle " + std::to_string(handle) + " errored: " + std::string(text);
    }
    json echo(int32_t handle) {
        Poll p = wait(handle);
        EXPECT_EQ(p.rc, 1);
        EXPECT_EQ(p.status, 200u);
        // With exceptions switched off, a body that is not JSON becomes a discarded value, and the
        // test fails showing the body instead of throwing.
        auto doc = json::parse(p.body, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << p.body;
        return doc;
    }
    // The server lists headers as [name, value] pairs. Names are compared with their case, the
    // first match wins, and an absent header gives nullopt, which differs from one sent with an
    // empty value.
    static std::optional<std::string> header(const json& doc, std::string_view name) {
        for (const auto& pair : doc["headers"])
            if (pair[0].get<std::string>() == name) return pair[1].get<std::string>();
        return std::nullopt;
    }
    // Is a guest fetch itself, so it uses up a handle number and needs a free request slot.
    json stats() {
        int32_t h = start("GET", m_server->url("/stats"));
        return echo(h);
    }

    // Members are destroyed from the last to the first: the host goes before the server it talks
    // to, and the folder holding the certificates goes last.
    test::TempDir m_dir;
    test::TestCertificates m_certs;
    // Optional because its arguments exist only once SetUp has made the certificates.
    std::optional<test::TestServer> m_server;
    std::unique_ptr<GuestHost> m_app;
};

TEST_F(GuestFetchTest, MethodsAndBodiesArriveAsSent) {
    struct Case {
        std::string method;
        std::string body;
        std::string arrives_as;
    };
    // The method's case does not matter, so "Delete" arrives as "DELETE". The POST without a body
    // is there because it must still arrive as a POST.
    const Case cases[] = {{"get", "", "GET"},          {"GET", "", "GET"},           {"POST", "hello", "POST"},
                          {"post", "", "POST"},        {"PUT", "put body", "PUT"},   {"PATCH", "{\"a\":1}", "PATCH"},
                          {"DELETE", "gone", "DELETE"}, {"Delete", "", "DELETE"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.body);
        json doc = echo(start(c.method, m_server->url("/echo"), c.body));
        EXPECT_EQ(doc["method"], c.arrives_as);
        EXPECT_EQ(doc["body"], c.body);
        // No compressed answers: nothing asks for them.
        EXPECT_FALSE(header(doc, "Accept-Encoding"));
    }
    // HEAD: the status, no body.
    Poll head = wait(start("HEAD", m_server->url("/echo")));
    EXPECT_EQ(head.rc, 1);
    EXPECT_EQ(head.status, 200u);
    // The poll writes a length of 0 here; a word left alone would read as 0xEEEEEEEE.
    EXPECT_EQ(head.length, 0u);
}

TEST_F(GuestFetchTest, HeadersComeFromTheStringMembersOfAnObject) {
    struct Case {
        std::string headers;
        std::vector<std::pair<std::string, std::string>> sent;
        std::vector<std::string> absent;
    };
    // A member that is not a string is dropped while its neighbours are sent. Text that is no JSON
    // object, or holds a byte that is not UTF-8, loses all its headers, yet the request still goes
    // out and echo() sees a 200.
    const Case cases[] = {
        {R"({"X-Num": 5, "X-Str": "a"})", {{"X-Str", "a"}}, {"X-Num"}},
        {R"({"X-B": "2", "X-A": "1", "X-Empty": ""})", {{"X-A", "1"}, {"X-B", "2"}, {"X-Empty", ""}}, {}},
        {R"(["X-Str", "a"])", {}, {"X-Str"}},
        {R"(X-Str: a)", {}, {"X-Str"}},
        {"{\"X-Str\": \"\xff\"}", {}, {"X-Str"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        json doc = echo(start("GET", m_server->url("/echo"), "", c.headers));
        for (const auto& [name, value] : c.sent) EXPECT_EQ(header(doc, name), value) << name;
        for (const auto& name : c.absent) EXPECT_FALSE(header(doc, name)) << name;
    }
}

TEST_F(GuestFetchTest, RefusedRequestsFailWithTheirReason) {
    struct Case {
        std::string method;
        std::string url;
        std::string headers;
        std::string message;
    };
    // One message covers other schemes, a bare host name and an empty URL.
    const std::string scheme = "send: only http and https URLs are allowed";
    // Methods are upper-cased before the check, hence 'CONNECT' for "connect". 16777217 is 16 MiB
    // plus one byte, tried plain and chunked because a chunked answer states no length in advance.
    // 71680 bytes of header are 70 KiB against a limit of 64 KiB.
    const Case cases[] = {
        {"OPTIONS", m_server->url("/echo"), "", "unsupported method 'OPTIONS'"},
        {"", m_server->url("/echo"), "", "unsupported method ''"},
        {"connect", m_server->url("/echo"), "", "unsupported method 'CONNECT'"},
        {"GET", "file:///etc/passwd", "", scheme},
        {"GET", "ftp://127.0.0.1/x", "", scheme},
        {"GET", "example.com", "", scheme},
        {"GET", "", "", scheme},
        {"GET", m_server->url("/echo"), R"({"X-Bad": "v\r\nX-Injected: y"})", "send: invalid header 'X-Bad'"},
        {"GET", m_server->url("/echo"), R"({"Bad Name": "v"})", "send: invalid header 'Bad Name'"},
        {"GET", m_server->url("/echo"), R"({"X-Nul": "a\u0000b"})", "send: invalid header 'X-Nul'"},
        {"GET", m_server->url("/redirect/11"), "", ""},
        {"GET", m_server->url("/bytes/16777217"), "", "body: response body exceeds 16777216 bytes"},
        {"GET", m_server->url("/bytes/16777217?chunked=1"), "", "body: response body exceeds 16777216 bytes"},
        {"GET", m_server->url("/bigheader/71680"), "", "send: response headers exceed 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.url + " " + c.headers);
        int32_t h = start(c.method, c.url, "", c.headers);
        // A refused request is not a refused start: the guest gets a positive handle and learns
        // the reason by polling.
        ASSERT_GT(h, 0);
        std::string warning = failure_of(h);
        // An empty message stands for the redirect case, where only the beginning is compared;
        // rfind with position 0 is a starts-with test.
        if (c.message.empty())
            EXPECT_EQ(warning.rfind(errored(h, "send: "), 0), 0u) << warning;
        else
            EXPECT_EQ(warning, errored(h, c.message));
    }
    // The injected header never reached the server.
    json seen = stats()["seen_headers"];
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "x-injected"), seen.end()) << seen.dump();
}

// The counterpart of the refusals above: one redirect or one byte more than here, and the fetch
// fails.
TEST_F(GuestFetchTest, CapsAllowTheirLimit) {
    // Ten redirects are followed; exactly 16 MiB of body is read.
    Poll landed = wait(start("GET", m_server->url("/redirect/10")));
    EXPECT_EQ(landed.rc, 1);
    EXPECT_EQ(landed.body, "landed");
    for (std::string url : {m_server->url("/bytes/16777216"), m_server->url("/bytes/16777216?chunked=1")}) {
        SCOPED_TRACE(url);
        // The reply area holds 1 MiB, far less than this body. Capacity 8 is enough to read the
        // full length, 16777216, and the first 4 bytes.
        Poll big = wait(start("GET", url), 8);
        EXPECT_EQ(big.rc, 1);
        EXPECT_EQ(big.length, 16777216u);
        EXPECT_EQ(big.body, "0123");
    }
}

TEST_F(GuestFetchTest, ARequestBodyOverTheCapFailsUnsent) {
    // One byte over; the limit for a request body is the same 16777216 as for a response.
    std::string body(16 * 1024 * 1024 + 1, 'b');
    int32_t h = start("POST", m_server->url("/echo"), body);
    EXPECT_EQ(failure_of(h), errored(h, "send: request body exceeds 16777216 bytes"));
}

TEST_F(GuestFetchTest, PollLayouts) {
    int32_t h = start("GET", m_server->url("/bytes/10"));
    Poll first = wait(h, 8);
    EXPECT_EQ(first.rc, 1);
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.length, 10u);
    EXPECT_EQ(first.body, "0123");
    EXPECT_EQ(memory()[out_at + 8], 0xEE) << "wrote past the capacity";
    // Done stays Done, alike on every poll.
    Poll again = poll(h, 8);
    EXPECT_EQ(again.rc, 1);
    EXPECT_EQ(again.length, 10u);
    EXPECT_EQ(again.body, "0123");
    // A short poll uses nothing up, so a guest can read the length first and poll again with a
    // large enough area.
    Poll whole = poll(h);
    EXPECT_EQ(whole.body, "0123456789");
    // A capacity below the length word: the status is written, the poll fails.
    Poll small = poll(h, 3);
    EXPECT_EQ(small.rc, -1);
    EXPECT_EQ(small.status, 200u);
    // Areas outside guest memory.
    EXPECT_EQ(poll(h, 8, -4).rc, -1);
    // Only two of the status word's four bytes would fit before the end of memory.
    EXPECT_EQ(poll(h, 8, int32_t(world().memory.size()) - 2).rc, -1);
    // Statuses other than 200 are answers too.
    Poll missing = wait(start("GET", m_server->url("/status/404")));
    EXPECT_EQ(missing.rc, 1);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "status 404");
    close(h);
    // A closed handle, one not given out yet, zero and a negative one all answer -1, and none of
    // them looks pending.
    EXPECT_EQ(poll(h).rc, -1);
    EXPECT_EQ(poll(9999).rc, -1);
    EXPECT_EQ(poll(0).rc, -1);
    EXPECT_EQ(poll(-1).rc, -1);
}

TEST_F(GuestFetchTest, HandlesCountUpAndAreNeverReused) {
    int32_t first = start("GET", m_server->url("/bytes/1"));
    // Numbers start at 1, which leaves 0 to mean a refused start.
    EXPECT_EQ(first, 1);
    close(first);
    // A method or URL outside guest memory refuses the start and uses no number.
    int32_t end = int32_t(world().memory.size());
    // Four bytes from end - 2 run two bytes past the end.
    EXPECT_EQ(start_raw(end - 2, 4, url_at, 4, 0, 0, 0, 0), 0);
    EXPECT_EQ(start_raw(method_at, 3, -8, 4, 0, 0, 0, 0), 0);
    // A body or headers outside guest memory only drop the body or headers.
    put(method_at, "POST");
    int32_t ul = put(url_at, m_server->url("/echo"));
    int32_t second = start_raw(method_at, 4, url_at, ul, end - 2, 10, end - 2, 10);
    // Two proofs in one number: the refused starts used none up, and closing handle 1 did not free
    // it for reuse.
    EXPECT_EQ(second, 2);
    json doc = echo(second);
    EXPECT_EQ(doc["method"], "POST");
    EXPECT_EQ(doc["body"], "");
}

TEST_F(GuestFetchTest, SixteenRequestsRunAtOnceAndTheRestWaitInOrder) {
    std::vector<int32_t> handles;
    for (int i = 0; i < 17; ++i) handles.push_back(start("GET", m_server->url("/slow")));
    // Sixteen slow requests must have reached the server before the last handle is polled and the
    // release is sent.
    ASSERT_TRUE(m_server->wait_for_line("slow 16"));
    // A result of 0 cannot tell a queued fetch from a running one; the server's own count at the
    // end of the test does.
    EXPECT_EQ(poll(handles.back()).rc, 0);
    // The release goes through a separate client, as a guest fetch would queue behind the very
    // requests that wait for it.
    auto client = TRY_OR_FAIL(HttpClient::create());
    auto released = TRY_OR_FAIL(client->send({HttpMethod::Get, m_server->url("/release"), {}, {}}, {1024, 10s}));
    EXPECT_EQ(released.status, 200);
    for (int32_t h : handles) {
        Poll p = wait(h);
        EXPECT_EQ(p.rc, 1) << h;
        EXPECT_EQ(p.body, "slow done") << h;
    }
    EXPECT_EQ(stats()["max_in_flight"], 16);
}

TEST_F(GuestFetchTest, CloseDuringARequestDropsItsCompletion) {
    // Set before the fetch starts, because the proof that the completion was dropped is a log
    // line.
    log::set_filter("debug");
    LogCapture logs;
    int32_t h = start("GET", m_server->url("/slow"));
    // Makes sure that the close meets a request already at the server and not one still waiting to
    // be sent.
    ASSERT_TRUE(m_server->wait_for_line("slow 1"));
    close(h);
    EXPECT_EQ(poll(h).rc, -1);
    auto client = TRY_OR_FAIL(HttpClient::create());
    // Lets the request finish, so that a completion arrives for a handle that is already gone.
    ASSERT_OK(client->send({HttpMethod::Get, m_server->url("/release"), {}, {}}, {1024, 10s}));
    const std::string line = "http fetch " + std::to_string(h) + ": discarded completion after close";
    auto until = std::chrono::steady_clock::now() + 30s;
    while (logs.count_exact(line) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(logs.count_exact(line), 1u);
    // The late completion must not bring the handle back.
    EXPECT_EQ(poll(h).rc, -1);
}

TEST_F(GuestFetchTest, AWorkerThatCannotStartFailsItsFetch) {
    // Builds the host; without this m_app would still be null on the next line.
    world();
    // Swaps in a table whose thread starter fails every time. It has to happen before the first
    // start, and the new table counts its handles from 1 again.
    m_app->host().fetch_table = FetchTable::create(m_app->host().http_client, [](std::string, std::function<void()>) {
        return Result<core::Thread>(Error::msg("no threads today"));
    });
    int32_t h = start("GET", m_server->url("/echo"));
    EXPECT_EQ(h, 1);
    EXPECT_EQ(failure_of(h), errored(h, "spawn: no threads today"));
}

TEST_F(GuestFetchTest, OpenHandlesAreCapped) {
    world();
    // A setup that carries an error makes the fetches fail with that text, so the handles can be
    // filled up without a server.
    HttpClientSetup broken;
    broken.error = "client unavailable";
    m_app->host().fetch_table = FetchTable::create(broken);
    LogCapture logs;
    // A failed fetch stays open until it is closed, so these 1024 fill the table.
    for (int i = 1; i <= 1024; ++i) ASSERT_EQ(start("GET", "http://127.0.0.1:1/"), i);
    EXPECT_EQ(start("GET", "http://127.0.0.1:1/"), 0);
    EXPECT_EQ(start("GET", "http://127.0.0.1:1/"), 0);
    // Two refusals in a row log one line; the second line comes only after a handle was closed,
    // reused by a successful start, and the table was full again.
    EXPECT_EQ(logs.count_exact("http fetch refused: 1024 handles are open"), 1u);
    close(7);
    // Closing 7 makes room, but the new fetch gets the next number and not 7.
    EXPECT_EQ(start("GET", "http://127.0.0.1:1/"), 1025);
    EXPECT_EQ(start("GET", "http://127.0.0.1:1/"), 0);
    EXPECT_EQ(logs.count_exact("http fetch refused: 1024 handles are open"), 2u);
    EXPECT_EQ(failure_of(1025), errored(1025, "client unavailable"));
}

TEST_F(GuestFetchTest, HttpsTrustsTheCertificatesOfSslCertFile) {
    {
        // The variable is gone again before the first fetch, so the host has to take the
        // certificates while it is being created.
        ScopedEnv env("SSL_CERT_FILE", m_certs.ca.string());
        start_host();
    }
    Poll ok = wait(start("GET", m_server->tls_url("/bytes/5")));
    EXPECT_EQ(ok.rc, 1);
    EXPECT_EQ(ok.body, "01234");
    // http → https is followed; https → http is not.
    Poll up = wait(start("GET", m_server->url("/to?url=" + m_server->tls_url("/bytes/3"))));
    EXPECT_EQ(up.rc, 1);
    EXPECT_EQ(up.body, "012");
    int32_t down = start("GET", m_server->tls_url("/to?url=" + m_server->url("/bytes/3")));
    // libcurl's detail after the code's text differs between its releases.
    EXPECT_THAT(failure_of(down), testing::StartsWith(errored(down, "send: Unsupported protocol")));
}

TEST_F(GuestFetchTest, HttpsFailsWithoutTheTestRoots) {
    // The host is built by this first start, with SSL_CERT_FILE cleared by SetUp.
    int32_t h = start("GET", m_server->tls_url("/bytes/5"));
    // Refused for the certificate, not for any other failure to send.
    EXPECT_EQ(failure_of(h), errored(h, "send: SSL peer certificate or SSH remote key was not OK: "
                                        "SSL certificate problem: unable to get local issuer certificate"));
}

TEST_F(GuestFetchTest, AFolderAsSslCertFileFailsEveryFetch) {
    {
        ScopedEnv env("SSL_CERT_FILE", m_dir.path().string());
        start_host();
    }
    LogCapture logs;
    int32_t h = start("GET", m_server->url("/bytes/5"));
    // Polled once without wait(): the very first poll must already fail, even for a plain http URL
    // that needs no certificate.
    EXPECT_EQ(poll(h).rc, -1);
    EXPECT_EQ(poll(h).rc, -1);
    EXPECT_EQ(logs.count_exact(errored(h, "SSL_CERT_FILE must be a certificate file no larger than 8 MiB")), 2u);
}

TEST_F(GuestFetchTest, DroppingTheHostAbortsARequestToASilentServer) {
    LogCapture logs;
    int32_t h = start("GET", m_server->url("/silent"));
    // The request must be at the server, or dropping the host would only test a fetch that had not
    // begun.
    ASSERT_TRUE(m_server->wait_for_line("silent"));
    EXPECT_EQ(poll(h).rc, 0);
    // Dropped by hand and not left to the fixture, so that the capture is still there for whatever
    // the shutdown logs.
    m_app.reset();
    EXPECT_EQ(logs.count("still running"), 0u);
}

}  // namespace
}  // namespace quorvane::host

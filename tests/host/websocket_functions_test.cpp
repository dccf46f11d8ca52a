/*
 * Drives WebSockets the way a guest does: arguments are written into wasm memory, an export of a
 * small shell module is called, and the results are read back from that memory. Behind the exports
 * a WsTable runs the connections, here mostly against a local test server. Opening returns a
 * handle at once, and everything later, failures included, arrives as events that poll hands out
 * one at a time. A test that needs other trust anchors or timeouts replaces the host's table
 * before it opens the connection concerned.
 */
#include "host/websocket_functions.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "host/guest_host.h"
#include "host/host_state.h"
#include "host/trust_anchors.h"
#include "host/websocket_table.h"
#include "http_test_server.h"
#include "test_support.h"

namespace quorvane::host {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Each kind of argument has its own area, so writing one does not overwrite another: the URL has
// 0x1000 - 0x100 = 3840 bytes before the headers begin.
constexpr int32_t url_at = 0x100;
constexpr int32_t headers_at = 0x1000;
constexpr int32_t text_at = 0x2000;
constexpr int32_t kind_at = 0x40;
constexpr int32_t data_at = 0x10000;
constexpr int32_t data_cap = 0x800000;  // 8 MiB: no message is cut

// One decoded poll. The kinds are 1 opened, 2 message, 3 closed and 4 error. On success rc equals
// the kind; it is 0 when nothing waits and -1 when the event could not be written out.
struct Event {
    int32_t rc = 0;
    int32_t kind = 0;
    uint32_t length = 0;  // kinds 2 and 4
    uint16_t code = 0;    // kind 3
    std::string data;     // payload or reason that fitted
};

class GuestWsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A value inherited from the shell must not reach the tests. The one that needs this
        // variable sets it itself.
        unsetenv("SSL_CERT_FILE");
        m_certs = test::make_test_certificates(m_dir.path() / "tls");
        m_server.emplace("ws_test_server.py", std::vector<std::string>{m_certs.cert.string(), m_certs.key.string()});
        std::ifstream in(test::fixture("host/shell_ws.wasm"), std::ios::binary);
        std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        m_app = TRY_OR_FAIL(GuestHost::create(bytes, (m_dir.path() / "mods").string(), "keys/k.enc", {}));
    }
    // The table trusts the test CA instead of the built-in roots.
    void trust_test_ca() {
        // Replaces the whole table, so later calls no longer reach connections opened in the old
        // one. Call it before the open that needs the test CA.
        m_app->host().ws_table = WsTable::create({test::read_text(m_certs.ca)});
    }
    // Fetched anew for each use, because wasm memory can move when a guest call makes it grow.
    uint8_t* memory() { return m_app->guest_world().memory.data(); }
    // Returns the length in the form the exports take. The copy itself is unchecked, so the bytes
    // must fit in the guest's memory at that offset.
    int32_t put(int32_t at, std::string_view bytes) {
        std::memcpy(memory() + at, bytes.data(), bytes.size());
        return int32_t(bytes.size());
    }
    template <typename Sig>
    wasm::TypedFunc<Sig> fn(std::string_view name) {
        return TRY_OR_FAIL(m_app->guest_world().shell.get_typed_func<Sig>(name));
    }
    int32_t open(std::string_view url, std::string_view headers = {}) {
        int32_t ul = put(url_at, url);
        int32_t hl = put(headers_at, headers);
        // The extra parentheses keep the commas between the template arguments from splitting the
        // macro's argument.
        return TRY_OR_FAIL((fn<int32_t(int32_t, int32_t, int32_t, int32_t)>("open").call(url_at, ul, headers_at, hl)));
    }
    std::string ws_url(std::string_view path) { return "ws" + m_server->url(path).substr(4); }
    std::string wss_url(std::string_view path) { return "wss" + m_server->tls_url(path).substr(5); }
    int32_t send(int32_t handle, std::string_view text) {
        int32_t n = put(text_at, text);
        return TRY_OR_FAIL((fn<int32_t(int32_t, int32_t, int32_t)>("send").call(handle, text_at, n)));
    }
    void close(int32_t handle, int32_t code, std::string_view reason) {
        int32_t n = put(text_at, reason);
        ASSERT_OK((fn<void(int32_t, int32_t, int32_t, int32_t)>("close").call(handle, code, text_at, n)));
    }
    void drop(int32_t handle) { ASSERT_OK(fn<void(int32_t)>("drop").call(handle)); }
    Event poll(int32_t handle, int32_t cap = data_cap, int32_t data_ptr = data_at, int32_t kind_ptr = kind_at) {
        // Stamps the fixed areas, not the pointers passed in, so a test can hand the guest a bad
        // pointer without this helper writing there. The loop in next also relies on poll writing
        // 0 when nothing waits, since a kind left stamped is not 0.
        std::memset(memory() + kind_at, 0xEE, 4);
        std::memset(memory() + data_at, 0xEE, 8);
        Event e;
        e.rc = TRY_OR_FAIL((fn<int32_t(int32_t, int32_t, int32_t, int32_t)>("poll").call(handle, kind_ptr, data_ptr, cap)));
        std::memcpy(&e.kind, memory() + kind_at, 4);
        if (e.kind == 2 || e.kind == 4) {
            // The length is that of the whole message, even when the capacity cut it. With
            // capacity 4 it is read correctly and min(length, 4 - 4) leaves no payload.
            std::memcpy(&e.length, memory() + data_at, 4);
            // The check on rc also guards the subtraction: a capacity below 4 would wrap, but such
            // a poll returns -1.
            if (e.rc > 0) e.data.assign(reinterpret_cast<const char*>(memory() + data_at + 4),
                                        std::min<size_t>(e.length, size_t(cap) - 4));
        } else if (e.kind == 3) {
            // A close event starts with a two-byte code and the reason follows directly, with no
            // length in between.
            std::memcpy(&e.code, memory() + data_at, 2);
            if (e.rc > 0) {
                // The reason's length is not written: read up to the first untouched byte.
                std::string reason(reinterpret_cast<const char*>(memory() + data_at + 2), std::min(cap - 2, 200));
                // Only 8 bytes were stamped, so after the 2-byte code a reason of up to 5 bytes
                // ends at a stamp. The reasons compared in the tests, "done" and "bye", are
                // shorter than that.
                e.data = reason.substr(0, reason.find('\xEE'));
            }
        }
        return e;
    }
    // The next event, polling once a frame's worth of time (bounded).
    Event next(int32_t handle, int32_t cap = data_cap) {
        auto until = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            Event e = poll(handle, cap);
            // After the time limit the empty event is returned, so the caller's check fails
            // instead of the test hanging.
            if (e.kind != 0 || e.rc != 0 || std::chrono::steady_clock::now() > until) return e;
            std::this_thread::sleep_for(2ms);
        }
    }
    bool starts_with(const std::string& text, std::string_view head) { return text.rfind(head, 0) == 0; }

    test::TempDir m_dir;
    test::TestCertificates m_certs;
    std::optional<test::TestServer> m_server;
    // Declared last and so destroyed first: the host closes its connections while the server and
    // the certificate files still exist.
    std::unique_ptr<GuestHost> m_app;
};

TEST_F(GuestWsTest, EchoesTextsQueuedBeforeTheHandshake) {
    int32_t h = open(ws_url("/echo"));
    EXPECT_EQ(h, 1);
    // The handshake need not be finished yet. The text is accepted, waits in a queue and goes out
    // once the connection is open.
    EXPECT_EQ(send(h, "hello"), 0);
    EXPECT_EQ(send(h, ""), 0);
    // This byte is not valid UTF-8, which a text message must be, so the send is refused at once.
    // The texts around it still go through.
    EXPECT_EQ(send(h, "\xff"), -1);
    EXPECT_EQ(next(h).kind, 1);
    Event first = next(h);
    EXPECT_EQ(first.rc, 2);
    EXPECT_EQ(first.data, "hello");
    Event empty = next(h);
    // An empty text is a message like any other: rc is 2 and only the length is 0.
    EXPECT_EQ(empty.rc, 2);
    EXPECT_EQ(empty.length, 0u);
    close(h, 1000, "done");
    EXPECT_EQ(send(h, "late"), -1);
    Event closed = next(h);
    EXPECT_EQ(closed.rc, 3);
    EXPECT_EQ(closed.code, 1000);
    EXPECT_EQ(closed.data, "done");
    // The closed event is the last one. After it the handle reads as having nothing to report, not
    // as an error.
    EXPECT_EQ(poll(h).rc, 0);
    // Handle numbers go on counting after a connection has ended, so an old handle does not come
    // to mean a new one.
    EXPECT_EQ(open(ws_url("/echo")), 2);
}

TEST_F(GuestWsTest, BadUrlsAndSchemesEndInOneError) {
    struct Case {
        std::string url;
        std::string starts;
    };
    // An address that cannot be parsed gives "bad url", while one that parses but has the wrong
    // scheme or no listener gives "connect".
    const Case cases[] = {{"", "bad url: "},
                          {"ws://", "bad url: "},
                          {"not a url", "bad url: "},
                          {m_server->url("/echo"), "connect: "},
                          {"ftp://127.0.0.1/", "connect: "},
                          {"ws://127.0.0.1:1/", "connect: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        int32_t h = open(c.url);
        // Even an empty URL gets a handle. The guest learns of the failure from the event, in the
        // same way as for a connection that breaks later.
        ASSERT_GT(h, 0);
        Event e = next(h);
        EXPECT_EQ(e.rc, 4);
        EXPECT_TRUE(starts_with(e.data, c.starts)) << e.data;
        EXPECT_EQ(e.length, e.data.size());
        EXPECT_EQ(send(h, "x"), -1);
        // The error is reported once, and after it the handle stays silent.
        EXPECT_EQ(poll(h).rc, 0);
    }
    // An unreadable URL range opens nothing and uses no number.
    int32_t end = int32_t(m_app->guest_world().memory.size());
    int32_t before = open(ws_url("/echo"));
    // Eight bytes starting two before the end run six past it, so the URL cannot be read. This is
    // the one failure that open itself reports, with 0.
    EXPECT_EQ(TRY_OR_FAIL((fn<int32_t(int32_t, int32_t, int32_t, int32_t)>("open").call(end - 2, 8, 0, 0))), 0);
    EXPECT_EQ(open(ws_url("/echo")), before + 1);
}

TEST_F(GuestWsTest, PollLayoutsAndCuts) {
    int32_t h = open(ws_url("/binary"));
    // Opened ignores the data area.
    Event opened = poll(h, 0, -5);
    while (opened.kind == 0) opened = poll(h, 0, -5);
    // Capacity 0 and data pointer -5 do no harm here, since this event writes nothing but its
    // kind.
    EXPECT_EQ(opened.rc, 1);
    Event binary = next(h);
    EXPECT_EQ(binary.rc, 2);
    // The explicit length is needed because the payload begins with a zero byte, where a plain C
    // string would end.
    EXPECT_EQ(binary.data, std::string("\x00\x01\x02", 3));
    // One text for each case below: "first" is cut to its length, "second" is refused, and "third"
    // shows that the queue carries on after both.
    for (auto text : {"first", "second", "third"}) send(h, text);
    // Capacity 4: the length alone; the text is gone.
    Event cut = next(h, 4);
    EXPECT_EQ(cut.rc, 2);
    EXPECT_EQ(cut.length, 5u);
    // Capacity 3: the kind, then -1; that text is gone too.
    Event refused = next(h, 3);
    EXPECT_EQ(refused.rc, -1);
    EXPECT_EQ(refused.kind, 2);
    EXPECT_EQ(next(h).data, "third");
    close(h, 4001, "abc");
    // Two bytes hold the code exactly, so the event succeeds and the reason is left out.
    Event closed = next(h, 2);
    EXPECT_EQ(closed.rc, 3);
    EXPECT_EQ(closed.code, 4001);
    // A kind pointer outside memory.
    EXPECT_EQ(poll(h, data_cap, data_at, -4).rc, -1);
    // A handle that was never given out reads as quiet, not as an error.
    EXPECT_EQ(poll(9999).rc, 0);
}

TEST_F(GuestWsTest, HeadersAreCheckedAndMayReplaceHost) {
    // Inside the raw string \n is a JSON escape, so the parsed value of X-Bad holds a real line
    // break. That header alone is left out and the connection still opens.
    int32_t h = open(ws_url("/headers"), R"({"Host": "example.test:99", "X-Bad": "a\nb", "X-Good": "1"})");
    EXPECT_EQ(next(h).kind, 1);
    Event e = next(h);
    ASSERT_EQ(e.rc, 2);
    auto doc = json::parse(e.data);
    std::map<std::string, std::string> seen;
    // The server reports the headers it received as a JSON list of name and value pairs.
    for (const auto& pair : doc) seen[pair[0].get<std::string>()] = pair[1].get<std::string>();
    EXPECT_EQ(seen["Host"], "example.test:99");
    EXPECT_EQ(seen["X-Good"], "1");
    EXPECT_EQ(seen.count("X-Bad"), 0u);
}

TEST_F(GuestWsTest, CredentialsStayWithTheirServer) {
    struct Case {
        std::string to;
        bool same_server;
    };
    std::string port = m_server->url("").substr(std::string("http://127.0.0.1:").size());
    // Both targets reach the same listening server, but the second names it "localhost" instead of
    // 127.0.0.1. A different host name is enough to count as another server.
    const Case cases[] = {{"/headers", true}, {"ws://localhost:" + port + "/headers", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        int32_t h = open(ws_url("/to?url=" + c.to), R"({"Authorization": "Bearer t", "Cookie": "c=1", "X-Keep": "k"})");
        EXPECT_EQ(next(h).kind, 1);
        Event e = next(h);
        ASSERT_EQ(e.rc, 2) << e.data;
        std::map<std::string, std::string> seen;
        for (const auto& pair : json::parse(e.data)) seen[pair[0].get<std::string>()] = pair[1].get<std::string>();
        // Credentials are sent on only when the redirect stays on the same host. X-Keep, an
        // ordinary header, travels in both cases.
        EXPECT_EQ(seen.count("Authorization"), c.same_server ? 1u : 0u);
        EXPECT_EQ(seen.count("Cookie"), c.same_server ? 1u : 0u);
        EXPECT_EQ(seen["X-Keep"], "k");
        // The Host header is made anew from the redirect's target and not carried over from the
        // first request.
        EXPECT_EQ(seen["Host"], (c.same_server ? "127.0.0.1:" : "localhost:") + port);
    }
}

TEST_F(GuestWsTest, FollowsThreeRedirectsAndNoMore) {
    int32_t three = open(ws_url("/redirect/3"));
    EXPECT_EQ(next(three).kind, 1);
    send(three, "there");
    EXPECT_EQ(next(three).data, "there");
    int32_t four = open(ws_url("/redirect/4"));
    Event e = next(four);
    EXPECT_EQ(e.rc, 4);
    EXPECT_TRUE(starts_with(e.data, "connect: ")) << e.data;
    // Without the test CA the first TLS handshake would fail, and the refusal of the step down to
    // ws would never be reached.
    trust_test_ca();
    int32_t down = open(wss_url("/to?url=" + ws_url("/echo")));
    EXPECT_EQ(next(down).data, "connect: redirect from wss to ws refused");
}

TEST_F(GuestWsTest, CloseCodesAndReasons) {
    struct Case {
        int32_t code;
        std::string reason;
        std::string server_sees;
    };
    // The server notes the code and the length of the reason. -5 and 70000 cannot be sent as a
    // 16-bit code, so a close without status goes out and the reason is lost with it. A close
    // frame holds at most 125 bytes, 2 of them the code, so 200 bytes of reason are cut to 123.
    const Case cases[] = {{4000, "bye", "closed 4000 3"},
                          {-5, "x", "closed 1005 0"},
                          {70000, "x", "closed 1005 0"},
                          {1000, std::string(200, 'r'), "closed 1000 123"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        int32_t h = open(ws_url("/record"));
        close(h, c.code, c.reason);  // before the handshake
        // The early close does not cancel the handshake: the opened event still comes first and
        // the closed event after it.
        EXPECT_EQ(next(h).kind, 1);
        Event closed = next(h);
        EXPECT_EQ(closed.rc, 3);
        EXPECT_TRUE(m_server->wait_for_line(c.server_sees));
        if (c.code == 4000) {
            EXPECT_EQ(closed.code, 4000);
            EXPECT_EQ(closed.data, "bye");
        }
    }
    int32_t h = open(ws_url("/nostatus"));
    EXPECT_EQ(next(h).kind, 1);
    Event nostatus = next(h);
    EXPECT_EQ(nostatus.rc, 3);
    // 1005 is the protocol's code for a close that carried no status. It is reported to the guest
    // but never sent in a frame.
    EXPECT_EQ(nostatus.code, 1005);
}

TEST_F(GuestWsTest, TextsQueuedBeforeADropReachTheServer) {
    int32_t h = open(ws_url("/record"));
    EXPECT_EQ(send(h, "one"), 0);
    EXPECT_EQ(send(h, "two"), 0);
    // Dropping gives up the handle but not the texts already accepted: they are sent first and the
    // close follows. The second drop has no effect.
    drop(h);
    drop(h);
    EXPECT_EQ(send(h, "three"), -1);
    EXPECT_TRUE(m_server->wait_for_line("recv one"));
    EXPECT_TRUE(m_server->wait_for_line("recv two"));
    // A drop has no code to pass on, so the server sees a close without status.
    EXPECT_TRUE(m_server->wait_for_line("closed 1005 0"));
    EXPECT_EQ(poll(h).rc, 0);
}

TEST_F(GuestWsTest, MessageCapsAndDroppedConnections) {
    // 5242880 bytes are 5 MiB, which fits the 8 MiB poll area. It is therefore the connection's
    // own limit on incoming messages that ends it.
    int32_t h = open(ws_url("/big/5242880"));
    EXPECT_EQ(next(h).kind, 1);
    Event big = next(h);
    EXPECT_EQ(big.rc, 4);
    EXPECT_TRUE(starts_with(big.data, "read: ")) << big.data;
    int32_t out = open(ws_url("/echo"));
    EXPECT_EQ(next(out).kind, 1);
    // One byte over the limit is enough for send to refuse the text at once.
    std::string too_long(max_ws_message_bytes + 1, 'x');
    EXPECT_EQ(send(out, too_long), -1);
    int32_t dropped = open(ws_url("/drop"));
    EXPECT_EQ(next(dropped).kind, 1);
    Event e = next(dropped);
    // A connection cut off without a close frame ends in an error event, not in a closed event
    // with a made-up code.
    EXPECT_EQ(e.rc, 4);
    EXPECT_TRUE(starts_with(e.data, "read: ")) << e.data;
}

TEST_F(GuestWsTest, APeerThatNeverAnswersACloseEndsInAReadError) {
    WsTimeouts timeouts;
    // This limit also bounds the wait for the peer's answer to a close, so a short value lets the
    // test end quickly.
    timeouts.handshake = std::chrono::milliseconds(300);
    m_app->host().ws_table = WsTable::create({}, core::spawn_thread, timeouts);
    int32_t h = open(ws_url("/deaf"));
    EXPECT_EQ(next(h).kind, 1);
    close(h, 1000, "");
    Event e = next(h);
    EXPECT_EQ(e.rc, 4);
    EXPECT_TRUE(starts_with(e.data, "read: ")) << e.data;
}

// A TCP port on 127.0.0.1 whose connections the kernel completes and nobody ever reads or answers.
class SilentListener {
public:
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back for the
    // URL.
    SilentListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The chain stops at the first call that fails, so errno still belongs to that call when
        // the message is built.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no silent listener: " << std::strerror(errno);
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (m_fd >= 0) ::close(m_fd);
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// A dropped connection once kept its worker, and its place among the live connections, for as long
// as the peer kept the line open: a peer that never answers the handshake or the close, or one
// that keeps talking so that no read ever times out. The worker now ends within the close wait.
TEST_F(GuestWsTest, ADroppedConnectionFreesItsSlotWhateverThePeerDoes) {
    WsTimeouts timeouts;
    timeouts.handshake = std::chrono::minutes(10);  // the peer's silence alone ends nothing here
    timeouts.dropped = std::chrono::milliseconds(500);  // whatever the wait, it ends the worker
    m_app->host().ws_table = WsTable::create({}, core::spawn_thread, timeouts);
    SilentListener silent;
    struct Case {
        std::string name;
        std::string url;
        std::string first;  // what the guest sees before it drops the handle
    };
    const Case cases[] = {
        {"never answers the handshake", silent.url(), ""},
        {"never answers the close", ws_url("/deaf"), "opened"},
        {"keeps talking", ws_url("/chatter"), "chat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t h = open(c.url);
        // The silent peer never completes a handshake, so there is no event to wait for and the
        // handle is dropped while still connecting.
        if (!c.first.empty()) {
            EXPECT_EQ(next(h).kind, 1);
        }
        if (c.first == "chat") {
            EXPECT_EQ(next(h).data, "chat");
        }
        // Exactly one worker shows that the one from the previous case has ended and that this one
        // is running before the drop.
        ASSERT_EQ(m_app->host().ws_table->live_workers(), 1u);
        drop(h);
        EXPECT_TRUE(test::wait_until([&] { return m_app->host().ws_table->live_workers() == 0; },
                                     "the dropped connection's worker to end"));
        EXPECT_EQ(poll(h).rc, 0);
    }
}

TEST_F(GuestWsTest, AFloodThatIsNotPolledLosesNothing) {
    // 600 messages of 65536 bytes come to 37.5 MiB, far more than one poll's area holds, so they
    // must wait somewhere until the guest asks for them.
    int32_t h = open(ws_url("/flood/600/65536"));
    EXPECT_EQ(next(h).kind, 1);
    for (int i = 0; i < 600; ++i) {
        Event e = next(h);
        ASSERT_EQ(e.rc, 2) << i;
        ASSERT_EQ(e.length, 65536u);
        // Each message starts with its own number, so one that is lost, repeated or out of order
        // shows at once.
        ASSERT_TRUE(starts_with(e.data, std::to_string(i) + ":")) << i;
    }
    EXPECT_TRUE(m_server->wait_for_line("flood sent"));
}

TEST_F(GuestWsTest, WssTrustsOnlyItsAnchors) {
    {
        // The built-in roots: the test CA in SSL_CERT_FILE plays no part.
        setenv("SSL_CERT_FILE", m_certs.ca.string().c_str(), 1);
        int32_t h = open(wss_url("/echo"));
        Event e = next(h);
        // Cleared only after the event has arrived, so the variable was set during the whole
        // attempt and still did not help it.
        unsetenv("SSL_CERT_FILE");
        EXPECT_EQ(e.rc, 4);
        EXPECT_TRUE(starts_with(e.data, "connect: ")) << e.data;
    }
    trust_test_ca();
    // The same address now opens. Only the table's anchors have changed.
    int32_t h = open(wss_url("/echo"));
    EXPECT_EQ(next(h).kind, 1);
    send(h, "secure");
    EXPECT_EQ(next(h).data, "secure");
}

TEST_F(GuestWsTest, TheSeventeenthConnectionFails) {
    std::vector<int32_t> handles;
    for (int i = 0; i < 16; ++i) handles.push_back(open(ws_url("/echo")));
    // Waits until all sixteen are open, so that each of them holds a place when the next one is
    // tried.
    for (int32_t h : handles) EXPECT_EQ(next(h).kind, 1);
    int32_t extra = open(ws_url("/echo"));
    // The connection over the limit still gets a handle, and the refusal arrives as its error
    // event.
    EXPECT_EQ(next(extra).data, "connect: too many open WebSocket connections (16)");
}

TEST_F(GuestWsTest, DroppingTheHostClosesLiveConnections) {
    test::LogCapture logs;
    int32_t h = open(ws_url("/record"));
    EXPECT_EQ(next(h).kind, 1);
    m_app.reset();
    // Shutting down the host sends 1001, the protocol's code for an endpoint that is going away. A
    // guest's drop sends no status, so the server can tell the two apart.
    EXPECT_TRUE(m_server->wait_for_line("closed 1001 0"));
    // No worker may outlast the host. The capture starts before the reset so that a line about one
    // would be counted.
    EXPECT_EQ(logs.count("still running"), 0u);
}

TEST(TrustAnchors, TheBuiltInSetParses) {
    auto anchors = builtin_trust_anchors();
    // A lower bound and not an exact count, so the set may change a little while an empty or badly
    // cut one still fails.
    EXPECT_GT(anchors.size(), 100u);
    EXPECT_TRUE(WsTable::create(anchors) != nullptr);
}

}  // namespace
}  // namespace quorvane::host

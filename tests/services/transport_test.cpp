#include "services/transport.h"

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/subprocess.h"
#include "core/thread.h"
#include "services/raw_http.h"
#include "support/test_support.h"

namespace quorvane::services {
namespace {

using namespace std::chrono_literals;
using test::http_exchange;
using test::RawClient;

// What the stand-in worker answers: the request as it reached the job, one item a line.
HttpReply describe(const ServiceJob& job) {
    HttpReply reply;
    reply.headers.emplace_back("content-type", "text/plain");
    reply.body = job.method + " " + job.path + "\n";
    // One line a header in the order the job holds them, so a test can see names, order and
    // repeats in the reply body.
    for (const auto& [name, value] : job.headers) reply.body += name + ": " + value + "\n";
    reply.body += "body " + std::to_string(job.body.size()) + "\n";
    return reply;
}

// A transport on port 0 whose jobs a stand-in worker thread answers with `handler`.
class TransportServer {
public:
    using Handler = std::function<void(ServiceJob&)>;

    // With no handler no worker thread is started, and jobs stay in the queue until the test looks
    // at them through receiver().
    explicit TransportServer(TransportSettings settings, size_t queue_capacity = 8,
                             std::optional<Handler> handler = Handler([](ServiceJob& job) { job.reply.send(describe(job)); })) {
        auto [sender, receiver] = JobQueue::make(queue_capacity);
        m_receiver.emplace(std::move(receiver));
        // Port 0 lets the system choose a free port. The port and the descriptor are copied out
        // below, before the listener is moved away.
        Listener listener = TRY_OR_FAIL(bind_loopback_listener(0));
        m_port = listener.port;
        m_listener = listener.socket.get();
        m_transport = TRY_OR_FAIL(Transport::start(std::move(listener), std::move(sender), settings,
                                                   [this](std::string line) {
                                                       // The transport may log from its own threads while
                                                       // the test reads the lines.
                                                       std::lock_guard lock(m_mutex);
                                                       m_lines.push_back(std::move(line));
                                                   }));
        if (handler) {
            m_worker = TRY_OR_FAIL(core::spawn_thread("test-worker", [this, handler = *handler] {
                while (!m_stop) {
                    // The short wait lets the loop look at m_stop again even when no job comes, so
                    // the destructor isn't held up for much longer than 50 ms.
                    Received got = m_receiver->receive_for(50ms);
                    if (auto* job = std::get_if<ServiceJob>(&got)) {
                        // Counted before the reply is sent, so a client that has its answer
                        // already finds its job in jobs().
                        ++m_jobs;
                        handler(*job);
                    } else if (std::holds_alternative<JobSendersGone>(got)) {
                        return;
                    }
                }
            }));
        }
    }
    ~TransportServer() {
        // The worker is joined first because it uses the receiver and the handler. The transport
        // is shut down next, while the lines and the mutex its log callback uses still exist.
        m_stop = true;
        m_worker.join();
        m_transport->shutdown();
    }

    uint16_t port() const { return m_port; }
    // The listening socket's descriptor as it was handed over; the transport's own, valid while it runs.
    int listener() const { return m_listener; }
    Transport& transport() { return *m_transport; }
    JobReceiver& receiver() { return *m_receiver; }
    int jobs() const { return m_jobs; }
    std::vector<std::string> lines() {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    size_t count(std::string_view line) {
        std::lock_guard lock(m_mutex);
        // Compares whole lines, so a test has to give the exact text and not a part of it.
        return std::count(m_lines.begin(), m_lines.end(), line);
    }
    // Waits (bounded) until `line` has been logged.
    bool wait_for_line(std::string_view line, std::chrono::milliseconds limit = 10s) {
        // A client can see its connection close before the matching line is logged, so tests poll
        // for the line and don't look just once.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (count(line) > 0) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    uint16_t m_port = 0;
    int m_listener = -1;
    std::optional<JobReceiver> m_receiver;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;  // guarded by m_mutex
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_jobs{0};
    std::unique_ptr<Transport> m_transport;
    core::Thread m_worker;
};

TransportSettings settings(uint64_t body_limit = 4'194'304, std::chrono::nanoseconds deadline = 10s,
                           size_t connection_limit = 8, size_t threads = 1) {
    // The order differs from the parameters above: the deadline comes first here, while callers
    // pass the body limit first, as that is what they change most.
    return {deadline, body_limit, connection_limit, threads};
}

TEST(Transport, AnswersOneRequestWithDateAndConnectionClose) {
    TransportServer server(settings());
    auto reply = http_exchange(server.port(), "GET /items?id=3 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "GET /items?id=3\nhost: 127.0.0.1\nbody 0\n");
    EXPECT_EQ(reply.header("connection"), "close");
    EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
    ASSERT_TRUE(reply.header("date"));
    EXPECT_NE(reply.header("date")->find(" GMT"), std::string::npos);
    // A request that is served normally writes nothing to the log.
    EXPECT_TRUE(server.lines().empty());
}

TEST(Transport, GivesTheJobMethodAndPathAsTheRequestHadThem) {
    struct Case { std::string request_line; std::string first_line; };
    // A full URL is cut down to path and query, and becomes "/" when it has no path, as does the
    // host and port of a CONNECT. Method names that HTTP doesn't define are passed on unchanged.
    const Case cases[] = {
        {"GET /items?id=3 HTTP/1.1", "GET /items?id=3"},
        {"GET http://127.0.0.1:9/a?b=1 HTTP/1.1", "GET /a?b=1"},
        {"GET http://127.0.0.1:9 HTTP/1.1", "GET /"},
        {"CONNECT 127.0.0.1:443 HTTP/1.1", "CONNECT /"},
        {"PATCH /p HTTP/1.1", "PATCH /p"},
        {"PROPFIND /dav HTTP/1.1", "PROPFIND /dav"},
        {"BREW /pot HTTP/1.1", "BREW /pot"},
        {"GET /x HTTP/1.0", "GET /x"},
    };
    TransportServer server(settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request_line);
        auto reply = http_exchange(server.port(), c.request_line + "\r\nHost: localhost\r\n\r\n");
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.substr(0, reply.body.find('\n')), c.first_line);
    }
}

TEST(Transport, GroupsHeadersByNameAndDropsNonAscii) {
    TransportServer server(settings());
    // The two X-A headers end up side by side although X-B stood between them. Names become lower
    // case, the blanks around v are trimmed, and the header with a non-ASCII value is left out as
    // a whole. The request has no Host and is still served.
    auto reply = http_exchange(server.port(),
                          "GET / HTTP/1.1\r\nX-A: 1\r\nX-B: 2\r\nx-a: 3\r\nX-Name: caf\xc3\xa9\r\nX-Pad:   v  \r\n\r\n");
    EXPECT_EQ(reply.body, "GET /\nx-a: 1\nx-a: 3\nx-b: 2\nx-pad: v\nbody 0\n");
}

TEST(Transport, HeadSendsTheLengthButNoBody) {
    TransportServer server(settings());
    RawClient client(server.port());
    client.send("HEAD /h HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string text = client.read_all();
    auto reply = test::parse_reply(text);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    // The length is that of the text the worker produced, though none of it is sent.
    EXPECT_EQ(reply.header("content-length"), std::to_string(std::string("HEAD /h\nhost: 127.0.0.1\nbody 0\n").size()));
}

TEST(Transport, RefusesAForeignHostWith421) {
    TransportServer server(settings());
    struct Case { std::string host; int status; };
    // Letter case and a numeric port don't matter. The name must match in full, so localhost.evil
    // is refused, and so is a port that is not a number.
    const Case cases[] = {{"evil.example", 421},    {"127.0.0.1:8080", 200}, {"LOCALHOST", 200},
                          {"[::1]:80", 200},        {"localhost.evil", 421}, {"127.0.0.1:x", 421},
                          {"ev\xffil", 421}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto reply = http_exchange(server.port(), "GET / HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 421) {
            EXPECT_EQ(reply.body, "misdirected request");
        }
    }
    EXPECT_EQ(server.count("rejecting Host evil.example: 421"), 1u);
    // The byte ff is logged as the four characters \xff, so the line stays plain ASCII.
    EXPECT_EQ(server.count("rejecting Host ev\\xffil: 421"), 1u);
    // HTTP/1.0 without a Host passes.
    EXPECT_EQ(http_exchange(server.port(), "GET / HTTP/1.0\r\n\r\n").status, 200);
    // The three accepted hosts and the HTTP/1.0 request make four; the refused ones did not reach
    // the worker.
    EXPECT_EQ(server.jobs(), 4);
}

TEST(Transport, RefusesADeclaredLengthOverTheLimitBeforeReadingTheBody) {
    TransportServer server(settings(16));
    // The body is never sent: the reply must come without it.
    RawClient client(server.port());
    // The client announces 17 bytes against a limit of 16 and asks for leave to send them. The
    // first status it reads must be the 413, not a 100.
    client.send("POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 17\r\nExpect: 100-continue\r\n\r\n");
    auto reply = test::parse_reply(client.read_all());
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.body, R"({"error":"payload_too_large","limit_bytes":16})");
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(server.count("rejecting Content-Length above 16: 413"), 1u);
    EXPECT_EQ(server.jobs(), 0);

    // The limit is inclusive: exactly 16 bytes are accepted.
    auto exact = http_exchange(server.port(), "POST /up HTTP/1.1\r\nContent-Length: 16\r\n\r\n0123456789abcdef");
    EXPECT_EQ(exact.status, 200);
    EXPECT_EQ(exact.body, "POST /up\ncontent-length: 16\nbody 16\n");
}

TEST(Transport, RefusesAChunkedBodyThatPassesTheLimit) {
    TransportServer server(settings(16));
    // Two chunks of 8 make 16, which is just allowed.
    auto exact = http_exchange(server.port(),
                          "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n");
    EXPECT_EQ(exact.status, 200);
    EXPECT_NE(exact.body.find("body 16\n"), std::string::npos);
    // 8 + 9 = 17. No length is declared in advance, so the excess can be found only by counting
    // while the chunks arrive.
    auto over = http_exchange(server.port(),
                         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n9\r\n89abcdefg\r\n0\r\n\r\n");
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, R"({"error":"payload_too_large","limit_bytes":16})");
    EXPECT_EQ(server.count("request body exceeds 16: 413"), 1u);
    // Only the first request became a job; the second was refused although its first chunk was
    // within the limit.
    EXPECT_EQ(server.jobs(), 1);
}

TEST(Transport, LimitZeroQueuesEmptyBodiesOnly) {
    // Zero is a real limit and does not mean unlimited: one byte is refused, whether declared or
    // chunked.
    TransportServer server(settings(0));
    EXPECT_EQ(http_exchange(server.port(), "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n").status, 200);
    EXPECT_EQ(http_exchange(server.port(), "GET / HTTP/1.1\r\n\r\n").status, 200);
    EXPECT_EQ(http_exchange(server.port(), "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx").status, 413);
    EXPECT_EQ(http_exchange(server.port(), "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n").status,
              413);
}

TEST(Transport, AnswersHeadsTooLargeWith431AndMalformedOnesWith400) {
    TransportServer server(settings());
    // A single header value of 40,000 bytes makes the head too large by size, while the next case
    // does so by the number of headers.
    std::string big = "GET / HTTP/1.1\r\nX-Big: " + std::string(40'000, 'a') + "\r\n\r\n";
    EXPECT_EQ(http_exchange(server.port(), big).status, 431);
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(http_exchange(server.port(), many + "\r\n").status, 431);
    std::string hundred = "GET / HTTP/1.1\r\n";
    // Exactly 100 headers still pass and 101 do not, so the pair pins down the limit.
    for (int i = 0; i < 100; ++i) hundred += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(http_exchange(server.port(), hundred + "\r\n").status, 200);
    EXPECT_EQ(http_exchange(server.port(), "GET / HTTP/1.1\r\nBad Header: v\r\n\r\n").status, 400);
    EXPECT_EQ(http_exchange(server.port(), "GET / HTTP/2.0\r\n\r\n").status, 400);
    EXPECT_EQ(http_exchange(server.port(), "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n").status, 400);
    // The head is valid here and the fault lies in the chunk size, which is not hexadecimal, so
    // the reply carries the message for a bad body.
    auto bad_chunk = http_exchange(server.port(), "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    EXPECT_EQ(bad_chunk.status, 400);
    EXPECT_EQ(bad_chunk.body, "invalid request body");
    EXPECT_TRUE(server.lines().empty());
    // Of all these requests only the one with a hundred headers reached the worker.
    EXPECT_EQ(server.jobs(), 1);
}

TEST(Transport, AnIdleConnectionEndsAtItsDeadline) {
    TransportServer server(settings(16, 1s));
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    // Nothing was sent, so the server closes without writing any reply, not even an error status.
    EXPECT_EQ(client.read_all(), "");
    // The read must have ended because the server closed the connection, not because the client
    // gave up waiting.
    EXPECT_FALSE(client.timed_out());
    EXPECT_TRUE(server.wait_for_line("transport deadline: connection closed"));
}

TEST(Transport, TheNinthConnectionIsServedOnceAnIdleOneTimesOut) {
    // The limit holds across loops: the eight may sit on any of them.
    for (size_t threads : {size_t{1}, size_t{4}}) {
        SCOPED_TRACE(threads);
        TransportServer server(settings(16, 1s, 8, threads));
        std::vector<std::unique_ptr<RawClient>> idle;
        // Silent connections that hold all eight slots until the 1 s deadline closes them.
        for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<RawClient>(server.port()));
        // The eight hold every slot before the ninth arrives.
        ASSERT_TRUE(test::wait_until([&] { return server.transport().live_connections() == 8; },
                                     "the transport accepting the eight idle connections"));
        RawClient ninth(server.port());
        ASSERT_TRUE(ninth.connected());  // the backlog completes it
        ninth.send("GET /ninth HTTP/1.1\r\n\r\n");
        // This blocks until an idle connection has timed out and its slot is free for the ninth.
        auto reply = test::parse_reply(ninth.read_all());
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body.substr(0, 10), "GET /ninth");
        // The ninth can be served only after a slot was given up, so at least one deadline line
        // must be there by now; the other seven may still follow.
        EXPECT_GE(server.count("transport deadline: connection closed"), 1u);
        EXPECT_LE(server.transport().live_connections(), 8u);
    }
}

TEST(Transport, ManyClientsAtOnceAreAllServedOnEveryLoop) {
    // Twice as many clients as the eight connection slots, so some have to wait to be accepted. 16
    // * 20 = 320 requests must all be answered.
    constexpr int clients = 16, requests_each = 20;
    TransportServer server(settings(16, 10s, 8, 4));
    std::atomic<int> right{0};
    {
        // The inner scope ends the client threads before the counts are read; this relies on a
        // thread being waited for when it is destroyed.
        std::vector<core::Thread> running;
        for (int c = 0; c < clients; ++c) {
            // c is captured by value because it changes while the threads run; everything else is
            // shared by reference.
            running.push_back(TRY_OR_FAIL(core::spawn_thread("test-client", [&, c] {
                for (int i = 0; i < requests_each; ++i) {
                    const std::string path = "/c" + std::to_string(c) + "/" + std::to_string(i);
                    auto reply = http_exchange(server.port(), "GET " + path + " HTTP/1.1\r\n\r\n");
                    // The newline makes the match exact: without it a reply for /c1/10 would pass
                    // as one for /c1/1.
                    if (reply.status == 200 && reply.body.starts_with("GET " + path + "\n")) ++right;
                }
            })));
        }
    }
    EXPECT_EQ(right.load(), clients * requests_each);
    EXPECT_EQ(server.jobs(), clients * requests_each);
    // A client may have read its whole reply before the server has let the connection go, so the
    // count is waited for.
    EXPECT_TRUE(test::wait_until([&] { return server.transport().live_connections() == 0; },
                                 "every connection ending"));
    EXPECT_TRUE(server.lines().empty());
}

TEST(Transport, APipelinedSecondRequestGetsNoReply) {
    TransportServer server(settings());
    RawClient client(server.port());
    // Both requests go out in one write, so the second is likely to be at hand while the first is
    // served.
    client.send("GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
    std::string text = client.read_all();
    // The search starts at 1 to skip the first reply's own status line. The body repeats the
    // request without its version, so another match would be a second reply.
    EXPECT_EQ(text.find("HTTP/1.1", 1), std::string::npos) << text;
    EXPECT_NE(text.find("GET /one"), std::string::npos);
    EXPECT_EQ(server.jobs(), 1);
}

TEST(Transport, AFullQueueAnswers503AtOnce) {
    // No worker: the first job stays queued, so the second finds the queue of one full.
    TransportServer server(settings(16, 10s, 4), 1, std::nullopt);
    RawClient first(server.port());
    first.send("GET /first HTTP/1.1\r\n\r\n");
    // Without this wait the second request could arrive first and take the only place in the
    // queue.
    ASSERT_TRUE(test::wait_until([&] { return server.receiver().queued() > 0; }, "the first job queued"));
    auto second = http_exchange(server.port(), "GET /second HTTP/1.1\r\n\r\n");
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.body, "service busy");
    // This reply is made by the transport itself and has no content type, unlike those of the
    // worker.
    EXPECT_FALSE(second.header("content-type"));
}

TEST(Transport, AJobReleasedWithoutAReplyAnswers500) {
    // The job is moved into a local and destroyed when the handler returns, with its reply unsent.
    // The transport has to notice that and answer, or the client would wait until the deadline.
    TransportServer server(settings(), 8, TransportServer::Handler([](ServiceJob& job) { ServiceJob dropped = std::move(job); }));
    auto reply = http_exchange(server.port(), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "internal error");
    EXPECT_FALSE(reply.header("content-type"));
}

TEST(Transport, AWorkerSlowerThanTheDeadlineFindsTheClientGone) {
    // Declared before the server, so it is destroyed after it: the worker that writes the flag has
    // been joined by then.
    std::atomic<bool> gone_seen{false};
    TransportServer server(settings(16, 1s), 8, TransportServer::Handler([&](ServiceJob& job) {
        // The worker holds the job until the transport has dropped its side of the reply, which
        // the 1 s deadline brings about.
        if (!test::wait_until([&] { return job.reply.receiver_gone(); }, "the worker to see the client gone")) return;
        gone_seen = true;
        job.reply.send(describe(job));  // discarded
    }));
    RawClient client(server.port());
    client.send("GET /slow HTTP/1.1\r\n\r\n");
    // The deadline closes the connection without a status, even though the request had been read
    // and queued.
    EXPECT_EQ(client.read_all(), "");
    EXPECT_TRUE(server.wait_for_line("transport deadline: connection closed"));
    EXPECT_TRUE(test::wait_until([&] { return gone_seen.load(); }, "the worker's reply after the deadline"));
}

TEST(Transport, ShutdownClosesWaitingClientsAndRefusesNewOnes) {
    for (size_t threads : {size_t{1}, size_t{4}}) {
        SCOPED_TRACE(threads);
        auto server = std::make_unique<TransportServer>(settings(4'194'304, 10s, 8, threads), 8, std::nullopt);
        uint16_t port = server->port();
        // Enough of them that the waiting ones sit on several loops.
        std::vector<std::unique_ptr<RawClient>> waiting;
        for (int i = 0; i < 4; ++i) {
            waiting.push_back(std::make_unique<RawClient>(port));
            waiting.back()->send("GET /wait HTTP/1.1\r\n\r\n");
        }
        // Shutdown comes only once all four requests are in the queue, so each client is certain
        // to be waiting for a reply.
        ASSERT_TRUE(test::wait_until([&] { return server->receiver().queued() == 4; }, "four queued jobs"));
        server->transport().shutdown();
        // No wait is needed: when shutdown returns, the loops have already ended.
        EXPECT_TRUE(server->transport().finished());
        for (auto& client : waiting) {
            EXPECT_EQ(client->read_all(), "");
            EXPECT_FALSE(client->timed_out());
        }
        RawClient late(port);
        // The listening socket is closed as well, so a new connection is refused and isn't left in
        // a backlog.
        EXPECT_FALSE(late.connected());
        // The destructor of the server calls it once more, so repeated calls have to be harmless.
        server->transport().shutdown();  // again: nothing further
    }
}

TEST(Transport, AListenerThatStopsListeningStopsEveryLoop) {
    for (size_t threads : {size_t{1}, size_t{4}}) {
        SCOPED_TRACE(threads);
        TransportServer server(settings(4'194'304, 10s, 8, threads));
        // Shows that the server works before its listener is taken away, so the end below is due
        // to that alone.
        EXPECT_EQ(http_exchange(server.port(), "GET /before HTTP/1.1\r\n\r\n").status, 200);
        // Shut down, the socket stops listening: every loop's accept then fails for good.
        ASSERT_EQ(::shutdown(server.listener(), SHUT_RDWR), 0);
        EXPECT_TRUE(test::wait_until([&] { return server.transport().finished(); }, "every loop ending"));
        const auto lines = server.lines();
        // Even with four loops the failure is logged once, not once a loop.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("transport accept: ")) << lines[0];
    }
}

TEST(Transport, CurlPostsAndReadsTheReply) {
    TransportServer server(settings());
    core::Command curl;
    curl.program = "curl";
    // The data option makes curl send a POST, and -i puts the reply's head on standard output,
    // where parse_reply needs it.
    curl.args = {"-sS", "-i", "--data-binary", "hello", "http://127.0.0.1:" + std::to_string(server.port()) + "/c?x=1"};
    core::RunOptions options;
    options.time_limit = 20s;
    auto out = TRY_OR_FAIL(core::Subprocess::run(curl, options));
    EXPECT_TRUE(out.status.success()) << out.err;
    auto reply = test::parse_reply(out.out);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body.substr(0, 10), "POST /c?x=");
    // The five bytes of "hello" arrived as the body; curl's own headers vary, so they are not
    // compared.
    EXPECT_NE(reply.body.find("body 5\n"), std::string::npos);
}

TEST(BindLoopbackListener, ABusyPortIsAnError) {
    // Stays in scope to the end of the test and so keeps the port taken while the second bind is
    // tried.
    Listener first = TRY_OR_FAIL(bind_loopback_listener(0));
    auto second = bind_loopback_listener(first.port);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().message().find("Address already in use"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::services

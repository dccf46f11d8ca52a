#include "services/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <exception>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/ascii.h"
#include "core/log.h"
#include "core/thread.h"
#include "platform/port_holder.h"

namespace quorvane::services {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view log_target = "quorsvc";
constexpr int listen_backlog = 128;
// Body bytes read per step; each step is checked against the body limit before it is kept.
constexpr size_t body_frame_bytes = 16 * 1024;
// Accept errors that pass (a client gone before accept, descriptors or memory short for a moment).
constexpr auto accept_retry_delay = 100ms;
constexpr auto accept_error_log_interval = 1s;
// After a reply to a request whose body was not read, the client may still be sending it; closing
// at once would reset the connection and could destroy the reply before the client reads it.
// So the rest is read and dropped, for this long and this much at most.
constexpr auto linger_time = 1s;
constexpr size_t max_linger_bytes = size_t{1} << 20;


bool transient_accept_error(int err) {
    switch (err) {
    case ECONNABORTED: case EINTR: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPROTO: return true;
    default: return false;
    }
}

// The IMF-fixdate of the current second, made once a second on the transport thread.
const std::string& http_date() {
    static thread_local std::time_t cached_second = -1;
    static thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::tm utc{};
        gmtime_r(&now, &utc);
        cached = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[utc.tm_wday % 7], utc.tm_mday,
                             months[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
        cached_second = now;
    }
    return cached;
}

// What the HTTP layer says about a head it could not read: 431 when it was too large, 400 when
// it was malformed, nothing when the peer went away or the socket failed.
std::optional<uint16_t> head_error_status(const error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
    if (ec.category() != http::make_error_code(http::error::bad_method).category()) return std::nullopt;
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::short_read)
        return std::nullopt;
    return 400;
}

enum class Linger { No, Yes };

struct Connection {
    explicit Connection(asio::io_context& ioc) : socket(ioc), deadline(ioc), wake(ioc), linger(ioc) {}

    // Drops the connection at once: pending reads and writes fail, a wait for a reply ends.
    void abort() {
        aborted = true;
        error_code ignored;
        socket.close(ignored);
        wake.cancel();
        linger.cancel();
    }

    tcp::socket socket;
    asio::steady_timer deadline;
    asio::steady_timer wake;    // waited on until the worker's reply (or its absence) is known
    asio::steady_timer linger;
    bool aborted = false;
    bool ended = false;         // the task has finished
    // Made only for a body or a linger: most requests have neither, and a block this size per
    // connection was most of what a connection allocated.
    std::span<char> frame() {
        if (!frame_storage) frame_storage = std::make_unique<std::array<char, body_frame_bytes>>();
        return *frame_storage;
    }
    std::unique_ptr<std::array<char, body_frame_bytes>> frame_storage;
};

class Loop;

// What the transport's loops share. Every loop accepts on its own descriptor of the one
// listening socket and serves what it accepted, so no connection crosses threads; `live` counts
// connections on all of them, which the connection limit bounds.
struct Hub {
    TransportSettings settings;
    ServiceLine log;
    std::vector<Loop*> loops;     // set before any loop runs, then only read
    std::atomic<size_t> live{0};  // slots taken: connections not yet ended, and accepts under way
    std::atomic<bool> failed{false};  // the listener failed for good, which one loop says

    // Takes a slot for one accept unless every slot is taken. Taken before the accept, so that
    // loops accepting at the same moment cannot pass the limit between them.
    bool reserve() {
        size_t n = live.load();
        while (n < settings.connection_limit)
            if (live.compare_exchange_weak(n, n + 1)) return true;
        return false;
    }
};

class Loop : public std::enable_shared_from_this<Loop> {
public:
    Loop(asio::io_context& ioc, Hub& hub, tcp::acceptor acceptor, JobSender jobs,
         std::shared_ptr<TransportWaker> waker)
        : m_ioc(ioc), m_work(asio::make_work_guard(ioc)), m_hub(hub),
          m_acceptor(std::move(acceptor)), m_retry(ioc), m_jobs(std::move(jobs)), m_settings(hub.settings),
          m_log(hub.log), m_waker(std::move(waker)) {}

    void begin() { accept_next(); }

    // The shutdown signal, and the end after a fatal accept error: every connection is aborted
    // (no line for them) and the listener closed. The loop then runs out of work and returns.
    void stop() {
        if (m_stopping) return;
        m_stopping = true;
        m_work.reset();
        error_code ignored;
        m_acceptor.close(ignored);
        m_retry.cancel();
        for (const auto& c : m_connections) {
            c->deadline.cancel();
            c->abort();
        }
    }

    // This loop's thread; other loops post it when a slot frees.
    void accept_next() {
        if (m_stopping || m_accept_waiting || m_retry_waiting) return;
        // At the limit new connections wait in the listener's backlog until a task ends.
        if (m_hub.live.load() >= m_settings.connection_limit) return;
        m_accept_waiting = true;
        m_acceptor.async_wait(tcp::acceptor::wait_read,
                              [self = shared_from_this()](const error_code& ec) { self->on_acceptable(ec); });
    }

private:
    // The listener failing for good stops every loop: they share the socket, so no connection
    // would come to any of them again. Each loop may see the failure; one line says it.
    void fail(const std::string& reason) {
        if (!m_hub.failed.exchange(true)) m_log(fmt::format("transport accept: {}", reason));
        stop_all();
    }

    void stop_all() {
        for (Loop* loop : m_hub.loops) {
            if (loop == this) continue;
            asio::post(loop->m_ioc, [other = loop->shared_from_this()] { other->stop(); });
        }
        stop();
    }

    // The kernel may wake several loops for one connection; those that find none left go back
    // to waiting.
    void on_acceptable(const error_code& ec) {
        m_accept_waiting = false;
        if (m_stopping) return;
        if (ec) return fail(ec.message());
        // Without a slot the loop waits for a task to end, which calls it back.
        if (!m_hub.reserve()) return;
        // Our own accept4, so that the new socket is close-on-exec from its first instant: a
        // child process started meanwhile on another thread must not inherit a client's socket.
        SocketFd fd(::accept4(m_acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            int err = errno;
            free_slot();
            if (err == EAGAIN || err == EWOULDBLOCK) return accept_next();
            if (transient_accept_error(err)) return retry_accept(err);
            return fail(os_error_text(err));
        }
        take(std::move(fd));
        // One connection a wake-up: accepting on while the backlog lasts gathered a burst on
        // whichever loop woke first, and the others stood idle.
        accept_next();
    }

    // Starts serving a connection this loop accepted into the slot it reserved.
    void take(SocketFd fd) {
        auto c = std::make_shared<Connection>(m_ioc);
        error_code assign_error;
        c->socket.assign(tcp::v4(), fd.get(), assign_error);
        if (assign_error) {
            fd.reset();
            release_slot();
            return;
        }
        fd.release();
        m_connections.insert(c);
        c->deadline.expires_after(m_settings.connection_deadline);
        c->deadline.async_wait([self = shared_from_this(), weak = std::weak_ptr<Connection>(c)](const error_code& ec) {
            auto c = weak.lock();
            if (ec || !c || c->ended || c->aborted) return;
            c->abort();
            self->m_log("transport deadline: connection closed");
        });
        asio::co_spawn(m_ioc, serve_connection(c),
                       [self = shared_from_this(), c](std::exception_ptr) { self->on_connection_end(c); });
    }

    void retry_accept(int err) {
        auto now = std::chrono::steady_clock::now();
        if (!m_last_accept_log || now - *m_last_accept_log >= accept_error_log_interval) {
            m_last_accept_log = now;
            m_log(fmt::format("transport accept: {}; retrying", os_error_text(err)));
        }
        m_retry_waiting = true;
        m_retry.expires_after(accept_retry_delay);
        m_retry.async_wait([self = shared_from_this()](const error_code& ec) {
            self->m_retry_waiting = false;
            if (!ec) self->accept_next();
        });
    }

    // A slot taken in `live` is free again. A loop stops accepting only on finding every slot
    // taken, and the count never passes the limit, so the first release after that sees the
    // count at the limit and wakes every loop: no wake-up can be missed.
    void release_slot() {
        free_slot();
        accept_next();
    }

    // The count's part of `release_slot`: the caller decides when this loop accepts again.
    void free_slot() {
        const size_t before = m_hub.live.fetch_sub(1);
        if (before < m_settings.connection_limit) return;
        for (Loop* loop : m_hub.loops) {
            if (loop == this) continue;
            asio::post(loop->m_ioc, [other = loop->shared_from_this()] { other->accept_next(); });
        }
    }

    void on_connection_end(const std::shared_ptr<Connection>& c) {
        c->ended = true;
        c->deadline.cancel();
        c->linger.cancel();
        error_code ignored;
        c->socket.close(ignored);
        m_connections.erase(c);
        release_slot();
    }

    // What a connection answers, when it answers at all.
    struct Answer {
        HttpReply reply;
        bool head = false;
        Linger linger = Linger::Yes;
    };

    asio::awaitable<void> serve_connection(std::shared_ptr<Connection> c) {
        // The reply is made first and written in one place: GCC 12 mishandles temporaries in
        // the arguments of a co_await expression.
        std::optional<Answer> answer = co_await admit_and_wait(c);
        if (answer && !c->aborted) co_await write_reply(c, answer->reply, answer->head, answer->linger);
    }

    asio::awaitable<std::optional<Answer>> admit_and_wait(std::shared_ptr<Connection> c) {
        error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        beast::flat_buffer buffer(max_request_head_bytes);
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(max_request_head_bytes);
        parser.body_limit(boost::none);  // the body limit is ours, checked frame by frame

        co_await http::async_read_header(c->socket, buffer, parser, token);
        if (c->aborted) co_return std::nullopt;
        if (ec) {
            std::optional<uint16_t> status = head_error_status(ec);
            if (!status) co_return std::nullopt;
            co_return Answer{text_response(*status, "")};
        }
        auto& request = parser.get();
        if (request.version() != 10 && request.version() != 11) co_return Answer{text_response(400, "")};
        HeaderPairs received;
        for (const auto& field : request) {
            if (received.size() >= max_request_header_lines) co_return Answer{text_response(431, "")};
            received.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        for (const auto& [name, value] : received) {
            if (!core::equal_ignoring_ascii_case(name, "host")) continue;
            if (auto refusal = check_host(value, m_log)) co_return Answer{std::move(*refusal)};
        }
        std::optional<uint64_t> declared;
        if (auto length = parser.content_length()) declared = *length;
        if (auto refusal = check_declared_length(declared, m_settings.body_limit, m_log))
            co_return Answer{std::move(*refusal)};

        BodyCollector body(m_settings.body_limit);
        while (!parser.is_done()) {
            std::span<char> frame = c->frame();
            request.body().data = frame.data();
            request.body().size = frame.size();
            co_await http::async_read(c->socket, buffer, parser, token);
            if (c->aborted) co_return std::nullopt;
            if (ec == http::error::need_buffer) ec = {};
            if (ec) co_return Answer{text_response(400, "invalid request body")};
            size_t got = frame.size() - request.body().size;
            if (auto refusal = body.add(std::string_view(frame.data(), got), m_log))
                co_return Answer{std::move(*refusal)};
        }

        const bool head = request.method() == http::verb::head;
        auto [sender, receiver] = ReplyChannel::make(m_waker);
        receiver.on_done([weak = std::weak_ptr<Connection>(c)] {
            if (auto c = weak.lock()) c->wake.cancel();
        });
        ServiceJob job{std::string(request.method_string()), job_path(request.target()), job_headers(received),
                       std::move(body).take(), std::move(sender)};
        if (auto refused = m_jobs.try_send(std::move(job))) {
            receiver = ReplyReceiver();  // the refused job's channel closes without waking anyone
            refused.reset();
            co_return Answer{text_response(503, "service busy"), head, Linger::No};
        }
        c->wake.expires_at(asio::steady_timer::time_point::max());
        if (!receiver.done()) co_await c->wake.async_wait(token);
        if (c->aborted) co_return std::nullopt;
        std::optional<HttpReply> reply = receiver.take();
        if (!reply) co_return Answer{text_response(500, "internal error"), head, Linger::No};
        co_return Answer{std::move(*reply), head, Linger::No};
    }

    asio::awaitable<void> write_reply(std::shared_ptr<Connection> c, HttpReply& reply, bool head, Linger linger) {
        error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        http::response<http::string_body> response;
        response.version(11);
        response.result(std::clamp<unsigned>(reply.status, 100, 999));
        if (response.result() == http::status::unknown) response.reason("");
        bool has_date = false;
        for (const auto& [name, value] : reply.headers) {
            has_date = has_date || core::equal_ignoring_ascii_case(name, "date");
            response.insert(name, value);
        }
        if (!has_date) response.set(http::field::date, http_date());
        response.set(http::field::connection, "close");
        response.content_length(reply.body.size());
        // A HEAD reply says how long the body would be and sends none.
        if (!head) response.body() = std::move(reply.body);
        co_await http::async_write(c->socket, response, token);
        if (c->aborted || ec) co_return;
        c->socket.shutdown(tcp::socket::shutdown_send, ec);
        if (linger == Linger::No || ec) co_return;
        c->linger.expires_after(linger_time);
        c->linger.async_wait([weak = std::weak_ptr<Connection>(c)](const error_code& ec) {
            auto c = weak.lock();
            if (ec || !c || c->ended) return;
            error_code ignored;
            c->socket.close(ignored);
        });
        size_t drained = 0;
        while (drained < max_linger_bytes && !c->aborted) {
            std::span<char> frame = c->frame();
            size_t n = co_await c->socket.async_read_some(asio::buffer(frame.data(), frame.size()), token);
            if (ec) break;
            drained += n;
        }
        c->linger.cancel();
    }

    asio::io_context& m_ioc;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;  // keeps an idle loop running until stop
    Hub& m_hub;
    tcp::acceptor m_acceptor;  // this loop's descriptor of the listening socket
    asio::steady_timer m_retry;
    JobSender m_jobs;
    const TransportSettings& m_settings;
    const ServiceLine& m_log;
    std::shared_ptr<TransportWaker> m_waker;
    std::unordered_set<std::shared_ptr<Connection>> m_connections;
    bool m_stopping = false;
    bool m_accept_waiting = false;
    bool m_retry_waiting = false;
    std::optional<std::chrono::steady_clock::time_point> m_last_accept_log;
};

}  // namespace

Result<Listener> bind_loopback_listener(uint16_t port) {
    SocketFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return Error::msg("{}", os_error_text(errno));
    int one = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        return Error::msg("{}", os_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        // Most often another copy of the program serves the same service: the one to stop.
        if (err == EADDRINUSE && port != 0) {
            if (const auto holder = platform::tcp_port_holder(port)) {
                const std::string who = holder->pid == ::getpid() ? std::string("this process")
                                                                  : fmt::format("process {}", holder->pid);
                return Error::msg("{}; held by {} ({})", os_error_text(err), who, holder->name);
            }
        }
        return Error::msg("{}", os_error_text(err));
    }
    if (::listen(socket.get(), listen_backlog) != 0) return Error::msg("{}", os_error_text(errno));
    uint16_t bound = port;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0) bound = ntohs(local.sin_port);
    return Listener{std::move(socket), bound};
}

// One event loop and the thread that runs it.
struct LoopThread {
    // Declared first: the loop's sockets and timers belong to it and go before it.
    std::unique_ptr<asio::io_context> ioc;
    std::shared_ptr<Loop> loop;
    std::shared_ptr<TransportWaker> waker;
    core::Thread thread;
};

struct Transport::Impl {
    Hub hub;  // outlives every loop, which refer to it
    std::vector<LoopThread> loops;  // "quorsvc-http" first

    // Every loop stopped, each thread joined, and what is left on the loops run here, where no
    // thread runs them any more, so that no handler outlives the loop's objects. A leftover may
    // post to another loop (a freed slot wakes them all), so the loops are run until none has
    // anything left; a stopped loop starts no accept, so that ends.
    void stop_and_join() {
        for (LoopThread& l : loops) asio::post(*l.ioc, [loop = l.loop] { loop->stop(); });
        for (LoopThread& l : loops) l.thread.join();
        for (bool ran = true; ran;) {
            ran = false;
            for (LoopThread& l : loops) {
                l.ioc->restart();
                ran = l.ioc->run() > 0 || ran;
            }
        }
    }
};

Transport::Transport() : m_impl(std::make_unique<Impl>()) {}

Transport::~Transport() {
    shutdown();
    for (LoopThread& l : m_impl->loops) l.loop.reset();
}

Result<std::unique_ptr<Transport>> Transport::start(Listener listener, JobSender jobs, TransportSettings settings,
                                                    ServiceLine log) {
    std::unique_ptr<Transport> transport(new Transport());
    Impl& impl = *transport->m_impl;
    const size_t threads = std::clamp<size_t>(settings.threads, 1, max_transport_threads);
    impl.hub.settings = settings;
    impl.hub.log = std::move(log);
    // One descriptor of the listening socket per loop, each watched by its own loop: the loops
    // share the socket's one backlog, and a port of 0 stays the one the system chose.
    std::vector<SocketFd> listeners;
    listeners.push_back(std::move(listener.socket));
    while (listeners.size() < threads) {
        SocketFd copy(::fcntl(listeners.front().get(), F_DUPFD_CLOEXEC, 0));
        if (!copy) return Error::msg("{}", os_error_text(errno));
        listeners.push_back(std::move(copy));
    }
    impl.loops.resize(threads);
    for (size_t i = 0; i < threads; ++i) {
        LoopThread& l = impl.loops[i];
        // One thread runs each loop; other threads only post to it.
        l.ioc = std::make_unique<asio::io_context>(1);
        tcp::acceptor acceptor(*l.ioc);
        error_code ec;
        acceptor.assign(tcp::v4(), listeners[i].get(), ec);
        if (ec) return Error::msg("{}", ec.message());
        listeners[i].release();
        acceptor.non_blocking(true, ec);
        if (ec) return Error::msg("{}", ec.message());
        l.waker = std::make_shared<TransportWaker>(
            [executor = l.ioc->get_executor()](std::function<void()> fn) { asio::post(executor, std::move(fn)); });
        l.loop = std::make_shared<Loop>(*l.ioc, impl.hub, std::move(acceptor), jobs, l.waker);
        impl.hub.loops.push_back(l.loop.get());
    }
    for (LoopThread& l : impl.loops) l.loop->begin();
    for (size_t i = 0; i < threads; ++i) {
        LoopThread& l = impl.loops[i];
        asio::io_context* ioc = l.ioc.get();
        std::string name = i == 0 ? std::string("quorsvc-http") : fmt::format("quorsvc-http-{}", i);
        auto thread = core::spawn_thread(name, [ioc, waker = l.waker] {
            while (true) {
                try {
                    ioc->run();
                    break;
                } catch (const std::exception& e) {
                    log::error(log_target, "transport: {}", e.what());
                }
            }
            waker->close();
        });
        if (!thread.ok()) {
            // The loops started so far stop with the rest; those never started are run here.
            impl.stop_and_join();
            for (LoopThread& started : impl.loops) started.waker->close();
            return std::move(thread).error();
        }
        l.thread = std::move(thread).value();
    }
    return transport;
}

void Transport::shutdown() {
    if (m_impl->loops.empty() || !m_impl->loops.front().thread.joinable()) return;
    m_impl->stop_and_join();
}

size_t Transport::live_connections() const { return m_impl->hub.live.load(); }

bool Transport::finished() const {
    for (const LoopThread& l : m_impl->loops)
        if (l.thread.joinable() && !l.thread.finished()) return false;
    return true;
}

}  // namespace quorvane::services

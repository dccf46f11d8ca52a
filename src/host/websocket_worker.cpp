/*
 * Carries one guest WebSocket connection from its URL to its close on the calling thread.
 * run_guest_websocket drives a private event loop, on which connection resolves, connects, does
 * the TLS handshake for wss and then the opening handshake, starting over with a new stream for
 * each redirect. Once open, reader moves the peer's messages into the table while writer carries
 * queued commands to the peer, until finish reports the last event and wakes both. The callback
 * attached to the command queue just posts on_wake to that loop, so the Worker's flags are touched
 * by one thread and need no lock.
 */
#include "host/websocket_worker.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/src.hpp>
#include <cctype>

#include "core/ascii.h"
#include "core/utf8.h"

namespace quorvane::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

struct WsTlsContext {
    ssl::context context{ssl::context::tls_client};
};

// With no usable root the context is still made, but verify_peer then fails every wss handshake,
// because no chain ends in a known root.
std::shared_ptr<WsTlsContext> make_ws_tls_context(const std::vector<std::string>& trust_anchors_pem) {
    try {
        auto tls = std::make_shared<WsTlsContext>();
        tls->context.set_verify_mode(ssl::verify_peer);
        // Only these roots: the default paths would bring in the system's and SSL_CERT_FILE's.
        X509_STORE* store = SSL_CTX_get_cert_store(tls->context.native_handle());
        for (const auto& pem : trust_anchors_pem) {
            BIO* in = BIO_new_mem_buf(pem.data(), int(pem.size()));
            if (!in) continue;
            // One string may hold several certificates. The loop ends at the first read that
            // yields none, be it the end of the text or a block that does not parse, so what
            // follows such a block in the same string is not loaded.
            while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
                // The store takes a reference of its own, so ours is released right after.
                X509_STORE_add_cert(store, cert);
                X509_free(cert);
            }
            BIO_free(in);
        }
        // The read that ends each loop leaves an error in this thread's OpenSSL queue. Left there,
        // it could be taken for the failure of a later TLS call on the same thread.
        ERR_clear_error();
        return tls;
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Workers that arrive while the first one is still parsing wait in call_once. The PEM text is
// dropped afterwards, so a failed attempt is not repeated: its null result stays for good.
std::shared_ptr<WsTlsContext> WsTls::context() {
    std::call_once(m_once, [this] {
        m_context = make_ws_tls_context(m_pem);
        m_pem.clear();
    });
    return m_context;
}

namespace {

// Makes an awaited operation return its error code as a value in a tuple instead of throwing, so
// each coroutine can turn a failure into an event.
constexpr auto as_result = asio::as_tuple(use_awaitable);

// Close codes a close frame may carry; others go as a close without status.
bool is_sendable_close_code(uint16_t code) {
    // 1004 to 1006 and 1015 are left out: the protocol reserves them, and 1005 and 1006 describe a
    // close locally without ever being sent.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// At most `max_bytes` of UTF-8 text, cut at a character boundary.
std::string cut_utf8(std::string text, size_t max_bytes) {
    text.resize(core::utf8_prefix(text, max_bytes).size());
    return text;
}

// A control frame holds at most 125 bytes and the code takes 2, which leaves 123 for the reason. A
// 124-byte reason ending in a 3-byte character is therefore cut to 121 bytes. Without a sendable
// code the reason is dropped too, since a close frame cannot carry text alone.
websocket::close_reason close_reason_of(uint16_t code, std::string reason) {
    if (!is_sendable_close_code(code)) return websocket::close_reason(websocket::close_code::none);
    websocket::close_reason out(code);
    out.reason = cut_utf8(std::move(reason), 123);
    return out;
}

// Where one attempt connects.
struct Target {
    std::string scheme;
    std::string host;         // brackets of an IPv6 literal removed
    std::string port;
    std::string host_header;  // the authority without user information
    std::string path;         // path and query, "/" at least
};

// A wss URL with path /x and query y=1 gives port "443" and path "/x?y=1". A port that is present
// but empty counts as missing, and a fragment is left out. The scheme is not checked here;
// connection does that for the first URL and for redirects alike.
Result<Target> target_of(const urls::url_view& u) {
    if (!u.has_authority() || u.host().empty()) return Error::msg("no host in the URL");
    Target t;
    t.scheme = std::string(u.scheme());
    t.host = std::string(u.host_address());
    bool secure = t.scheme == "wss";
    t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (secure ? "443" : "80");
    t.host_header = std::string(u.encoded_host_and_port());
    t.path = std::string(u.encoded_path());
    if (t.path.empty()) t.path = "/";
    if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
    return t;
}

// Redirect means the handle is still live and connection should try location next. Done means this
// stream has nothing more to do, whether it failed or ran to its end.
struct Step {
    enum class Kind { Done, Redirect } kind = Kind::Done;
    std::string location;
};

// The state of one worker; it lives on the worker's stack, and every coroutine below runs on
// its one-thread event loop.
struct Worker {
    WsWorkerStart start;
    asio::io_context io;
    asio::steady_timer signal{io};  // cancelled to wake the writer
    asio::steady_timer room{io};    // cancelled to wake a reader waiting for inbox room
    asio::steady_timer grace{io};
    asio::steady_timer drop_wait{io};  // from the guest's drop to the worker's end
    // Remembers a wake that arrives while the writer is busy elsewhere; cancelling a timer nobody
    // waits on would lose it.
    bool woken = false;
    bool drop_seen = false;
    bool opened = false;
    // Set once our side starts a close: later texts are discarded and no second close is sent.
    bool closing = false;
    bool ended = false;
    bool stop_started = false;
    // Closes the current attempt's socket, which makes its pending reads and writes fail. Empty
    // while no connected stream exists.
    std::function<void()> close_socket;

    explicit Worker(WsWorkerStart s) : start(std::move(s)) {}

    // The last event of the connection, once.
    void finish(std::optional<WsEvent> event) {
        if (ended) return;
        ended = true;
        if (event) start.table->push_event(start.handle, std::move(*event));
        start.table->mark_closed(start.handle);
        signal.cancel();
        room.cancel();
        drop_wait.cancel();  // a pending wait would keep the worker's loop running
        if (close_socket) close_socket();
    }

    // Once the guest dropped the handle nobody reads what the connection says: the close gets
    // ws_drop_close_wait (the table's `dropped`), whatever the peer does, and then the worker
    // ends, its socket closed.
    void watch_drop() {
        // The wait is armed once. Setting it again on a later wake would push the deadline back
        // each time.
        if (drop_seen || !start.commands->dropped()) return;
        drop_seen = true;
        drop_wait.expires_after(start.table->timeouts().dropped);
        drop_wait.async_wait([this](boost::system::error_code ec) {
            // An error means finish cancelled the wait, so the connection has already ended by
            // itself.
            if (ec) return;
            finish(std::nullopt);
            io.stop();
        });
    }

    // Posted by the frame thread whenever a command, a drop, inbox room or the end of the run
    // needs a look.
    void on_wake() {
        woken = true;
        watch_drop();
        signal.cancel();
        room.cancel();
        if (start.table->stopping() && !stop_started) {
            stop_started = true;
            // Before the opening handshake is done there is no peer to say goodbye to, so the loop
            // stops at once and run_guest_websocket marks the handle closed.
            if (!opened) {
                io.stop();
                return;
            }
            // The writer sends 1001; the peer gets a moment to answer.
            grace.expires_after(std::chrono::milliseconds(500));
            grace.async_wait([this](boost::system::error_code) { io.stop(); });
        }
    }

    // Sleeps on a timer that never expires by itself, so a cancel is what ends the wait. A wake
    // noted earlier skips the sleep. The caller must look at its conditions again afterwards, as
    // the wake does not say what changed.
    awaitable<void> wait_signal() {
        if (!woken) {
            signal.expires_at(asio::steady_timer::time_point::max());
            co_await signal.async_wait(as_result);
        }
        woken = false;
    }
};

template <class Ws>
awaitable<void> close_with(Worker& w, Ws& ws, websocket::close_reason reason) {
    // Set before the first suspension, so that the writer's checks already see it when it resumes.
    w.closing = true;
    auto [ec] = co_await ws.async_close(reason, as_result);
    // The reader may have received the peer's close frame first and finished already. A peer that
    // closed without a code is reported as 1005, the protocol's number for "no status received".
    if (!ec && !w.ended) {
        const auto& peer = ws.reason();
        uint16_t code = peer.code == websocket::close_code::none ? 1005 : uint16_t(peer.code);
        w.finish(WsClosed{code, std::string(peer.reason.data(), peer.reason.size())});
    }
}

template <class Ws>
awaitable<void> reader(Worker& w, Ws& ws) {
    beast::flat_buffer buffer;
    while (!w.ended) {
        // A full inbox stops the reads; TCP then holds the peer back and nothing is lost.
        while (!w.ended && !w.start.table->inbox_has_room(w.start.handle)) {
            // No wake is lost between the check and this wait: on_wake runs on the same thread and
            // cannot come in before the coroutine suspends.
            w.room.expires_at(asio::steady_timer::time_point::max());
            co_await w.room.async_wait(as_result);
        }
        if (w.ended) break;
        buffer.clear();
        auto [ec, n] = co_await ws.async_read(buffer, as_result);
        // finish may have run during the read, by a send time-out or a drop for instance. The
        // handle is then marked closed and must get no further events.
        if (w.ended) break;
        if (!ec) {
            auto data = buffer.cdata();
            const char* bytes = static_cast<const char*>(data.data());
            if (ws.got_text())
                w.start.table->push_event(w.start.handle, WsText{std::string(bytes, data.size())});
            else
                w.start.table->push_event(w.start.handle,
                                          WsBinary{std::vector<uint8_t>(bytes, bytes + data.size())});
            continue;
        }
        if (ec == websocket::error::closed) {
            const auto& peer = ws.reason();
            uint16_t code = peer.code == websocket::close_code::none ? 1005 : uint16_t(peer.code);
            w.finish(WsClosed{code, std::string(peer.reason.data(), peer.reason.size())});
        } else {
            w.finish(WsError{"read: " + ec.message()});
        }
    }
}

// The order of the checks matters. The end of the run goes first, then queued commands, then the
// drop, so texts queued before the guest let go of the handle are still sent ahead of the close.
// After a close has begun the queue is still drained, but its commands have no effect.
template <class Ws>
awaitable<void> writer(Worker& w, Ws& ws) {
    asio::steady_timer send_timer(w.io);
    while (!w.ended) {
        if (w.start.table->stopping() && !w.closing) {
            co_await close_with(w, ws, websocket::close_reason(websocket::close_code::going_away));
            continue;
        }
        if (auto command = w.start.commands->take()) {
            if (auto* text = std::get_if<WsSendText>(&*command)) {
                if (w.closing) continue;
                // Our own time-out around the write: a peer that stops reading fills TCP.
                bool timed_out = false;
                send_timer.expires_after(w.start.table->timeouts().send);
                send_timer.async_wait([&](boost::system::error_code ec) {
                    if (ec) return;
                    timed_out = true;
                    // Closing the socket makes the pending write return with an error. timed_out
                    // then replaces that error's text, so the guest reads "send: timed out" and
                    // not a message about a cancelled operation.
                    if (w.close_socket) w.close_socket();
                });
                ws.text(true);
                auto [ec, n] = co_await ws.async_write(asio::buffer(text->text), as_result);
                send_timer.cancel();
                if (ec) {
                    w.finish(WsError{"send: " + (timed_out ? std::string("timed out") : ec.message())});
                    break;
                }
            } else if (auto* close = std::get_if<WsClose>(&*command)) {
                if (!w.closing) co_await close_with(w, ws, close_reason_of(close->code, std::move(close->reason)));
            }
            continue;
        }
        if (w.start.commands->dropped() && !w.closing) {
            co_await close_with(w, ws, websocket::close_reason(websocket::close_code::none));
            continue;
        }
        co_await w.wait_signal();
    }
}

// Runs the opening handshake on a connected stream; then, once open, the pump until the end.
template <class Ws>
awaitable<Step> handshake_and_pump(Worker& w, Ws& ws, const Target& target, const HttpHeaders& headers) {
    // The handshake limit also bounds the closing handshake. There is no idle limit and there are
    // no keep-alive pings, so a quiet connection stays open.
    ws.set_option(websocket::stream_base::timeout{w.start.table->timeouts().handshake, websocket::stream_base::none(),
                                                  false});
    ws.set_option(websocket::stream_base::decorator([&headers](websocket::request_type& request) {
        // set replaces a field of the same name, so of two guest headers with one name the last is
        // sent, and a guest Host takes the place of the one made from the URL.
        for (const auto& [name, value] : headers) request.set(name, value);
    }));
    ws.read_message_max(max_ws_message_bytes);
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, target.host_header, target.path, as_result);
    if (ec) {
        unsigned status = response.result_int();
        // A 3xx answer with a Location is handed back without calling finish, as the same handle
        // goes on with the next URL. Other refusals end the connection with an error.
        if (ec == websocket::error::upgrade_declined && status >= 300 && status <= 399) {
            auto location = response[beast::http::field::location];
            if (location.empty()) {
                w.finish(WsError{"connect: redirect without a Location"});
                co_return Step{};
            }
            co_return Step{Step::Kind::Redirect, std::string(location)};
        }
        w.finish(WsError{"connect: " + ec.message()});
        co_return Step{};
    }
    w.opened = true;
    w.start.table->push_event(w.start.handle, WsOpened{});
    // The run may have begun to stop during the handshake. Looking now starts the 500 ms grace
    // period, and stop_started keeps a wake still in the queue from starting it again.
    if (w.start.table->stopping()) w.on_wake();
    // Waits for both coroutines to return. Neither may outlive this call, since both hold
    // references to ws.
    co_await (reader(w, ws) && writer(w, ws));
    co_return Step{};
}

// Tries each address in order, each with its own time-out.
awaitable<boost::system::error_code> connect_tcp(Worker& w, beast::tcp_stream& stream,
                                                 const tcp::resolver::results_type& addresses) {
    // This is the result when the resolver gave no addresses at all.
    boost::system::error_code last = asio::error::host_not_found;
    for (const auto& entry : addresses) {
        stream.expires_after(w.start.table->timeouts().connect);
        auto [ec] = co_await stream.async_connect(entry.endpoint(), as_result);
        if (!ec) {
            stream.expires_never();
            stream.socket().set_option(tcp::no_delay(true), ec);
            co_return boost::system::error_code{};
        }
        last = ec;
        // A closed socket is opened again by the next async_connect with that entry's protocol, so
        // an IPv6 failure can be followed by an IPv4 attempt.
        stream.close();
    }
    co_return last;
}

awaitable<void> connection(Worker& w) {
    auto parsed = urls::parse_uri(w.start.url);
    if (!parsed) {
        w.finish(WsError{"bad url: " + parsed.error().message()});
        co_return;
    }
    urls::url current = *parsed;
    auto first = target_of(current);
    if (!first.ok()) {
        w.finish(WsError{"bad url: " + first.error().to_string()});
        co_return;
    }
    // Guest pairs that are no valid header are skipped, as they would forge request lines.
    HttpHeaders headers;
    for (const auto& [name, value] : w.start.headers)
        if (is_valid_header(name, value)) headers.emplace_back(name, value);

    Target target = std::move(first).value();
    // Each pass is one attempt. An http or https Location is turned away by the scheme check at
    // the top of the next pass.
    for (int redirects = 0;; ++redirects) {
        if (target.scheme != "ws" && target.scheme != "wss") {
            w.finish(WsError{"connect: unsupported scheme '" + target.scheme + "'"});
            co_return;
        }
        tcp::resolver resolver(w.io);
        auto [rec, addresses] = co_await resolver.async_resolve(target.host, target.port, as_result);
        if (rec) {
            w.finish(WsError{"connect: " + rec.message()});
            co_return;
        }
        Step step;
        if (target.scheme == "ws") {
            websocket::stream<beast::tcp_stream> ws(w.io);
            auto ec = co_await connect_tcp(w, beast::get_lowest_layer(ws), addresses);
            if (ec) {
                w.finish(WsError{"connect: " + ec.message()});
                co_return;
            }
            // Must be set before the handshake, so that finish can break off a peer that does not
            // answer.
            w.close_socket = [&ws] { beast::get_lowest_layer(ws).close(); };
            step = co_await handshake_and_pump(w, ws, target, headers);
            // The function refers to ws, which is destroyed at the end of this block.
            w.close_socket = nullptr;
        } else {
            const std::shared_ptr<WsTlsContext> tls = w.start.tls ? w.start.tls->context() : nullptr;
            if (!tls) {
                w.finish(WsError{"connect: no TLS context"});
                co_return;
            }
            websocket::stream<ssl::stream<beast::tcp_stream>> ws(w.io, tls->context);
            auto ec = co_await connect_tcp(w, beast::get_lowest_layer(ws), addresses);
            if (ec) {
                w.finish(WsError{"connect: " + ec.message()});
                co_return;
            }
            w.close_socket = [&ws] { beast::get_lowest_layer(ws).close(); };
            // Sends the host name in the TLS hello, so a server with several names can choose the
            // matching certificate.
            if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), target.host.c_str())) {
                w.finish(WsError{"connect: cannot set the TLS server name"});
                co_return;
            }
            // The chain check alone would accept a certificate issued for any name under the given
            // roots; this ties it to the host we asked for.
            ws.next_layer().set_verify_callback(ssl::host_name_verification(target.host));
            beast::get_lowest_layer(ws).expires_after(w.start.table->timeouts().tls);
            auto [tec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, as_result);
            if (tec) {
                w.finish(WsError{"connect: " + tec.message()});
                co_return;
            }
            // The websocket stream keeps its own time-outs from here on. The TLS deadline, if left
            // running, would cut off a later read or write.
            beast::get_lowest_layer(ws).expires_never();
            step = co_await handshake_and_pump(w, ws, target, headers);
            w.close_socket = nullptr;
        }
        if (w.ended || step.kind == Step::Kind::Done) {
            w.finish(std::nullopt);
            co_return;
        }
        // With a limit of 3, passes 0, 1 and 2 may each follow a redirect, and a fourth redirect
        // ends the connection.
        if (redirects >= max_ws_redirects) {
            w.finish(WsError{fmt::format("connect: more than {} redirects", max_ws_redirects)});
            co_return;
        }
        // A relative Location is resolved against the URL it came from.
        auto reference = urls::parse_uri_reference(step.location);
        urls::url next;
        if (!reference || !urls::resolve(current, *reference, next)) {
            w.finish(WsError{"connect: bad redirect location"});
            co_return;
        }
        auto next_target = target_of(next);
        if (!next_target.ok()) {
            w.finish(WsError{"connect: bad redirect location"});
            co_return;
        }
        if (target.scheme == "wss" && next_target->scheme == "ws") {
            w.finish(WsError{"connect: redirect from wss to ws refused"});
            co_return;
        }
        // Credentials stay with the server they were meant for.
        if (!core::equal_ignoring_ascii_case(next_target->host, target.host) || next_target->port != target.port) {
            std::erase_if(headers, [](const auto& pair) {
                std::string n = core::ascii_lower(pair.first);
                return n == "authorization" || n == "cookie" || n == "host";
            });
        }
        current = std::move(next);
        target = std::move(next_target).value();
    }
}

}  // namespace

void run_guest_websocket(WsWorkerStart start) {
    auto worker = std::make_unique<Worker>(std::move(start));
    Worker& w = *worker;
    try {
        // The callback may run on another thread, so it does nothing but post; on_wake itself runs
        // inside io.run().
        w.start.commands->attach([&w] { asio::post(w.io, [&w] { w.on_wake(); }); });
        // A drop before the worker listened posted nothing.
        w.watch_drop();
        asio::co_spawn(w.io, connection(w), asio::detached);
        w.io.run();
    } catch (const std::exception& e) {
        w.finish(WsError{std::string("read: ") + e.what()});
    }
    // The callback refers to w, so it has to be detached before the worker is destroyed on return.
    w.start.commands->detach();
    // A loop ended by io.stop() may not have gone through finish, so the handle is marked here as
    // well.
    w.start.table->mark_closed(w.start.handle);
}

}  // namespace quorvane::host

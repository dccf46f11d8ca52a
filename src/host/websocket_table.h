#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/fetch_table.h"  // SpawnThread
#include "host/http_client.h"  // HttpHeaders

namespace quorvane::host {

struct WsOpened {};
struct WsText {
    std::string text;
};
struct WsBinary {
    std::vector<uint8_t> bytes;
};
struct WsClosed {
    uint16_t code = 1005;
    std::string reason;
};
struct WsError {
    std::string message;
};
// What a connection reports to the guest, oldest first; guest kinds 1, 2, 2, 3, 4.
using WsEvent = std::variant<WsOpened, WsText, WsBinary, WsClosed, WsError>;

struct WsSendText {
    std::string text;
};
struct WsClose {
    uint16_t code = 0;
    std::string reason;
};
// What the guest asks of a connection's worker.
using WsCommand = std::variant<WsSendText, WsClose>;

// One message, either way.
constexpr uint64_t max_ws_message_bytes = 4ull * 1024 * 1024;
// While a connection's inbox holds this much the worker stops reading, so TCP pushes back on the
// peer instead of the inbox growing.
constexpr size_t max_ws_inbox_events = 256;
constexpr uint64_t max_ws_inbox_bytes = 16ull * 1024 * 1024;
// Texts waiting to go out on one connection.
constexpr uint64_t max_ws_queued_send_bytes = 16ull * 1024 * 1024;
// Connections of one run with a worker at once; handles not yet dropped.
constexpr size_t max_live_websockets = 16;
constexpr size_t max_websocket_handles = 256;
// How long dropping the host state waits for the workers to close and end.
constexpr std::chrono::milliseconds websocket_shutdown_wait{2000};
// What a connection the guest dropped may still take, from the drop to its worker's end, however
// the peer behaves: a peer that never answers the close, or keeps sending so that no read ever
// times out, would otherwise keep the worker and its place among max_live_websockets for good.
constexpr std::chrono::milliseconds ws_drop_close_wait{5000};

struct WsTimeouts {
    std::chrono::milliseconds connect{10'000};    // TCP, per address
    std::chrono::milliseconds tls{10'000};        // the TLS handshake
    std::chrono::milliseconds handshake{10'000};  // the opening and the closing handshake each
    std::chrono::milliseconds send{10'000};       // one message written
    std::chrono::milliseconds dropped = ws_drop_close_wait;
};

// The commands of one connection: the frame thread queues, the worker drains. The worker's
// waker runs on every change, so commands go out at once.
class WsCommandQueue {
public:
    enum class Push { Queued, Full, Ended };
    Push push(WsCommand command);
    void drop();  // the guest dropped the handle: no sender is left
    void wake();  // the inbox has room again, or the run is ending

    // Worker side.
    void attach(std::function<void()> waker);
    std::optional<WsCommand> take();
    bool dropped() const;
    void detach();  // the worker ended: later pushes are refused

private:
    mutable std::mutex m_mutex;
    std::deque<WsCommand> m_items;  // guarded by m_mutex
    uint64_t m_text_bytes = 0;      // guarded by m_mutex
    bool m_dropped = false;         // guarded by m_mutex
    bool m_ended = false;           // guarded by m_mutex
    std::function<void()> m_waker;  // guarded by m_mutex; posts to the worker's event loop
};

// The guest WebSocket connections of one host state: handle → inbox and command queue, and one
// worker thread "quorws:<handle>" per connection. Shared by reference count with the workers.
class WsTable : public std::enable_shared_from_this<WsTable> {
public:
    // `trust_anchors_pem`: the only roots wss servers are verified against.
    static std::shared_ptr<WsTable> create(std::vector<std::string> trust_anchors_pem,
                                           SpawnThread spawn = core::spawn_thread, WsTimeouts timeouts = {});
    ~WsTable();

    // A new handle (1, 2, … never reused); 0 when max_websocket_handles are not dropped.
    uint32_t open(std::string url, HttpHeaders headers);
    // Removes and returns the handle's oldest event; none for an empty inbox or no entry.
    std::optional<WsEvent> take_event(uint32_t handle);
    // False when refused: no entry, closing or ended, over the caps, or the worker ended.
    bool send_text(uint32_t handle, std::string text);
    void close(uint32_t handle, uint16_t code, std::string reason);
    void drop(uint32_t handle);
    // Asks every worker to close (1001) and waits at most `limit` for them to end.
    bool shutdown(std::chrono::milliseconds limit);

    // Worker side.
    void push_event(uint32_t handle, WsEvent event);
    void mark_closed(uint32_t handle);
    bool inbox_has_room(uint32_t handle) const;  // true as well for a dropped handle
    bool stopping() const;
    const WsTimeouts& timeouts() const;
    // The workers still running, dropped connections included.
    size_t live_workers() const;

private:
    WsTable();
    void worker_ended();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvane::host

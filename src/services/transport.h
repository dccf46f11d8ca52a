#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/fd.h"
#include "core/owned.h"
#include "core/result.h"
#include "services/admission.h"
#include "services/job_queue.h"

// A service's HTTP/1.1 server on 127.0.0.1: "quorsvc-http" and its sibling threads
// ("quorsvc-http-1", …) each run an event loop that accepts on the one listening socket and on
// which every connection it accepted is a task. One request per connection, then the connection
// closes.
namespace quorvane::services {

using SocketFd = core::Fd;

// A listening IPv4 socket on 127.0.0.1 (close-on-exec, SO_REUSEADDR, backlog 128).
struct Listener {
    SocketFd socket;
    uint16_t port = 0;  // the bound port: the system's choice when 0 was asked for
};
// The error is the bare system error; the caller says which service it was for.
Result<Listener> bind_loopback_listener(uint16_t port);

struct TransportSettings {
    std::chrono::nanoseconds connection_deadline{std::chrono::seconds(1)};  // a connection's whole life
    uint64_t body_limit = 0;                                                // largest request body accepted
    size_t connection_limit = 8;                                            // live connections at once
    // Event loops, each on its own thread, that the connections are spread over: a request on a
    // connection of its own costs the transport more than the request costs a worker, so one
    // thread serving every worker would hold them all back.
    size_t threads = 1;
};

// Loops beyond this many would only compete with the workers for the cores.
constexpr size_t max_transport_threads = 8;

// The running transport. Its owner calls `shutdown` (or lets it go), which aborts every
// connection, closes the listener and joins the thread.
class Transport {
public:
    // Takes the listener over; the event loops are made here, the threads started.
    static Result<std::unique_ptr<Transport>> start(Listener, JobSender, TransportSettings, ServiceLine log);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Idempotent; returns once the transport thread has ended. Owner's thread.
    void shutdown();
    // True once the transport threads have ended (after shutdown, or after a fatal accept error).
    bool finished() const;
    // Connections accepted and not yet ended; any thread.
    size_t live_connections() const;

private:
    Transport();
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace quorvane::services

#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/websocket_table.h"

namespace quorvane::host {

// The TLS settings of wss connections: the given roots only, never the system's or
// SSL_CERT_FILE's. Shared by every worker of a table.
struct WsTlsContext;
std::shared_ptr<WsTlsContext> make_ws_tls_context(const std::vector<std::string>& trust_anchors_pem);

// A table's TLS settings, made by the first wss connection that needs them: reading a hundred
// roots costs every start tens of milliseconds, and most runs open no wss connection.
class WsTls {
public:
    explicit WsTls(std::vector<std::string> trust_anchors_pem) : m_pem(std::move(trust_anchors_pem)) {}
    // Any thread; the same settings every time, null when they could not be made.
    std::shared_ptr<WsTlsContext> context();

private:
    std::once_flag m_once;
    std::vector<std::string> m_pem;
    std::shared_ptr<WsTlsContext> m_context;  // set once, under m_once
};

struct WsWorkerStart {
    uint32_t handle = 0;
    std::string url;
    HttpHeaders headers;
    std::shared_ptr<WsCommandQueue> commands;
    std::shared_ptr<WsTable> table;
    std::shared_ptr<WsTls> tls;
};

// Runs one guest connection to its end on the calling thread: connect (following at most
// max_ws_redirects), then carry out commands and report messages until either side closes.
// Everything it has to say arrives as events; it always marks the handle closed.
void run_guest_websocket(WsWorkerStart start);

// Redirects followed during the opening handshake.
constexpr int max_ws_redirects = 3;

}  // namespace quorvane::host

#include "host/websocket_functions.h"

namespace quorvane::host {

// FIXME: no WebSocket workers yet: nothing opens, no handle has events, sends fail.
int32_t ws_open(wasm::Caller&, int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t ws_poll(wasm::Caller&, int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t ws_send_text(wasm::Caller&, int32_t, int32_t, int32_t) { return -1; }
void ws_close(wasm::Caller&, int32_t, int32_t, int32_t, int32_t) {}
void ws_drop(wasm::Caller&, int32_t) {}

}  // namespace quorvane::host

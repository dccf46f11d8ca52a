#pragma once
#include <cstdint>

#include "wasm/linker.h"

// Guest WebSocket connections: a guest opens a handle, queues texts and drains one event per
// poll; each connection runs on a worker of the host state's WsTable.
namespace quorvane::host {

int32_t ws_open(wasm::Caller&, int32_t url_ptr, int32_t url_len, int32_t headers_ptr, int32_t headers_len);
int32_t ws_poll(wasm::Caller&, int32_t handle, int32_t out_kind_ptr, int32_t out_data_ptr, int32_t out_data_cap);
int32_t ws_send_text(wasm::Caller&, int32_t handle, int32_t ptr, int32_t len);
void ws_close(wasm::Caller&, int32_t handle, int32_t code, int32_t reason_ptr, int32_t reason_len);
void ws_drop(wasm::Caller&, int32_t handle);

}  // namespace quorvane::host

#pragma once
#include <cstdint>

#include "wasm/linker.h"

// Guest HTTP fetches: a guest starts a request, polls it once a frame and closes it; the
// requests run on the workers of the host state's FetchTable.
namespace quorvane::host {

int32_t http_fetch_start(wasm::Caller&, int32_t method_ptr, int32_t method_len, int32_t url_ptr, int32_t url_len,
                         int32_t body_ptr, int32_t body_len, int32_t headers_ptr, int32_t headers_len);
int32_t http_fetch_poll(wasm::Caller&, int32_t handle, int32_t out_status_ptr, int32_t out_body_ptr,
                        int32_t out_body_cap);
void http_fetch_close(wasm::Caller&, int32_t handle);

}  // namespace quorvane::host

#include "host/fetch_functions.h"

namespace quorvane::host {

// FIXME: no fetch workers yet: nothing starts (0) and every handle is invalid (-1).
int32_t http_fetch_start(wasm::Caller&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
    return 0;
}
int32_t http_fetch_poll(wasm::Caller&, int32_t, int32_t, int32_t, int32_t) { return -1; }
void http_fetch_close(wasm::Caller&, int32_t) {}

}  // namespace quorvane::host

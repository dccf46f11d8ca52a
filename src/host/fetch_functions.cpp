/*
 * Carries HTTP fetches across the guest boundary: start copies a request out of guest memory and
 * hands it to the fetch table, poll turns the handle's state into a number and writes a finished
 * response into guest buffers, and close gives the handle up. They find the table through the host
 * state of the calling store; without one, start returns 0, poll returns -1 and close does
 * nothing. Polling does not use a response up, so a guest can read it again until it closes the
 * handle.
 */
#include "host/fetch_functions.h"

#include <cstring>

#include "core/bytes.h"
#include "core/log.h"
#include "core/utf8.h"
#include "host/guest_headers.h"
#include "host/guest_paths.h"
#include "host/host_state.h"
#include "wasm/guest_memory.h"

namespace quorvane::host {

namespace {

constexpr std::string_view log_target = "runtime::wasm_imports";

FetchTable* table_of(const wasm::Caller& caller) {
    auto* state = caller.data<HostState>();
    return state ? state->fetch_table.get() : nullptr;
}

std::string lossy_text(const std::vector<uint8_t>& bytes) { return wasm::utf8_lossy(bytes); }

}  // namespace

int32_t http_fetch_start(wasm::Caller& caller, int32_t method_ptr, int32_t method_len, int32_t url_ptr,
                         int32_t url_len, int32_t body_ptr, int32_t body_len, int32_t headers_ptr,
                         int32_t headers_len) {
    FetchTable* table = table_of(caller);
    if (!table) return 0;
    auto view = wasm::GuestView::of(caller);
    FetchRequest request;
    if (method_len >= 1) {
        auto bytes = view.read_bytes(method_ptr, method_len);
        if (!bytes) return 0;
        request.method = lossy_text(*bytes);
    }
    if (url_len >= 1) {
        auto bytes = view.read_bytes(url_ptr, url_len);
        if (!bytes) return 0;
        request.url = lossy_text(*bytes);
    }
    // A body range outside guest memory does not stop the fetch: it goes out with an empty body.
    // Method and URL are stricter, as an unreadable range there returns 0 and opens no handle.
    if (body_len >= 1 && view.range(body_ptr, body_len)) {
        // A body over the cap is not copied; the fetch fails unsent.
        if (uint64_t(body_len) > max_fetch_request_bytes)
            request.body_over_cap = true;
        else
            request.body = *view.read_bytes(body_ptr, body_len);
    }
    if (headers_len >= 1) {
        if (auto bytes = view.range(headers_ptr, headers_len)) {
            std::string_view text = core::bytes_text(*bytes);
            // Headers count only when sanitising leaves the text unchanged, that is when it was
            // valid UTF-8 already. Otherwise the request goes on without headers.
            if (core::sanitize_utf8(text) == text) request.headers = parse_headers_json(text);
        }
    }
    return int32_t(table->start(std::move(request)));
}

int32_t http_fetch_poll(wasm::Caller& caller, int32_t handle, int32_t out_status_ptr, int32_t out_body_ptr,
                        int32_t out_body_cap) {
    FetchTable* table = table_of(caller);
    if (!table || handle <= 0) return -1;
    auto state = table->state(uint32_t(handle));
    if (!state) return -1;
    // Zero means still pending, 1 means the response was written, and -1 covers failed fetches,
    // unknown handles and unusable buffers.
    if (std::holds_alternative<FetchPending>(*state)) return 0;
    if (auto* failed = std::get_if<FetchFailed>(&*state)) {
        log::warn(log_target, "http_fetch handle {} errored: {}", handle, loggable_guest_text(failed->message));
        return -1;
    }
    const auto& done = std::get<FetchDone>(*state);
    auto view = wasm::GuestView::of(caller);
    if (!view.present()) return -1;
    // Widened from 16 bits so that the guest receives a four-byte value.
    uint32_t status = done.status;
    if (out_status_ptr < 0 || !view.write_record(uint64_t(out_status_ptr), status)) return -1;
    if (out_body_cap < 4) return -1;
    const std::vector<uint8_t>& body = *done.body;
    // The first four bytes of the buffer hold the full body length, the rest as much of the body
    // as fits. With a capacity of 10 and a 20-byte body, 6 bytes are copied and the prefix says
    // 20, which tells the guest to poll again with a larger buffer.
    uint64_t n = std::min<uint64_t>(uint64_t(out_body_cap) - 4, body.size());
    if (out_body_ptr < 0) return -1;
    auto out = view.writable_at(uint64_t(out_body_ptr), n + 4);
    if (!out) return -1;
    uint32_t whole = uint32_t(body.size());
    std::memcpy(out->data(), &whole, 4);
    if (n) std::memcpy(out->data() + 4, body.data(), n);
    return 1;
}

void http_fetch_close(wasm::Caller& caller, int32_t handle) {
    FetchTable* table = table_of(caller);
    if (table && handle > 0) table->close(uint32_t(handle));
}

}  // namespace quorvane::host

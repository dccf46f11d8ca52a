/*
 * Lets a wasm guest drive WebSocket connections through plain integers. Calls that open, send or
 * close check the guest's pointers and lengths, copy the bytes out of guest memory and hand them
 * to the WsTable of the host state. Polling runs the other way: it takes one event from the table
 * and writes its kind, then its payload, into buffers the guest names. Without host state or a
 * table, calls report failure or do nothing.
 */
#include "host/websocket_functions.h"

#include <algorithm>
#include <cstring>

#include "core/bytes.h"
#include "core/utf8.h"
#include "host/guest_headers.h"
#include "host/host_state.h"
#include "wasm/guest_memory.h"

namespace quorvane::host {

namespace {

WsTable* table_of(const wasm::Caller& caller) {
    auto* state = caller.data<HostState>();
    return state ? state->ws_table.get() : nullptr;
}

// Relies on sanitize_utf8 changing malformed text, so equality means the text was well formed.
bool is_utf8(std::string_view text) { return core::sanitize_utf8(text) == text; }

// Writes a length (or code) prefix of `prefix_bytes` and as much of `payload` as fits in `cap`.
int32_t write_payload(const wasm::GuestView& view, int32_t ptr, int32_t cap, const void* prefix, size_t prefix_bytes,
                      std::string_view payload, int32_t kind) {
    // Must come before the subtraction below, which is unsigned and would wrap for a buffer
    // smaller than the prefix. A negative cap fails here too.
    if (cap < int32_t(prefix_bytes)) return -1;
    // A long payload is cut, not refused: with cap 10, a 4-byte prefix and 20 bytes of text, 6
    // bytes are copied. The length prefix still says 20, so the guest can tell that it was cut.
    size_t n = std::min<size_t>(size_t(cap) - prefix_bytes, payload.size());
    if (ptr < 0) return -1;
    auto out = view.writable_at(uint64_t(ptr), prefix_bytes + n);
    if (!out) return -1;
    std::memcpy(out->data(), prefix, prefix_bytes);
    if (n) std::memcpy(out->data() + prefix_bytes, payload.data(), n);
    return kind;
}

}  // namespace

int32_t ws_open(wasm::Caller& caller, int32_t url_ptr, int32_t url_len, int32_t headers_ptr, int32_t headers_len) {
    WsTable* table = table_of(caller);
    if (!table) return 0;
    auto view = wasm::GuestView::of(caller);
    std::string url;
    // A zero or negative length passes on an empty URL, while an unreadable range gives 0.
    if (url_len > 0) {
        auto bytes = view.read_bytes(url_ptr, url_len);
        if (!bytes) return 0;
        url = wasm::utf8_lossy(*bytes);
    }
    HttpHeaders headers;
    // Headers are optional: an unreadable range or text that is not UTF-8 opens the connection
    // without them.
    if (headers_len > 0) {
        if (auto bytes = view.range(headers_ptr, headers_len)) {
            std::string_view text = core::bytes_text(*bytes);
            if (is_utf8(text)) headers = parse_headers_json(text);
        }
    }
    return int32_t(table->open(std::move(url), std::move(headers)));
}

int32_t ws_poll(wasm::Caller& caller, int32_t handle, int32_t out_kind_ptr, int32_t out_data_ptr,
                int32_t out_data_cap) {
    WsTable* table = table_of(caller);
    // The event taken is gone whatever happens below: a guest polling again with the same small
    // buffer must not stick on one message.
    std::optional<WsEvent> event = table && handle > 0 ? table->take_event(uint32_t(handle)) : std::nullopt;
    auto view = wasm::GuestView::of(caller);
    if (!view.present() || out_kind_ptr < 0) return -1;
    int32_t kind = 0;
    if (event) {
        std::visit([&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, WsOpened>) kind = 1;
            else if constexpr (std::is_same_v<E, WsText> || std::is_same_v<E, WsBinary>) kind = 2;
            else if constexpr (std::is_same_v<E, WsClosed>) kind = 3;
            else kind = 4;
        }, *event);
    }
    // The kind goes out before the payload, so it is in guest memory even when the payload does
    // not fit and the call returns -1.
    if (!view.write_record(uint64_t(out_kind_ptr), kind)) return -1;
    // Kinds 0 (no event) and 1 (opened) have no payload. Past this line the event is known to be
    // present, which the dereferences below need.
    if (kind <= 1) return kind;
    if (auto* text = std::get_if<WsText>(&*event)) {
        uint32_t len = uint32_t(text->text.size());
        return write_payload(view, out_data_ptr, out_data_cap, &len, 4, text->text, 2);
    }
    if (auto* binary = std::get_if<WsBinary>(&*event)) {
        uint32_t len = uint32_t(binary->bytes.size());
        const std::string_view bytes = core::bytes_text(binary->bytes);
        return write_payload(view, out_data_ptr, out_data_cap, &len, 4, bytes, 2);
    }
    if (auto* error = std::get_if<WsError>(&*event)) {
        uint32_t len = uint32_t(error->message.size());
        return write_payload(view, out_data_ptr, out_data_cap, &len, 4, error->message, 4);
    }
    const auto& closed = std::get<WsClosed>(*event);
    // A close has its 2-byte code as the prefix, where the other kinds have a 4-byte length.
    return write_payload(view, out_data_ptr, out_data_cap, &closed.code, 2, closed.reason, 3);
}

int32_t ws_send_text(wasm::Caller& caller, int32_t handle, int32_t ptr, int32_t len) {
    WsTable* table = table_of(caller);
    if (!table || handle <= 0) return -1;
    std::string text;
    if (len > 0) {
        // Checked before the copy, so an oversized length costs no allocation.
        if (uint64_t(len) > max_ws_message_bytes) return -1;
        auto bytes = wasm::GuestView::of(caller).read_bytes(ptr, len);
        if (!bytes) return -1;
        text.assign(bytes->begin(), bytes->end());
        // Malformed text is refused here, not repaired as a URL or close reason is; WebSocket text
        // messages must be UTF-8.
        if (!is_utf8(text)) return -1;
    }
    return table->send_text(uint32_t(handle), std::move(text)) ? 0 : -1;
}

void ws_close(wasm::Caller& caller, int32_t handle, int32_t code, int32_t reason_ptr, int32_t reason_len) {
    WsTable* table = table_of(caller);
    if (!table || handle <= 0) return;
    std::string reason;
    if (reason_len > 0) {
        if (auto bytes = wasm::GuestView::of(caller).read_bytes(reason_ptr, reason_len)) reason = wasm::utf8_lossy(*bytes);
    }
    // Clamped because the bare cast would wrap: 70000 becomes 65535 and not 4464, and -5 becomes
    // 0.
    table->close(uint32_t(handle), uint16_t(std::clamp(code, 0, 65535)), std::move(reason));
}

void ws_drop(wasm::Caller& caller, int32_t handle) {
    WsTable* table = table_of(caller);
    if (table && handle > 0) table->drop(uint32_t(handle));
}

}  // namespace quorvane::host

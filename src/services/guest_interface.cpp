/*
 * Connects a guest's `env` imports to host functions that work on the state of the request being
 * served. One table pairs each import name with its signature and its definer, and both the
 * published import list and the linker setup are read from it. On a call, the wrapper takes the
 * `ServiceState` from the calling store and passes it to the body, which reaches guest memory
 * through the range helpers here. Those helpers check each pointer and length before a byte is
 * read or written, so bad arguments end in -1, false or an ignored call.
 */
#include "services/guest_interface.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/ascii.h"
#include "core/bytes.h"
#include "core/utf8.h"
#include "services/guest_utilities.h"
#include "services/kv_functions.h"
#include "services/outbound_http.h"
#include "services/service_env.h"
#include "services/service_log.h"
#include "services/sql_functions.h"

namespace quorvane::services {

namespace {

constexpr std::string_view env_module = "env";
// `res_set_status` clamps to this range, both ends included.
constexpr int32_t min_status = 100;
constexpr int32_t max_status = 599;

// The signature and the host function of one body `Body(ServiceState&, args...)`.
template <typename F>
struct BodySig;
// Splits the leading `ServiceState&` from the parameters the guest sees:
// `res_set_status(ServiceState&, int32_t)` becomes an import with one i32 and no result. Signature
// and wrapper both come from the body's declaration, so changing a body's parameters changes the
// guest's import type too.
template <typename R, typename... A>
struct BodySig<R (*)(ServiceState&, A...)> {
    static wasm::FuncType type() { return wasm::detail::func_type_of<R, A...>(); }
    template <auto Body>
    static R call(wasm::Caller& caller, A... args) {
        // Every store of a service carries its request's state; another store's guest gets
        // nothing done rather than a trap.
        ServiceState* state = caller.data<ServiceState>();
        if constexpr (std::is_void_v<R>) {
            if (state) Body(*state, args...);
        } else {
            // A body with a result has to return something when there is no state, and -1 is the
            // guest's usual sign of failure.
            if (!state) return R(-1);
            return Body(*state, args...);
        }
    }
};

// The body is a template argument, so the wrapper is a plain function that captures nothing; the
// request is found through the caller at call time.
template <auto Body>
Result<void> define_body(wasm::Linker& linker, std::string_view name) {
    return linker.func_wrap(env_module, name, &BodySig<decltype(Body)>::template call<Body>);
}

// Holds functions rather than finished values: the wasm type is built when the table is read, and
// the body's own type is hidden behind one common `define` signature.
struct Row {
    std::string_view name;
    wasm::FuncType (*type)();
    Result<void> (*define)(wasm::Linker&, std::string_view);
};

template <auto Body>
constexpr Row row(std::string_view name) {
    return {name, &BodySig<decltype(Body)>::type, &define_body<Body>};
}

// Fits `register_http_fetch` to the table's signature. The name passed in is ignored, as that
// function spells "http_fetch" itself, so a rename has to be made in both places.
Result<void> define_http_fetch(wasm::Linker& linker, std::string_view) { return register_http_fetch(linker); }

// The order here is the order of both definition and `service_imports`. The `http_fetch` row takes
// its listed type from the declaration but is registered by hand, so the two must be kept equal.
const Row rows[] = {
    row<&is_fixture>("is_fixture"),
    row<&service_random_bytes>("random_bytes"),
    row<&service_abort>("abort"),
    row<&log_str>("log_str"),
    row<&service_log_i32>("log_i32"),
    row<&time_now_ms>("time_now_ms"),
    row<&res_set_status>("res_set_status"),
    row<&res_set_header>("res_set_header"),
    row<&res_body_write>("res_body_write"),
    row<&req_method_len>("req_method_len"),
    row<&req_method>("req_method"),
    row<&req_path_len>("req_path_len"),
    row<&req_path>("req_path"),
    row<&req_body_len>("req_body_len"),
    row<&req_body_read>("req_body_read"),
    row<&req_header>("req_header"),
    row<&req_header_len>("req_header_len"),
    row<&kv_get>("kv_get"),
    row<&kv_get_len>("kv_get_len"),
    row<&kv_set>("kv_set"),
    row<&kv_delete>("kv_delete"),
    row<&kv_list>("kv_list"),
    row<&kv_list_len>("kv_list_len"),
    row<&env_get>("env_get"),
    row<&env_get_len>("env_get_len"),
    {"http_fetch", &BodySig<decltype(&http_fetch)>::type, &define_http_fetch},
    row<&sql_exec>("sql_exec"),
    row<&sql_query>("sql_query"),
};

std::vector<ServiceImport> make_imports() {
    std::vector<ServiceImport> out;
    for (const Row& r : rows) out.push_back({r.name, r.type()});
    return out;
}

// The first match wins when a name occurs more than once. The pointer leads into the state's
// header list and holds until that list changes.
const std::string* find_header(const ServiceState& state, std::string_view name) {
    for (const auto& [n, v] : state.request_headers)
        if (core::equal_ignoring_ascii_case(n, name)) return &v;
    return nullptr;
}

}  // namespace

std::span<const ServiceImport> service_imports() {
    // Built once, on the first call, with thread-safe initialization; the returned span stays
    // valid for the rest of the program.
    static const std::vector<ServiceImport> imports = make_imports();
    return imports;
}

Result<void> define_service_functions(wasm::Linker& linker) {
    // Functions defined before a failing row stay on the linker, so after an error it is only
    // partly filled.
    for (const Row& r : rows) TRY(r.define(linker, r.name));
    return ok();
}

Result<void> define_env_func(wasm::Linker& linker, std::string_view name, wasm::FuncType type,
                             wasm::HostCallback callback) {
    return linker.define_host_func(env_module, name, std::move(type), std::move(callback));
}

Result<void> register_http_fetch(wasm::Linker& linker) {
    // Must equal the number of arguments unpacked below, a(0) to a(10), and the i32 parameters of
    // `http_fetch` after its state.
    constexpr size_t params = 11;
    wasm::FuncType type;
    type.params.assign(params, wasm::ValType::I32);
    type.results = {wasm::ValType::I32};
    return define_env_func(linker, "http_fetch", std::move(type),
                           [](wasm::Caller& caller, std::span<const wasm::Val> args,
                              std::span<wasm::Val> results) -> Result<void> {
                               ServiceState* state = caller.data<ServiceState>();
                               // `std::get` throws if the value is of another type; the signature
                               // declared above, with i32 for each parameter, is what rules that
                               // out.
                               auto a = [&](size_t i) { return std::get<int32_t>(args[i]); };
                               results[0] = state ? http_fetch(*state, a(0), a(1), a(2), a(3), a(4), a(5), a(6),
                                                               a(7), a(8), a(9), a(10))
                                                  : int32_t{-1};
                               return ok();
                           });
}

// ---- guest memory ----

wasm::GuestView service_memory(const ServiceState& state) { return wasm::GuestView(state.memory); }

std::optional<std::span<const uint8_t>> service_range(const ServiceState& state, int32_t ptr, int32_t len) {
    // The sign test must come before the casts: -1 would turn into 2^64 - 1. Once both are
    // non-negative, their sum stays below 2^32 and cannot wrap in 64 bits.
    if (ptr < 0 || len < 0 || !state.memory) return std::nullopt;
    return service_memory(state).bytes_at(uint64_t(ptr), uint64_t(len));
}

// The state is const because the bytes belong to the guest's memory, not to it. Use the span at
// once: memory that grows may move, which is why the base is looked up on each call.
std::optional<std::span<uint8_t>> service_writable_range(const ServiceState& state, int32_t ptr, int32_t len) {
    if (ptr < 0 || len < 0 || !state.memory) return std::nullopt;
    return service_memory(state).writable_at(uint64_t(ptr), uint64_t(len));
}

// The result is a copy, so it stays valid when the guest later changes its memory. Out of bounds
// and invalid UTF-8 both give nullopt, and callers cannot tell them apart.
std::optional<std::string> read_service_guest_str(const ServiceState& state, int32_t ptr, int32_t len) {
    if (len <= 0) return std::string();
    auto bytes = service_range(state, ptr, len);
    if (!bytes) return std::nullopt;
    std::string text(core::bytes_text(*bytes));
    if (!core::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Truncates without a sign of it: 10 bytes into a capacity of 4 copies 4 and returns 4. The guest
// learns the full size from the matching length function, where there is one.
int32_t copy_to_guest(const ServiceState& state, int32_t out_ptr, int32_t out_cap, std::span<const uint8_t> bytes) {
    if (out_cap <= 0) return 0;
    // The count never exceeds `out_cap`, so it fits the int32_t casts below. With a positive
    // capacity the pointer is checked even when there is nothing to copy.
    size_t n = std::min<size_t>(size_t(out_cap), bytes.size());
    auto out = service_writable_range(state, out_ptr, int32_t(n));
    if (!out) return -1;
    // An empty span may have a null pointer, which `memcpy` must not be given even for zero bytes.
    if (n) std::memcpy(out->data(), bytes.data(), n);
    return int32_t(n);
}

int32_t copy_to_guest(const ServiceState& state, int32_t out_ptr, int32_t out_cap, std::string_view text) {
    return copy_to_guest(state, out_ptr, out_cap, core::text_bytes(text));
}

bool write_to_guest(const ServiceState& state, int32_t ptr, std::span<const uint8_t> bytes) {
    // A larger size would not survive the cast to int32_t on the next line.
    if (bytes.size() > size_t(INT32_MAX)) return false;
    auto out = service_writable_range(state, ptr, int32_t(bytes.size()));
    if (!out) return false;
    if (!bytes.empty()) std::memcpy(out->data(), bytes.data(), bytes.size());
    return true;
}

// ---- request and response ----

void res_set_status(ServiceState& state, int32_t code) {
    // Out-of-range codes are moved to the nearest end instead of refused: 0 becomes 100 and 1000
    // becomes 599. Clamping before the cast keeps 65736 from wrapping to 200.
    state.response_status = uint16_t(std::clamp(code, min_status, max_status));
}

// Both strings are read before the list is touched, so a bad value does not leave a header half
// added. A repeated name is appended, not replaced.
void res_set_header(ServiceState& state, int32_t name_ptr, int32_t name_len, int32_t val_ptr, int32_t val_len) {
    auto name = read_service_guest_str(state, name_ptr, name_len);
    if (!name) return;
    auto value = read_service_guest_str(state, val_ptr, val_len);
    if (!value) return;
    state.response_headers.emplace_back(std::move(*name), std::move(*value));
}

void res_body_write(ServiceState& state, int32_t ptr, int32_t len) {
    if (len <= 0) return;
    auto bytes = service_range(state, ptr, len);
    if (!bytes) return;
    const uint64_t held = state.response_body.size();
    // With a limit of 10 and 8 bytes held, a write of 3 is refused and one of 2 still fits. A
    // refusal does not close the body, so a smaller write after it may succeed.
    if (held + bytes->size() > state.response_body_limit) {
        // The body keeps what it had and the reply still goes; one line per request says why.
        if (!std::exchange(state.response_body_refused, true) && state.log)
            service_log(ServiceLogLevel::Warn, *state.log,
                        fmt::format("[res_body_write] refused {} bytes: the body holds {} and may hold at most {} "
                                    "(max_response_body_bytes)",
                                    bytes->size(), held, state.response_body_limit));
        return;
    }
    state.response_body.insert(state.response_body.end(), bytes->begin(), bytes->end());
}

// Gives the guest the size to reserve before it calls `req_method`; the path functions work in the
// same pair.
int32_t req_method_len(ServiceState& state) { return int32_t(state.request_method.size()); }

int32_t req_method(ServiceState& state, int32_t out_ptr, int32_t out_cap) {
    return copy_to_guest(state, out_ptr, out_cap, state.request_method);
}

int32_t req_path_len(ServiceState& state) { return int32_t(state.request_path.size()); }

int32_t req_path(ServiceState& state, int32_t out_ptr, int32_t out_cap) {
    return copy_to_guest(state, out_ptr, out_cap, state.request_path);
}

int32_t req_body_len(ServiceState& state) { return int32_t(state.request_body.size()); }

// Lets the guest read the body in pieces by advancing `offset` by each returned count until it
// gets 0. With a 10-byte body, offset 8 and len 5, `end` is 10 and 2 bytes are copied.
int32_t req_body_read(ServiceState& state, int32_t offset, int32_t out_ptr, int32_t len) {
    if (offset < 0 || len < 0) return -1;
    const auto& body = state.request_body;
    // This also covers an empty body, and it keeps the subtraction below from going under zero.
    if (size_t(offset) >= body.size()) return 0;
    size_t end = std::min(size_t(offset) + size_t(len), body.size());
    size_t n = end - size_t(offset);
    if (len == 0) return 0;
    // Only the `n` bytes to be written have to lie in memory, not all of `len`, so a last short
    // piece may go to the end of memory.
    auto out = service_writable_range(state, out_ptr, int32_t(n));
    if (!out) return -1;
    std::memcpy(out->data(), body.data() + offset, n);
    return int32_t(n);
}

// -1 stands for a missing header as well as for a bad name or destination, while a header with an
// empty value gives 0 if the destination is valid.
int32_t req_header(ServiceState& state, int32_t name_ptr, int32_t name_len, int32_t out_ptr, int32_t out_cap) {
    auto name = read_service_guest_str(state, name_ptr, name_len);
    if (!name) return -1;
    const std::string* value = find_header(state, *name);
    if (!value) return -1;
    return copy_to_guest(state, out_ptr, out_cap, *value);
}

int32_t req_header_len(ServiceState& state, int32_t name_ptr, int32_t name_len) {
    // Here an empty name is refused at once; `req_header` reads it as "" and searches for it.
    if (name_len <= 0) return -1;
    auto name = read_service_guest_str(state, name_ptr, name_len);
    if (!name) return -1;
    const std::string* value = find_header(state, *name);
    return value ? int32_t(value->size()) : -1;
}

}  // namespace quorvane::services

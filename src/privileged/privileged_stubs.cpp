/*
 * Declares the privileged host functions in one table and links each into the guest's imports with
 * a stub body. The table row decides both the wasm signature and the shape of the stub's answer,
 * so the two cannot drift apart. Most stubs only give a fixed answer for their result kind;
 * sys.unload_mod is the one that changes host state. The helpers at the end find the guest's
 * memory, read strings from it and write reply texts, and other privileged functions use them too.
 */
#include "privileged/privileged_stubs.h"

#include <cstring>

#include "host/host_state.h"
#include "wasm/guest_memory.h"

namespace quorvane::privileged {

namespace {

using K = ResultKind;

// Each row holds the module, the name, the number of i32 parameters and the result kind. A string
// argument takes two parameters, pointer and length, so sys.new_mod has 2. A guest links only if
// its import has the same signature, so changing a count or kind here breaks guests built against
// the old one.
const std::vector<PrivilegedRow> rows = {
    {"git", "status", 0, K::Text},          {"git", "log", 1, K::Text},
    {"git", "diff", 0, K::Text},            {"git", "add", 2, K::None},
    {"git", "commit", 2, K::Text},          {"git", "read_file", 2, K::Text},
    {"git", "write_file", 4, K::None},      {"git", "list_files", 0, K::Text},
    {"llm", "send", 2, K::None},            {"llm", "poll", 0, K::Value},
    {"llm", "result", 0, K::Text},          {"llm", "clear", 0, K::None},
    {"llm", "sessions", 0, K::None},        {"llm", "resume", 2, K::None},
    {"llm", "session_info", 0, K::None},    {"llm", "cancel", 0, K::None},
    {"llm", "set_model", 2, K::Text},       {"llm", "get_model", 0, K::Text},
    {"llm", "status_text", 0, K::Text},     {"llm", "todo_text", 0, K::Text},
    {"llm", "btw_send", 2, K::None},        {"llm", "btw_poll", 0, K::Value},
    {"llm", "btw_result", 0, K::Text},      {"llm", "resolved_model", 0, K::Text},
    {"llm", "backend_status", 0, K::Value}, {"llm", "is_busy", 0, K::Value},
    {"llm", "preview_count", 0, K::Value},  {"llm", "preview_dims", 0, K::Value64},
    {"llm", "preview_blit", 3, K::Value},   {"llm", "preview_scroll_notify", 1, K::None},
    {"llm", "preview_clear_all", 0, K::None}, {"llm", "overlay_visible", 1, K::None},
    {"key", "has_file", 0, K::Value},       {"key", "save", 4, K::Text},
    {"key", "unlock", 2, K::Text},          {"key", "save_named", 6, K::Text},
    {"image", "transform", 8, K::Text},     {"imagine", "send", 6, K::Text},
    {"imagine", "poll", 0, K::Value},       {"imagine", "result", 0, K::Text},
    {"llm", "set_provider", 2, K::Text},    {"llm", "get_provider", 0, K::Text},
    {"llm", "get_session_id", 0, K::Text},  {"imagine", "set_provider", 2, K::Text},
    {"imagine", "get_provider", 0, K::Text}, {"imagine", "set_model", 2, K::Text},
    {"imagine", "get_model", 0, K::Text},   {"sfx", "set_provider", 2, K::Text},
    {"sfx", "get_provider", 0, K::Text},    {"sfx", "set_model", 2, K::Text},
    {"sfx", "get_model", 0, K::Text},       {"build", "compile", 2, K::Text},
    {"build", "load", 2, K::Text},          {"build", "run", 2, K::Text},
    {"build", "test", 5, K::Text},          {"build", "glob", 2, K::Text},
    {"build", "grep", 3, K::Text},          {"assets", "import", 2, K::Text},
    {"assets", "list", 2, K::Text},         {"assets", "delete", 2, K::Value},
    {"assets", "preview_push", 2, K::Value}, {"sys", "poll_msg", 0, K::Text},
    {"sys", "busy_count", 0, K::Value},     {"sys", "list_mods", 0, K::Text},
    {"sys", "set_active_mod", 2, K::Text},  {"sys", "new_mod", 2, K::Text},
    {"sys", "export_mod", 2, K::Text},      {"sys", "import_mod", 2, K::Text},
    {"sys", "unload_mod", 0, K::Text},
};

// Every parameter is an i32. K::None leaves the results empty, and Text shares i64 with Value64
// because a text is returned as a packed address and length. For example, build.test becomes five
// i32 in and one i64 out.
wasm::FuncType type_of(const PrivilegedRow& row) {
    wasm::FuncType type;
    type.params.assign(row.params, wasm::ValType::I32);
    if (row.result == K::Value) type.results = {wasm::ValType::I32};
    if (row.result == K::Text || row.result == K::Value64) type.results = {wasm::ValType::I64};
    return type;
}

// The failure value of a value row while its family is missing: nothing to report, or -1 for
// the one whose convention is -1 on failure.
int32_t unavailable_value(const PrivilegedRow& row) {
    return row.module == "assets" && row.name == "delete" ? -1 : 0;
}

// Chooses the body by module and name first and falls back to one driven by the result kind. The
// arguments are ignored in every case.
wasm::HostCallback stub_body(const PrivilegedRow& row) {
    if (row.module == "git" && row.name == "add")
        return [](wasm::Caller&, std::span<const wasm::Val>, std::span<wasm::Val>) -> Result<void> { return ok(); };
    if (row.module == "sys" && row.name == "unload_mod") {
        return [](wasm::Caller& caller, std::span<const wasm::Val>, std::span<wasm::Val> results) -> Result<void> {
            // The request stands even when no text can be returned; the frame loop unloads
            // after this frame's guest update.
            if (auto* state = caller.data<host::HostState>()) state->return_to_menu_requested = true;
            // Without a usable memory this result is 0, while the request above stays set.
            results[0] = write_result_text(privileged_memory(caller), "Unloaded all mods.");
            return ok();
        };
    }
    // The closure keeps its own copy, so it does not depend on how long the caller's row lives.
    PrivilegedRow copy = row;
    return [copy](wasm::Caller& caller, std::span<const wasm::Val>, std::span<wasm::Val> results) -> Result<void> {
        // The result written must have the type that type_of declared: an i32 for Value, an i64
        // for Value64 and Text. A None row declares no result, so results[0] must not be touched
        // there.
        switch (copy.result) {
        case K::None: break;
        case K::Value: results[0] = unavailable_value(copy); break;
        case K::Value64: results[0] = int64_t{0}; break;
        case K::Text: results[0] = write_result_text(privileged_memory(caller), not_available_text); break;
        }
        return ok();
    };
}

}  // namespace

// The table is built during static initialization, so initializers of other source files must not
// rely on it being filled.
const std::vector<PrivilegedRow>& privileged_import_table() { return rows; }

Result<void> register_privileged_functions(wasm::Linker& linker) {
    // Stops at the first definition that fails and returns its error; rows defined before it stay
    // in the linker.
    for (const auto& row : rows) TRY(linker.define_host_func(row.module, row.name, type_of(row), stub_body(row)));
    return ok();
}

// Looks up the calling instance's export named "memory" on every call. A missing export, one that
// is not a memory and a shared memory all give nullopt, which callers turn into a 0 result.
std::optional<wasm::Memory> privileged_memory(const wasm::Caller& caller) {
    auto item = caller.get_export("memory");
    if (!item) return std::nullopt;
    auto memory = item->memory();
    if (!memory || memory->is_shared()) return std::nullopt;
    return memory;
}

// Pointer and length go to the view exactly as the guest gave them; nothing is checked at this
// level.
std::string read_guest_string(const std::optional<wasm::Memory>& memory, int32_t ptr, int32_t len) {
    return wasm::GuestView(memory).read_text(ptr, len);
}

// Copies the text to one fixed scratch address in guest memory and returns the address in the
// upper 32 bits and the byte count in the lower. Every reply lands at the same place, so the guest
// must use or copy one before the next call overwrites it. An 18-byte text returns a lower half of
// 18.
int64_t write_result_text(const std::optional<wasm::Memory>& memory, std::string_view text) {
    if (!memory) return 0;
    // A longer text is cut to the scratch capacity, counted in bytes rather than characters, and
    // the returned length is that of the cut text.
    uint64_t n = text.size() < result_scratch_cap ? text.size() : result_scratch_cap;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), n);
    // A refused write returns 0, the same answer as having no memory, so the guest is never
    // pointed at text that was not written.
    if (!wasm::GuestView(*memory).write_bytes(result_scratch_addr, bytes)) return 0;
    return static_cast<int64_t>((uint64_t{result_scratch_addr} << 32) | n);
}

}  // namespace quorvane::privileged

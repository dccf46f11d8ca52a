/*
 * Holds one table that pairs each privileged import's module, name and signature with the C++ body
 * that runs it, and uses it to define those imports on a linker. Registration walks the table in
 * order. Each row's bind function wraps the body, compares its WebAssembly type with the one the
 * row describes, and defines it only if they agree. A second list holds the same rows without
 * their bodies, for callers that need just the signatures. It is copied from the table during
 * static initialization, so the table has to be defined first.
 */
#include "privileged/import_table.h"

#include "host/basic_functions.h"   // host_noop
#include "privileged/archive_functions.h"
#include "privileged/aside_functions.h"
#include "privileged/asset_functions.h"
#include "privileged/build_functions.h"
#include "privileged/generation_functions.h"
#include "privileged/image_functions.h"
#include "privileged/key_functions.h"
#include "privileged/llm_functions.h"
#include "privileged/mod_functions.h"
#include "privileged/preview_functions.h"
#include "privileged/repo_functions.h"
#include "privileged/search_functions.h"

namespace quorvane::privileged {

namespace {

using K = ResultKind;
using Define = Result<void> (*)(wasm::Linker&, const PrivilegedRow&);

// Every bind instantiation has the same function type, so bodies with different C++ signatures can
// sit in one vector as plain pointers. The body's own type is known only inside its instantiation.
struct TableRow {
    PrivilegedRow row;
    Define define;
};

// Parameters are i32 throughout, and a text counts as two of them, pointer and length.
// key.save_named takes three texts, so its row says 6 and, with K::Text, the type is six i32 in
// and one i64 out. K::None leaves the results empty.
wasm::FuncType type_of(const PrivilegedRow& row) {
    wasm::FuncType type;
    type.params.assign(row.params, wasm::ValType::I32);
    if (row.result == K::Value) type.results = {wasm::ValType::I32};
    if (row.result == K::Text || row.result == K::Value64) type.results = {wasm::ValType::I64};
    return type;
}

// A row bound to its body, which must have exactly the row's signature.
template <auto Body>
Result<void> bind(wasm::Linker& linker, const PrivilegedRow& row) {
    // The wrapper is built first because the comparison below reads the parameters and result from
    // its type, not from Body directly.
    auto function = guarded(row, Body);
    using W = wasm::detail::Wrapper<typename wasm::detail::CallableSig<decltype(function)>::ret,
                                    typename wasm::detail::CallableSig<decltype(function)>::args>;
    // A wrong parameter count or result kind in a row still compiles and shows up here, as an
    // error when the shell's functions are registered. The test comes before func_wrap, so a
    // mismatched function is not defined. It sees signatures only: Text and Value64 are both i64,
    // and two bodies of the same shape can be swapped without an error, so those have to be
    // checked by eye.
    if (W::type() != type_of(row))
        return Error::msg("{}.{}: body type {} differs from the table's {}", row.module, row.name,
                          W::type().to_string(), type_of(row).to_string());
    return linker.func_wrap(row.module, row.name, std::move(function));
}

// git.add stages nothing: every working file is part of the next commit anyway. It is the
// shared empty body of the stubbed env functions.
void git_add(PrivilegedCall&, int32_t, int32_t) { host::host_noop(); }

// Sets a flag and nothing more, so the mods are still loaded when the reply is written. Code that
// runs later in the same frame must not take the text as proof that they are gone.
int64_t sys_unload_mod(PrivilegedCall& call) {
    // The request stands even when no text can be returned; the frame loop unloads after this
    // frame's guest update.
    call.host.return_to_menu_requested = true;
    return call.text("Unloaded all mods.");
}

// To add an import, add a row with its i32 count and result kind, and raise
// privileged_import_count in the header, which nothing here compares with the table's size. The
// body returns void for None, int32_t for Value and int64_t for Text or Value64. The order is the
// one in which the functions are defined and listed, which is why some llm and key rows stand
// apart from the rest of their module.
const std::vector<TableRow> table = {
    {{"git", "status", 0, K::Text}, bind<&git_status>},
    {{"git", "log", 1, K::Text}, bind<&git_log>},
    {{"git", "diff", 0, K::Text}, bind<&git_diff>},
    {{"git", "add", 2, K::None}, bind<&git_add>},
    {{"git", "commit", 2, K::Text}, bind<&git_commit>},
    {{"git", "read_file", 2, K::Text}, bind<&git_read_file>},
    {{"git", "write_file", 4, K::None}, bind<&git_write_file>},
    {{"git", "list_files", 0, K::Text}, bind<&git_list_files>},
    {{"llm", "send", 2, K::None}, bind<&llm_send>},
    {{"llm", "poll", 0, K::Value}, bind<&llm_poll>},
    {{"llm", "result", 0, K::Text}, bind<&llm_result>},
    {{"llm", "clear", 0, K::None}, bind<&llm_clear>},
    {{"llm", "sessions", 0, K::None}, bind<&llm_sessions>},
    {{"llm", "resume", 2, K::None}, bind<&llm_resume>},
    {{"llm", "session_info", 0, K::None}, bind<&llm_session_info>},
    {{"llm", "cancel", 0, K::None}, bind<&llm_cancel>},
    {{"llm", "set_model", 2, K::Text}, bind<&llm_set_model>},
    {{"llm", "get_model", 0, K::Text}, bind<&llm_get_model>},
    {{"llm", "status_text", 0, K::Text}, bind<&llm_status_text>},
    {{"llm", "todo_text", 0, K::Text}, bind<&llm_todo_text>},
    {{"llm", "btw_send", 2, K::None}, bind<&llm_btw_send>},
    {{"llm", "btw_poll", 0, K::Value}, bind<&llm_btw_poll>},
    {{"llm", "btw_result", 0, K::Text}, bind<&llm_btw_result>},
    {{"llm", "resolved_model", 0, K::Text}, bind<&llm_resolved_model>},
    {{"llm", "backend_status", 0, K::Value}, bind<&llm_backend_status>},
    {{"llm", "is_busy", 0, K::Value}, bind<&llm_is_busy>},
    {{"llm", "preview_count", 0, K::Value}, bind<&llm_preview_count>},
    {{"llm", "preview_dims", 0, K::Value64}, bind<&llm_preview_dims>},
    {{"llm", "preview_blit", 3, K::Value}, bind<&llm_preview_blit>},
    {{"llm", "preview_scroll_notify", 1, K::None}, bind<&llm_preview_scroll_notify>},
    {{"llm", "preview_clear_all", 0, K::None}, bind<&llm_preview_clear_all>},
    {{"llm", "overlay_visible", 1, K::None}, bind<&llm_overlay_visible>},
    {{"key", "has_file", 0, K::Value}, bind<&key_has_file>},
    {{"key", "save", 4, K::Text}, bind<&key_save>},
    {{"key", "unlock", 2, K::Text}, bind<&key_unlock>},
    {{"key", "save_named", 6, K::Text}, bind<&key_save_named>},
    {{"image", "transform", 8, K::Text}, bind<&image_transform>},
    {{"imagine", "send", 6, K::Text}, bind<&imagine_send>},
    {{"imagine", "poll", 0, K::Value}, bind<&imagine_poll>},
    {{"imagine", "result", 0, K::Text}, bind<&imagine_result>},
    {{"llm", "set_provider", 2, K::Text}, bind<&llm_set_provider>},
    {{"llm", "get_provider", 0, K::Text}, bind<&llm_get_provider>},
    {{"llm", "get_session_id", 0, K::Text}, bind<&llm_get_session_id>},
    {{"imagine", "set_provider", 2, K::Text}, bind<&imagine_set_provider>},
    {{"imagine", "get_provider", 0, K::Text}, bind<&imagine_get_provider>},
    {{"imagine", "set_model", 2, K::Text}, bind<&imagine_set_model>},
    {{"imagine", "get_model", 0, K::Text}, bind<&imagine_get_model>},
    {{"sfx", "set_provider", 2, K::Text}, bind<&sfx_set_provider>},
    {{"sfx", "get_provider", 0, K::Text}, bind<&sfx_get_provider>},
    {{"sfx", "set_model", 2, K::Text}, bind<&sfx_set_model>},
    {{"sfx", "get_model", 0, K::Text}, bind<&sfx_get_model>},
    {{"build", "compile", 2, K::Text}, bind<&build_compile>},
    {{"build", "load", 2, K::Text}, bind<&build_load>},
    {{"build", "run", 2, K::Text}, bind<&build_run>},
    {{"build", "test", 5, K::Text}, bind<&build_test>},
    {{"build", "glob", 2, K::Text}, bind<&build_glob>},
    {{"build", "grep", 3, K::Text}, bind<&build_grep>},
    {{"assets", "import", 2, K::Text}, bind<&assets_import>},
    {{"assets", "list", 2, K::Text}, bind<&assets_list>},
    {{"assets", "delete", 2, K::Value}, bind<&assets_delete>},
    {{"assets", "preview_push", 2, K::Value}, bind<&assets_preview_push>},
    {{"sys", "poll_msg", 0, K::Text}, bind<&sys_poll_msg>},
    {{"sys", "busy_count", 0, K::Value}, bind<&sys_busy_count>},
    {{"sys", "list_mods", 0, K::Text}, bind<&sys_list_mods>},
    {{"sys", "set_active_mod", 2, K::Text}, bind<&sys_set_active_mod>},
    {{"sys", "new_mod", 2, K::Text}, bind<&sys_new_mod>},
    {{"sys", "export_mod", 2, K::Text}, bind<&sys_export_mod>},
    {{"sys", "import_mod", 2, K::Text}, bind<&sys_import_mod>},
    {{"sys", "unload_mod", 0, K::Text}, bind<&sys_unload_mod>},
    {{"key", "run_entry", 1, K::Text}, bind<&key_run_entry>},
};

// Must stay below the table: objects in one source file are initialized from top to bottom, and
// placed above it this would copy a vector not yet built.
const std::vector<PrivilegedRow> rows = [] {
    std::vector<PrivilegedRow> out;
    for (const auto& entry : table) out.push_back(entry.row);
    return out;
}();

}  // namespace

// The reference stays valid for the rest of the program. Do not call this from another source
// file's static initializer, since the order between files is not fixed and the list may not be
// filled yet.
const std::vector<PrivilegedRow>& privileged_import_table() { return rows; }

Result<void> register_privileged_functions(wasm::Linker& linker) {
    // TRY leaves at the first failing row. The rows before it have already been defined and are
    // not undone here, so after an error the linker holds only part of the set.
    for (const auto& entry : table) TRY(entry.define(linker, entry.row));
    return ok();
}

}  // namespace quorvane::privileged

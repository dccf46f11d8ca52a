/*
 * Defines the functions a guest module can import from "env" and how each reaches the host.
 * for_each_env_row is the single list of names and bodies, and it is walked by two visitors:
 * RecordRow notes each row's WebAssembly type for env_import_table, and DefineRow registers each
 * body with a linker for link_env_imports. Because both walk the same list, the table and the
 * linked functions cannot drift apart. At call time many bodies fetch the HostState from the
 * Caller and return a neutral value when there is none, and texture handles pass through an
 * ownership check first.
 */
#include "host/env_imports.h"

#include <type_traits>

#include "audio/audio_functions.h"
#include "host/basic_functions.h"
#include "core/log.h"
#include "host/fetch_functions.h"
#include "host/guest_paths.h"
#include "host/frame_submit.h"
#include "host/host_state.h"
#include "host/platform_functions.h"
#include "host/shader_functions.h"
#include "host/storage_functions.h"
#include "host/text_functions.h"
#include "host/texture_table.h"
#include "host/websocket_functions.h"
#include "wasm/guest_memory.h"

namespace quorvane::host {

namespace {

using wasm::Caller;

constexpr std::string_view log_target = "runtime::wasm_imports";

// Looked up anew for each call: a guest's memory can grow and move between calls, so a span must
// not be kept past the call it was made for.
std::optional<std::span<uint8_t>> memory_of(const Caller& caller) {
    auto memory = wasm::caller_memory(caller);
    if (!memory) return std::nullopt;
    return memory->span();
}

std::optional<std::span<const uint8_t>> const_memory_of(const Caller& caller) {
    auto memory = memory_of(caller);
    if (!memory) return std::nullopt;
    return std::span<const uint8_t>(memory->data(), memory->size());
}

// For functions that take a plain span: a caller without memory then looks like one with zero
// bytes of it.
std::span<uint8_t> memory_or_empty(const Caller& caller) { return memory_of(caller).value_or(std::span<uint8_t>()); }

// Null both when there is no state and when the state has no audio output. The audio rows pass the
// pointer on as it is, so the functions they call are written against a pointer that may be null.
audio::AudioOutput* audio_of(const Caller& caller) {
    auto* state = caller.data<HostState>();
    return state ? state->audio.get() : nullptr;
}

// A non-null result also proves that the caller has a HostState, which own_texture and
// own_texture_handle rely on.
TextureTable* textures_of(const Caller& caller) {
    auto* state = caller.data<HostState>();
    return state ? state->textures.get() : nullptr;
}

// A new texture's handle, recorded as the calling guest's.
int32_t own_texture(const Caller& caller, int32_t handle) {
    // Dereferences the state without a test, so call it only after textures_of has returned a
    // table.
    return record_owned(*caller.data<HostState>(), caller, GpuObject::Texture, handle);
}

// The handle when the calling guest may use it, else 0 (no texture).
int32_t own_texture_handle(const Caller& caller, int32_t handle) {
    // Same precondition as own_texture: the state must be known to exist.
    return usable_handle(*caller.data<HostState>(), caller, GpuObject::Texture, handle);
}

// Every row, in definition order, handed to `row(name, body)`. The body's C++ signature is the
// row's WebAssembly signature.
template <typename Row>
void for_each_env_row(Row& row) {
    row("log_i32", [](Caller&, int32_t val) { log_i32(val); });
    // The four arguments AssemblyScript passes to its abort import: pointers to the message and
    // file strings, then line and column.
    row("abort", [](Caller& c, int32_t msg, int32_t file, int32_t line, int32_t col) {
        guest_abort(wasm::read_as_string(c, msg), wasm::read_as_string(c, file), line, col);
    });
    row("seed", [](Caller& c) -> double {
        auto* state = c.data<HostState>();
        return state ? seed(*state) : 0.0;
    });
    row("random_bytes", [](Caller& c, int32_t out_ptr, int32_t len) { return random_bytes(memory_of(c), out_ptr, len); });
    // The written return type fixes the import's result as i64. Left to deduction, the result
    // would hang on what frame_begin returns, and the literal 0 alone says nothing of the width.
    row("frame_begin", [](Caller& c) -> int64_t {
        auto* state = c.data<HostState>();
        return state ? frame_begin(*state) : 0;
    });
    row("frame_reuse", [](Caller& c) {
        if (auto* state = c.data<HostState>()) frame_reuse(*state);
    });
    row("frame_submit", [](Caller& c, int32_t ptr, int32_t len) {
        auto* state = c.data<HostState>();
        if (!state) return;
        // The lambda lets the frame code ask whether a handle names an existing render target
        // without knowing the table. It holds a raw pointer to the state, so it must not outlive
        // this call.
        submit_guest_frame(state->frame, const_memory_of(c), ptr, len,
                           [state](uint32_t handle) { return state->render_targets.get(handle) != nullptr; });
    });
    // A function that already takes the Caller goes in by address, and its own parameter list
    // becomes the import's type. Changing such a function's signature therefore changes what
    // guests must import.
    row("shader_compile", &shader_compile);
    row("texture_load", [](Caller& c, int32_t ptr, int32_t len) -> int32_t {
        auto* textures = textures_of(c);
        // The new handle is recorded as the caller's before the guest sees it; the later texture
        // rows look that record up. Without a texture table the guest gets 0, no texture.
        return textures ? own_texture(c, texture_load(*textures, memory_or_empty(c), ptr, len)) : 0;
    });
    row("shader_get_builtin", &shader_get_builtin);
    row("shader_free", &shader_free);
    row("host_activity", &host_activity);
    row("host_paste_read", &host_paste_read);
    // A fixed answer, but the row has to exist: a module that imports a name the linker lacks
    // cannot be instantiated.
    row("host_is_web", [](Caller&) { return stub_zero(); });
    row("host_platform", &host_platform);
    row("window_size", &window_size);
    row("host_return_to_menu", &host_return_to_menu);
    row("host_quit", &host_quit);
    row("guest_log", &guest_log);
    row("time_now_micros", &time_now_micros);
    row("local_datetime", &local_datetime);
    row("local_datetime_epoch_ms", &local_datetime_epoch_ms);
    row("input_snapshot", &input_snapshot);
    row("xr_haptic", &xr_haptic);
    // The no-op rows still spell out their parameters, because an import links only when its type
    // matches exactly.
    row("keyboard_set_active", [](Caller&, int32_t) { host_noop(); });
    row("keyboard_set_field", [](Caller&, int32_t, int32_t, int32_t) { host_noop(); });
    row("keyboard_form_begin", [](Caller&) { host_noop(); });
    row("keyboard_form_field", [](Caller&, int32_t) { host_noop(); });
    row("keyboard_form_commit", [](Caller&, int32_t) { host_noop(); });
    row("keyboard_set_focus", [](Caller&, int32_t) { host_noop(); });
    row("keyboard_poll_focus", [](Caller&) { return stub_minus_one(); });
    row("keyboard_credential_store", [](Caller&, int32_t, int32_t, int32_t, int32_t) { host_noop(); });
    row("texture_free", [](Caller& c, int32_t handle) {
        auto* textures = textures_of(c);
        if (!textures) return;
        // A handle the guest may not use becomes 0 here, so freeing another guest's texture 7
        // turns into a free of 0 and leaves 7 and its owner record alone.
        const int32_t own = own_texture_handle(c, handle);
        texture_free(*textures, own);
        // The owner record goes only once the table no longer finds the texture. If the handle
        // still resolves after the free, the guest keeps its right to use it.
        if (own != 0 && !textures->get(static_cast<uint32_t>(own)))
            c.data<HostState>()->gpu_owners.forget(GpuObject::Texture, static_cast<uint32_t>(own));
    });
    row("texture_info", [](Caller& c, int32_t handle, int32_t out_ptr) {
        // The ownership check runs before the query, so a handle the guest may not use is asked
        // about as 0.
        if (auto* textures = textures_of(c))
            texture_info(*textures, memory_or_empty(c), own_texture_handle(c, handle), out_ptr);
    });
    row("texture_set_filter", [](Caller& c, int32_t handle, int32_t mode) {
        if (auto* textures = textures_of(c)) texture_set_filter(*textures, own_texture_handle(c, handle), mode);
    });
    // Counts over the whole texture table; the calling guest is not passed on, and the same goes
    // for textures_pending.
    row("texture_swapped_count", [](Caller& c) -> int32_t {
        auto* textures = textures_of(c);
        return textures ? texture_swapped_count(*textures) : 0;
    });
    row("textures_pending", [](Caller& c) -> int32_t {
        auto* textures = textures_of(c);
        return textures ? textures_pending(*textures) : 0;
    });
    row("render_target_create", &render_target_create);
    row("render_target_free", &render_target_free);
    row("perf_budget", [](Caller& c) -> float {
        auto* state = c.data<HostState>();
        return state ? perf_budget(state->perf_text) : 0.0f;
    });
    row("perf_stats", [](Caller& c, int32_t out_ptr, int32_t out_cap) -> int32_t {
        auto* state = c.data<HostState>();
        // Passes the optional memory itself, so perf_stats can tell a missing memory from an empty
        // one.
        return state ? perf_stats(state->perf_text, memory_of(c), out_ptr, out_cap) : 0;
    });
    row("font_get_builtin", &font_get_builtin);
    row("measure_text", &measure_text);
    row("font_metrics", &font_metrics);
    row("font_free", &font_free);
    // With no written return type, the import's result follows what audio::sound_load returns; the
    // other audio rows that return a value without one work the same way.
    row("sound_load", [](Caller& c, int32_t ptr, int32_t len) {
        return audio::sound_load(audio_of(c), const_memory_of(c), ptr, len);
    });
    row("sound_free", [](Caller& c, int32_t handle) { audio::sound_free(audio_of(c), handle); });
    row("sound_load_file", [](Caller& c, int32_t path_ptr, int32_t path_len) -> int32_t {
        auto* state = c.data<HostState>();
        if (!state) return 0;
        std::string path = wasm::GuestView::of(c).read_text(path_ptr, path_len);
        // No text (or a bad range for it) names nothing: no line for it.
        if (path.empty()) return 0;
        // A refused path is reported as missing: a mod learns nothing about what lies outside.
        auto file = find_mod_file(ModFolders{state->mods_root, state->active_mod_name}, path, ModEntry::AnyKind);
        // Two different failures share one message: an error result, and a successful search that
        // found no file. ok() has to be tested first, since the value may be read only on success.
        if (!file.ok() || !*file) {
            // The path is guest text, so it goes through loggable_guest_text before it reaches the
            // log.
            log::error(log_target, "sound_load_file: not found: {}", loggable_guest_text(path));
            return 0;
        }
        // The first star unwraps the Result, the second the optional inside it. The path as the
        // guest wrote it goes along with the resolved file.
        return audio::sound_load_file(state->audio.get(), **file, path);
    });
    row("audio_play", [](Caller& c, int32_t sound, float vol, float pan, int32_t looping) {
        return audio::audio_play(audio_of(c), sound, vol, pan, looping);
    });
    row("audio_play_pan_slide", [](Caller& c, int32_t sound, float vol, float start_pan, float end_pan,
                                   int32_t duration_ms, int32_t looping) {
        return audio::audio_play_pan_slide(audio_of(c), sound, vol, start_pan, end_pan, duration_ms, looping);
    });
    row("audio_stop", [](Caller& c, int32_t sound) { audio::audio_stop(audio_of(c), sound); });
    row("audio_set_volume", [](Caller& c, int32_t sound, float vol) { audio::audio_set_volume(audio_of(c), sound, vol); });
    row("audio_pause", [](Caller& c, int32_t voice) { audio::audio_pause(audio_of(c), voice); });
    row("audio_resume", [](Caller& c, int32_t voice) { audio::audio_resume(audio_of(c), voice); });
    row("audio_set_pitch", [](Caller& c, int32_t voice, float pitch) { audio::audio_set_pitch(audio_of(c), voice, pitch); });
    row("audio_is_playing", [](Caller& c, int32_t voice) { return audio::audio_is_playing(audio_of(c), voice); });
    row("audio_master_volume", [](Caller& c, float vol) { audio::audio_master_volume(audio_of(c), vol); });
    row("storage_read", &storage_read);
    row("storage_write", &storage_write);
    row("storage_delete", &storage_delete);
    row("clipboard_write_text", &clipboard_write_text);
    row("share_text", &share_text);
    // Answers -1 for every request and writes nothing to the guest's memory.
    row("url_param", [](Caller&, int32_t, int32_t, int32_t, int32_t) { return stub_minus_one(); });
    row("http_fetch_start", &http_fetch_start);
    row("http_fetch_poll", &http_fetch_poll);
    row("http_fetch_close", &http_fetch_close);
    row("ws_open", &ws_open);
    row("ws_poll", &ws_poll);
    row("ws_send_text", &ws_send_text);
    row("ws_close", &ws_close);
    row("ws_drop", &ws_drop);
    row("texture_load_file", [](Caller& c, int32_t path_ptr, int32_t path_len) -> int32_t {
        auto* textures = textures_of(c);
        // The owner is given to the load itself as well as recorded for the returned handle by
        // own_texture.
        return textures ? own_texture(c, texture_load_file(*textures, memory_or_empty(c), path_ptr, path_len, owner_of(c)))
                        : 0;
    });
    row("asset_prefetch", [](Caller&, int32_t, int32_t) { host_noop(); });
    row("font_load_file", &font_load_file);
    // This row and the three after it ignore their arguments: status and body length are -1, a
    // read returns 0 and a free does nothing. Requests go through the http_fetch rows instead.
    row("http_status", [](Caller&, int32_t) { return stub_minus_one(); });
    row("http_body_len", [](Caller&, int32_t) { return stub_minus_one(); });
    row("http_read_body", [](Caller&, int32_t, int32_t, int32_t) { return stub_zero(); });
    row("http_free", [](Caller&, int32_t) { host_noop(); });
    row("prefers_dark_mode", [](Caller&) { return stub_zero(); });
    // 0 is the no-texture handle, so the guest sees a load that gave nothing.
    row("texture_load_url", [](Caller&, int32_t, int32_t) { return stub_zero(); });
    row("compute_texture_create", &compute_texture_create);
    row("font_set_palette", &font_set_palette);
    row("font_svg_recolor", &font_svg_recolor);
    row("compute_shader_compile", &compute_shader_compile);
    row("compute_shader_free", &compute_shader_free);
    row("compute_texture_free", &compute_texture_free);
}

// Uses only the type of each body and never calls it, so the table can be built with no linker,
// guest or host state at hand.
struct RecordRow {
    std::vector<EnvImportRow>& rows;
    template <typename F>
    void operator()(std::string_view name, F) {
        using Sig = wasm::detail::CallableSig<std::decay_t<F>>;
        using W = wasm::detail::Wrapper<typename Sig::ret, typename Sig::args>;
        // The name is copied into a string, so the table does not depend on the lifetime of the
        // view passed in.
        rows.push_back({std::string(name), W::type()});
    }
};

// Registers rows until one fails. status must start out as ok, or no row would be defined at all.
struct DefineRow {
    wasm::Linker& linker;
    Result<void> status;
    template <typename F>
    void operator()(std::string_view name, F body) {
        // After a failure the remaining rows are passed over, which keeps the first error from
        // being overwritten. Rows defined before it are not taken back.
        if (status.ok()) status = linker.func_wrap("env", name, std::move(body));
    }
};

}  // namespace

const std::vector<EnvImportRow>& env_import_table() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid. Initialization of a local static is thread-safe.
    static const std::vector<EnvImportRow> table = [] {
        std::vector<EnvImportRow> rows;
        RecordRow record{rows};
        // The visitor is taken by non-const reference, so it needs a named object; a temporary
        // would not bind.
        for_each_env_row(record);
        return rows;
    }();
    return table;
}

Result<void> link_env_imports(wasm::Linker& linker) {
    DefineRow define{linker, ok()};
    for_each_env_row(define);
    // Read only after the walk, when it holds either ok or the first row's failure. On an error
    // the linker may hold part of the rows.
    return define.status;
}

}  // namespace quorvane::host

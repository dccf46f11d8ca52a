/*
 * Bridges font calls from guest modules to the functions of the same names that work on explicit
 * state. A call first gathers a view of the host's fonts from its caller, adds the guest memory
 * where the function reads or writes it, and passes both on with the guest's arguments unchanged.
 * Nothing is kept here between calls.
 */
#include "host/text_functions.h"

#include <optional>
#include <span>

#include "host/font_functions.h"
#include "host/host_state.h"
#include "wasm/guest_memory.h"

namespace quorvane::host {

namespace {
// The store's font state; none when the caller carries no host state.
std::optional<FontStateView> fonts_of(wasm::Caller& caller) {
    auto* state = caller.data<HostState>();
    if (!state) return std::nullopt;
    return FontStateView(state->fonts, state->glyph_atlas, state->builtin_fonts, state->default_font);
}

// The caller's memory, or an empty span when it has none: every pointer then misses it.
std::span<uint8_t> memory_of(wasm::Caller& caller) {
    auto memory = wasm::caller_memory(caller);
    return memory ? memory->span() : std::span<uint8_t>();
}
}  // namespace

int32_t font_get_builtin(wasm::Caller& caller, int32_t id) {
    auto fonts = fonts_of(caller);
    // The same name is no recursion: a font view as first argument picks the overload that takes
    // explicit state.
    return fonts ? font_get_builtin(*fonts, id) : 0;
}

void font_free(wasm::Caller& caller, int32_t handle) {
    if (auto fonts = fonts_of(caller)) font_free(*fonts, handle);
}

float measure_text(wasm::Caller& caller, int32_t handle, float size, int32_t str_ptr, int32_t str_len) {
    auto fonts = fonts_of(caller);
    return fonts ? measure_text(*fonts, memory_of(caller), handle, size, str_ptr, str_len) : 0.0f;
}

// Without host state nothing is written, so the guest's bytes at `out_ptr` stay as they were.
void font_metrics(wasm::Caller& caller, int32_t handle, float size, int32_t out_ptr) {
    if (auto fonts = fonts_of(caller)) font_metrics(*fonts, memory_of(caller), handle, size, out_ptr);
}

int32_t font_load_file(wasm::Caller& caller, int32_t path_ptr, int32_t path_len) {
    auto* state = caller.data<HostState>();
    auto fonts = fonts_of(caller);
    if (!state || !fonts) return 0;
    // Built afresh on each call, so the path is looked up for the mod that is active now, not the
    // one active when the guest started.
    const ModFolders folders{std::filesystem::path(state->mods_root), state->active_mod_name};
    return font_load_file(*fonts, folders, memory_of(caller), path_ptr, path_len);
}

int32_t font_set_palette(wasm::Caller& caller, int32_t handle, int32_t index, int32_t r, int32_t g, int32_t b,
                         int32_t a) {
    auto fonts = fonts_of(caller);
    return fonts ? font_set_palette(*fonts, handle, index, r, g, b, a) : 0;
}

int32_t font_svg_recolor(wasm::Caller& caller, int32_t handle, int32_t from_r, int32_t from_g, int32_t from_b,
                         int32_t to_r, int32_t to_g, int32_t to_b) {
    auto fonts = fonts_of(caller);
    return fonts ? font_svg_recolor(*fonts, handle, from_r, from_g, from_b, to_r, to_g, to_b) : 0;
}

}  // namespace quorvane::host

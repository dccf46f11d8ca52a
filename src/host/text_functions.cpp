#include "host/text_functions.h"

#include "host/host_state.h"

namespace quorvane::host {

int32_t font_get_builtin(wasm::Caller& caller, int32_t id) {
    auto* state = caller.data<HostState>();
    if (!state || id < 0 || static_cast<size_t>(id) >= state->builtin_fonts.size()) return 0;
    return static_cast<int32_t>(state->builtin_fonts[static_cast<size_t>(id)]);
}

void font_free(wasm::Caller& caller, int32_t handle) {
    auto* state = caller.data<HostState>();
    if (!state) return;
    if (state->fonts.remove(static_cast<uint32_t>(handle))) gpu::remove_font_glyphs(state->glyph_atlas, static_cast<uint32_t>(handle));
}

// FIXME: measuring, metrics, font files and colour overrides are not wired to the font table yet.
float measure_text(wasm::Caller&, int32_t, float, int32_t, int32_t) { return 0.0f; }
void font_metrics(wasm::Caller&, int32_t, float, int32_t) {}
int32_t font_load_file(wasm::Caller&, int32_t, int32_t) { return 0; }
int32_t font_set_palette(wasm::Caller&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t font_svg_recolor(wasm::Caller&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; }

}  // namespace quorvane::host

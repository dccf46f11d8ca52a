#pragma once
#include <cstdint>

#include "wasm/linker.h"

// The font rows of the env table: each finds the store's font state and guest memory through
// its caller and runs the font function body of the same name. A caller without host state
// gets 0 or no effect.
namespace quorvane::host {

int32_t font_get_builtin(wasm::Caller&, int32_t id);
float measure_text(wasm::Caller&, int32_t handle, float size, int32_t str_ptr, int32_t str_len);
void font_metrics(wasm::Caller&, int32_t handle, float size, int32_t out_ptr);
void font_free(wasm::Caller&, int32_t handle);
int32_t font_load_file(wasm::Caller&, int32_t path_ptr, int32_t path_len);
int32_t font_set_palette(wasm::Caller&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
int32_t font_svg_recolor(wasm::Caller&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);

}  // namespace quorvane::host

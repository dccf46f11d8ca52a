#pragma once
#include <cstdint>

#include "wasm/linker.h"

// The font rows of the env table. font_get_builtin and font_free work on the font table; the
// measuring, metrics, file loading and colour functions answer "nothing" until the text host
// functions take these rows over.
namespace quorvane::host {

int32_t font_get_builtin(wasm::Caller&, int32_t id);
float measure_text(wasm::Caller&, int32_t handle, float size, int32_t str_ptr, int32_t str_len);
void font_metrics(wasm::Caller&, int32_t handle, float size, int32_t out_ptr);
void font_free(wasm::Caller&, int32_t handle);
int32_t font_load_file(wasm::Caller&, int32_t path_ptr, int32_t path_len);
int32_t font_set_palette(wasm::Caller&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
int32_t font_svg_recolor(wasm::Caller&, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t);

}  // namespace quorvane::host

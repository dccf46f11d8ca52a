#pragma once
#include <cstdint>

#include "wasm/linker.h"

// Custom shaders, render targets and compute textures. Until their tables are filled in none
// can be created: every create answers 0.
namespace quorvane::host {

int32_t shader_compile(wasm::Caller&, int32_t wgsl_ptr, int32_t wgsl_len, int32_t err_ptr, int32_t err_cap);
int32_t shader_get_builtin(wasm::Caller&, int32_t id);
void shader_free(wasm::Caller&, int32_t handle);
int32_t render_target_create(wasm::Caller&, int32_t w, int32_t h);
void render_target_free(wasm::Caller&, int32_t handle);
int32_t compute_texture_create(wasm::Caller&, int32_t width, int32_t height, int32_t kind);

}  // namespace quorvane::host

#include "host/shader_functions.h"

namespace quorvane::host {

// FIXME: shader compilation, render targets and compute textures are not built yet.
int32_t shader_compile(wasm::Caller&, int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t shader_get_builtin(wasm::Caller&, int32_t) { return 0; }
void shader_free(wasm::Caller&, int32_t) {}
int32_t render_target_create(wasm::Caller&, int32_t, int32_t) { return 0; }
void render_target_free(wasm::Caller&, int32_t) {}
int32_t compute_texture_create(wasm::Caller&, int32_t, int32_t, int32_t) { return 0; }

}  // namespace quorvane::host

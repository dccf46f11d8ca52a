#pragma once
// Textures, render targets and compute colour textures reach the GPU through maps a draw looks
// its handle up in (a sprite may name any of them), so their handles must never meet: each
// kind's table numbers its slots from a base of its own and holds at most gpu_handle_slots of
// them, and a full table refuses the next object with a warning. The two shader tables keep
// apart the same way.
#include <cstdint>

namespace quorvane::host {

constexpr uint32_t gpu_handle_slots = 9999;  // slots 1 ..= 9999 of each kind
constexpr uint32_t texture_handle_base = 0;
constexpr uint32_t render_target_handle_base = 10000;
constexpr uint32_t compute_texture_handle_base = 20000;
constexpr uint32_t shader_handle_base = 0;
constexpr uint32_t compute_shader_handle_base = 30000;

}  // namespace quorvane::host

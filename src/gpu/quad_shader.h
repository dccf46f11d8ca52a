#pragma once
#include <string_view>

namespace quorvane::gpu {

// The built-in WGSL that shades every quad and mesh: entry points vs_main, vs_tri, fs_main,
// fs_source_atop, fs_full_viewport_rt, and those of flat_quad_shader_wgsl.
std::string_view quad_shader_wgsl();

// The same source's small stages alone, for the pipelines that start with the GPU: vs_flat,
// vs_glyph, fs_solid, fs_sprite and fs_glyph. Dawn parses it in a fraction of the whole's time.
std::string_view flat_quad_shader_wgsl();

}  // namespace quorvane::gpu

#pragma once
#include <string_view>

namespace quorvane::gpu {

// The built-in WGSL that shades every quad and mesh: entry points vs_main, vs_tri, fs_main,
// fs_source_atop and fs_full_viewport_rt.
std::string_view quad_shader_wgsl();

}  // namespace quorvane::gpu

#pragma once
#include <chrono>
#include <cstdint>

#include "gpu/render_targets.h"

#include "wasm/guest_memory.h"
#include "wasm/linker.h"

// Render targets, custom shaders, compute shaders and compute textures: their tables in the host
// state, the caps on what a guest may make, and the WGSL check at compile time. The GPU objects
// themselves are made when a frame names a handle. Guest thread only.
namespace quorvane::host {

struct HostState;

// Each side of a render target is 1 ..= this.
constexpr int32_t max_render_target_side = 4096;
// Each side of a compute texture is 1 ..= this.
constexpr int32_t max_compute_texture_side = 8192;
// One WGSL source, checked before it is copied.
constexpr uint64_t max_shader_source_bytes = 1'048'576;
// The live sources of both shader tables together.
constexpr uint64_t max_live_shader_source_bytes = 16ull * 1024 * 1024;
// The texels of every live render target and compute texture, as GPU bytes: State texels take
// 16 bytes, the others 4.
constexpr uint64_t max_guest_gpu_image_bytes = 2'147'483'648ull;

// A shader whose check has not come back after this long is refused.
constexpr std::chrono::seconds max_shader_check_time{120};

// Which shader table a compile fills and which pipeline its WGSL must fit.
enum class ShaderKind { Quad, Compute };

int32_t make_render_target(HostState&, int32_t w, int32_t h);
void free_render_target(HostState&, int32_t handle);
int32_t compile_shader(HostState&, const wasm::GuestView&, ShaderKind, int32_t wgsl_ptr, int32_t wgsl_len,
                       int32_t err_ptr, int32_t err_cap);
int32_t builtin_shader(int32_t id);
// Once a frame: the verdicts of the checks that outlived their compile, logged; a failed one
// refuses its shader.
void settle_shader_checks(HostState&, std::chrono::steady_clock::time_point now);
// Whether a shader handle may be drawn: Checking while its check runs, Refused after it failed.
gpu::ShaderAcceptance shader_acceptance(const HostState&, uint32_t handle);
// What the frame's budgets weigh an accepted shader by; the worst a shader can be when the
// handle has no guard's verdict.
gpu::ShaderWork shader_work(const HostState&, uint32_t handle);
void free_shader(HostState&, ShaderKind, int32_t handle);
int32_t make_compute_texture(HostState&, int32_t width, int32_t height, int32_t kind);
void free_compute_texture(HostState&, int32_t handle);

// The env rows: each finds its host state and memory through the caller.
int32_t shader_compile(wasm::Caller&, int32_t wgsl_ptr, int32_t wgsl_len, int32_t err_ptr, int32_t err_cap);
int32_t shader_get_builtin(wasm::Caller&, int32_t id);
void shader_free(wasm::Caller&, int32_t handle);
int32_t render_target_create(wasm::Caller&, int32_t w, int32_t h);
void render_target_free(wasm::Caller&, int32_t handle);
int32_t compute_texture_create(wasm::Caller&, int32_t width, int32_t height, int32_t kind);
int32_t compute_shader_compile(wasm::Caller&, int32_t wgsl_ptr, int32_t wgsl_len, int32_t err_ptr, int32_t err_cap);
void compute_shader_free(wasm::Caller&, int32_t handle);
void compute_texture_free(wasm::Caller&, int32_t handle);

}  // namespace quorvane::host

#pragma once
// Compute dispatch: each kind-20 record of a frame's draw list runs a guest compute shader over
// a pair of state textures and a colour texture, in list order and before the frame's render.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "gpu/draw_op.h"
#include "gpu/gpu_state.h"
#include "gpu/render_targets.h"

namespace quorvane::gpu {

// The parameter block every dispatch writes: five guest words, then three zero words.
constexpr uint64_t compute_params_bytes = 32;
// A frame runs at most this many dispatches; the rest of its records are skipped.
constexpr size_t max_compute_dispatches_per_frame = 64;
// The invocations (workgroups times workgroup size) a frame's dispatches run in all: a 4096²
// simulation each frame. A dispatch that would pass it is skipped, with a warning at most once a
// second: one 65535² dispatch would hold a software rasteriser for seconds every frame.
constexpr uint64_t max_compute_invocations_per_frame = uint64_t{1} << 24;
// The same invocations each weighed by the turns its shader may take (1 + ShaderWork::turns):
// a 1024² dispatch of a shader with a loop, or the whole invocation budget of shaders with a few
// calls. A dispatch that would pass it is skipped, with the same warning.
constexpr uint64_t max_compute_turns_per_frame = (uint64_t{1} << 20) * (1 + max_guest_shader_turns);

// The invocations and weighed turns a dispatch of `groups` workgroups of `per_group`
// invocations each asks for, saturated; whether they fit what the frame has left.
struct ComputeWork {
    uint64_t invocations = 0;
    uint64_t turns = 0;
};
ComputeWork compute_work(uint64_t groups, uint64_t per_group, uint32_t shader_turns);
bool fits(const ComputeWork& used, const ComputeWork& more);

// Group 0 of every compute shader: the parameters, the state read, the state written, the
// colour written.
std::array<WGPUBindGroupLayoutEntry, 4> compute_layout_entries();

// One dispatch, from a kind-20 record.
struct ComputeDispatch {
    uint32_t shader = 0;
    uint32_t groups_x = 0;
    uint32_t groups_y = 0;
    uint32_t state_in = 0;
    uint32_t state_out = 0;
    uint32_t color_out = 0;
    std::array<uint32_t, 8> params{};  // words 5..7 stay zero
};
static_assert(sizeof(ComputeDispatch::params) == compute_params_bytes);

// The compute-shader table as this layer reads it: the WGSL of a live handle.
class ComputeShaderTable {
public:
    virtual ~ComputeShaderTable() = default;
    virtual std::optional<std::string_view> compute_shader_source(uint32_t handle) const = 0;
    virtual ShaderAcceptance acceptance(uint32_t) const { return ShaderAcceptance::Accepted; }
    virtual ShaderWork work(uint32_t) const { return {}; }
};

// Pipelines, textures, bind groups and dispatches of one frame. Pipelines are made
// asynchronously and waited for at most the state's `guest_pipeline_wait` in all; one not ready
// yet is looked at again next frame, its dispatches skipped. Nothing is waited on after
// submission. Does nothing on a lost device.
void run_compute_shaders(GpuState&, std::span<const DrawOp> ops, const ComputeShaderTable&, const ComputeTextureTable&);

// Pipelines (ready, pending or failed) of handles no longer live go.
void prune_compute_pipelines(GpuState&, const ComputeShaderTable&);

// After the frame: the GPU copies of freed compute textures go, with every bind group that
// names one of them.
void release_compute_textures(GpuState&, std::span<const uint32_t> handles);

}  // namespace quorvane::gpu

#pragma once
// GPU sides of render targets and compute textures, created on first use, and the pruning of
// custom-shader pipelines whose shader handles are gone.
#include <cstdint>
#include <memory>
#include <optional>

#include "gpu/gpu_state.h"
#include "gpu/wgsl_guard.h"  // ShaderWork

namespace quorvane::gpu {

// Guest-chosen sizes are capped before they size a texture.
constexpr uint32_t max_render_target_side_px = 4096;
constexpr uint32_t max_compute_texture_side_px = 8192;

enum class ComputeTextureKind : uint8_t { State = 0, Color = 1 };

struct TargetSize {
    uint32_t width = 0;
    uint32_t height = 0;
};
struct ComputeTextureDesc {
    uint32_t width = 0;
    uint32_t height = 0;
    ComputeTextureKind kind = ComputeTextureKind::State;
};

// The host's tables, as this layer sees them: 0, stale and freed handles give nothing.
class RenderTargetTable {
public:
    virtual ~RenderTargetTable() = default;
    virtual std::optional<TargetSize> live_render_target(uint32_t handle) const = 0;
};
class ComputeTextureTable {
public:
    virtual ~ComputeTextureTable() = default;
    virtual std::optional<ComputeTextureDesc> live_compute_texture(uint32_t handle) const = 0;
};
// Whether a live shader may be drawn: its WGSL check may still run, or may have refused it after
// the guest's compile returned (the host logged why).
enum class ShaderAcceptance : uint8_t { Accepted, Checking, Refused };

class ShaderTable {
public:
    virtual ~ShaderTable() = default;
    virtual bool is_live_shader(uint32_t handle) const = 0;  // false for 0, stale or without source
    virtual ShaderAcceptance acceptance(uint32_t) const { return ShaderAcceptance::Accepted; }
    virtual ShaderWork work(uint32_t) const { return {}; }
};

// True when `render_targets` holds the handle afterwards.
bool create_render_target(GpuState&, uint32_t handle, uint32_t width, uint32_t height);
void ensure_render_target_gpu(GpuState&, uint32_t handle, const RenderTargetTable&);
void release_render_target_gpu(GpuState&, uint32_t handle);

// Colour textures go into `render_targets` (their handles come from another base), state
// textures into `compute_state_textures`.
void ensure_compute_texture_gpu(GpuState&, uint32_t handle, const ComputeTextureTable&);
// Called when a compute-texture handle is freed, so its slot's next owner starts clean.
void release_compute_texture_gpu(GpuState&, uint32_t handle);

void prune_custom_shader_pipelines(GpuState&, const ShaderTable&);
// Insert or replace; returns the replaced pipeline for the caller to drop.
std::shared_ptr<RenderPipeline> insert_shader_pipeline(GpuState&, uint32_t handle, std::shared_ptr<RenderPipeline>);

}  // namespace quorvane::gpu

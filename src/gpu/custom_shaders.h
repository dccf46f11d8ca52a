#pragma once
// Custom-shader pipelines: one render pipeline per guest shader handle that a frame draws with,
// built asynchronously from the shader table's WGSL and kept while the handle lives.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "gpu/draw_op.h"
#include "gpu/gpu_state.h"
#include "gpu/render_targets.h"

namespace quorvane::gpu {

// The shader table as the pipeline builder reads it: the WGSL of a live handle.
class ShaderSourceTable : public ShaderTable {
public:
    virtual std::optional<std::string_view> shader_source(uint32_t handle) const = 0;
    bool is_live_shader(uint32_t handle) const override;
};

// Prunes the pipelines of freed handles, starts a pipeline for each shader the list draws with
// that has none (ready, pending or failed), then takes over those Dawn has finished, waiting at
// most the state's `guest_pipeline_wait`; quads of a pending one are skipped. A failed one is logged once and not retried while its handle lives. Does nothing
// on a lost device.
void build_custom_shader_pipelines(GpuState&, std::span<const DrawOp> ops, const ShaderSourceTable&);

// A guest's WGSL as a module, made in a validation error scope so a bad source is the caller's
// error (Dawn's own text) and not an uncaptured device error.
Result<ShaderModule> create_guest_shader_module(GpuState&, std::string_view source, std::string_view label);

}  // namespace quorvane::gpu

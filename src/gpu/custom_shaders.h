#pragma once
// Custom-shader pipelines: one render pipeline per guest shader handle that a frame draws with,
// built asynchronously from the shader table's WGSL and kept while the handle lives.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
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

// Distinct custom shaders one frame draws with. Each is a pipeline of its own that the GPU
// switches to for its quads, and a software rasteriser spends milliseconds on each: a frame of
// ten thousand of them kept it for half a minute. The quads of the shaders past the first this
// many are skipped, with a warning at most once a second.
constexpr size_t max_custom_shaders_per_frame = 64;

// Prunes the pipelines of freed handles, picks the frame's custom shaders (the first
// max_custom_shaders_per_frame distinct ones its quads name), starts a pipeline for each accepted shader the list draws
// with that has none (ready, pending or failed), then takes over those Dawn has finished, waiting
// at most the state's `guest_pipeline_wait` in all; quads of a pending one, or of a shader whose
// check still runs, are skipped. A failed or refused one is logged once and not retried while its
// handle lives. Does nothing on a lost device.
void build_custom_shader_pipelines(GpuState&, std::span<const DrawOp> ops, const ShaderSourceTable&);

// A guest's WGSL as a module, made in a validation error scope so a bad source is the caller's
// error (Dawn's own text) and not an uncaptured device error.
Result<ShaderModule> create_guest_shader_module(GpuState&, std::string_view source, std::string_view label);

// A guest shader's module in the making. Dawn reads a source of a megabyte for seconds, on a
// loaded machine for a minute: on a device other threads may call, the module is made on the GPU
// state's shader worker and the frame goes on; elsewhere it is made at once.
class GuestModuleJob {
public:
    // Whether the module (or its failure) is there.
    bool done() const;
    // Waits at most `timeout` for it; whether it is done.
    bool wait(std::chrono::nanoseconds timeout) const;
    // The module once done; an error when it could not be made.
    Result<ShaderModule> take();

    struct State;  // shared with the worker

private:
    friend std::shared_ptr<GuestModuleJob> start_guest_module(GpuState&, std::string, std::string_view);
    std::shared_ptr<State> m_state;
};
std::shared_ptr<GuestModuleJob> start_guest_module(GpuState&, std::string source, std::string_view label);

// Whether the state's shader worker still makes a module (it may then keep the device busy).
bool guest_modules_in_making(const GpuState&);

// A frame the GPU is still drawing this long after it became the oldest in flight retires the
// guest shaders it runs: the budgets bound what a frame asks for, but not how fast a GPU does it,
// and a shader that holds it this long every frame would keep later frames from ever presenting.
constexpr std::chrono::milliseconds guest_shader_retire_time{2000};

// Once the oldest frame in flight (the finished ones already taken) has held the GPU past
// guest_shader_retire_time: its custom and compute shaders are retired like failed ones (their
// draws and dispatches skipped while their handles live), each said once in the log.
void retire_shaders_of_held_frame(GpuState&, std::chrono::steady_clock::time_point now);

}  // namespace quorvane::gpu

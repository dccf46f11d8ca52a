#include "gpu/custom_shaders.h"

#include <unordered_set>
#include <vector>

#include "core/log.h"
#include "core/log_escape.h"
#include "gpu/device.h"
#include "gpu/wgsl_check.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";

// Dawn's messages may quote the guest's source; a log line carries at most this much of them.
constexpr size_t max_logged_error_bytes = 2000;

void mark_failed(GpuState& state, uint32_t handle, std::string_view message, std::optional<std::string_view> source) {
    log::error(log_target, "shader pipeline: GPU validation error for handle {}: {}", handle,
               core::loggable_text(message, max_logged_error_bytes));
    state.failed_shader_handles.insert(handle);
    if (source) (void)write_shader_debug_copy("last_failed_shader.wgsl", *source);
}

// The module in an error scope, so that a bad one is this handle's failure and not an
// uncaptured device error; then the pipeline, compiled on Dawn's threads.
void start_pipeline(GpuState& state, uint32_t handle, std::string_view source) {
    WGPUDevice device = state.device.get();
    auto made = create_guest_shader_module(state, source, "custom_shader");
    if (!made) return mark_failed(state, handle, made.error().to_string(), source);
    ShaderModule module = std::move(made).value();

    WGPUColorTargetState target{};
    target.format = state.surface_format;
    target.blend = &quad_alpha_blend();
    target.writeMask = WGPUColorWriteMask_All;
    WGPUFragmentState fragment{};
    fragment.module = module.get();
    fragment.entryPoint = string_view("fs_main");
    fragment.targetCount = 1;
    fragment.targets = &target;
    WGPURenderPipelineDescriptor desc{};
    desc.label = string_view("custom_shader_pipeline");
    desc.layout = state.quad.pipeline_layout.get();
    desc.vertex.module = module.get();
    desc.vertex.entryPoint = string_view("vs_main");
    const auto layouts = quad_vertex_layouts();
    desc.vertex.bufferCount = layouts.size();
    desc.vertex.buffers = layouts.data();
    desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    desc.primitive.stripIndexFormat = WGPUIndexFormat_Undefined;
    desc.primitive.frontFace = WGPUFrontFace_CCW;
    desc.primitive.cullMode = WGPUCullMode_None;
    desc.multisample.count = 1;
    desc.multisample.mask = 0xFFFFFFFFu;
    desc.fragment = &fragment;
    state.pending_shader_pipelines[handle] =
        PendingShaderPipeline{std::make_shared<AsyncPipeline>(AsyncPipeline::start(device, desc))};
}

}  // namespace

bool ShaderSourceTable::is_live_shader(uint32_t handle) const {
    const std::optional<std::string_view> source = shader_source(handle);
    return source && !source->empty();
}

Result<ShaderModule> create_guest_shader_module(GpuState& state, std::string_view source, std::string_view label) {
    WGPUDevice device = state.device.get();
    wgpuDevicePushErrorScope(device, WGPUErrorFilter_Validation);
    ShaderModule module = create_wgsl_module(device, source, label);
    auto popped = TRY(pop_error_scope(state.wait_instance.get(), device));
    if (popped) return Error::msg("{}", *popped);
    if (!module) return Error::msg("the shader module was not created");
    return module;
}

void build_custom_shader_pipelines(GpuState& state, std::span<const DrawOp> ops, const ShaderSourceTable& shaders) {
    prune_custom_shader_pipelines(state, shaders);
    if (!state.device || state.device_lost()) return;

    std::unordered_set<uint32_t> reported_missing;
    for (const DrawOp& op : ops) {
        if (op.kind() != DrawKind::CustomShaderQuad) continue;
        const uint32_t handle = op.as<draw::CustomShaderQuad>().shader;
        if (state.ready_shader_pipelines.contains(handle) || state.failed_shader_handles.contains(handle) ||
            state.pending_shader_pipelines.contains(handle))
            continue;
        const std::optional<std::string_view> source = shaders.shader_source(handle);
        if (!source || source->empty()) {
            if (reported_missing.insert(handle).second)
                log::warn(log_target, "shader pipeline: source not found for handle {}", handle);
            continue;
        }
        log::info(log_target, "shader pipeline: creating for handle {} ({} bytes WGSL)", handle, source->size());
        start_pipeline(state, handle, *source);
    }

    if (state.guest_pipeline_wait <= std::chrono::nanoseconds(0)) return;
    const auto deadline = std::chrono::steady_clock::now() + state.guest_pipeline_wait;
    std::vector<uint32_t> settled;
    for (auto& [handle, pending] : state.pending_shader_pipelines) {
        const auto left = std::max(std::chrono::nanoseconds(0),
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()));
        if (!pending.pipeline || !pending.pipeline->settle(state.wait_instance.get(), left)) continue;
        settled.push_back(handle);
    }
    for (uint32_t handle : settled) {
        std::shared_ptr<AsyncPipeline> pipeline = std::move(state.pending_shader_pipelines.at(handle).pipeline);
        state.pending_shader_pipelines.erase(handle);
        auto made = pipeline->wait(state.wait_instance.get(), std::chrono::nanoseconds(0), "custom_shader_pipeline");
        if (!made) {
            mark_failed(state, handle, made.error().to_string(), shaders.shader_source(handle));
            continue;
        }
        insert_shader_pipeline(state, handle, std::make_shared<RenderPipeline>(pipeline->take()));
        log::info(log_target, "shader pipeline: created successfully for handle {}", handle);
    }
}

}  // namespace quorvane::gpu

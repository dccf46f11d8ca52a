/*
 * Turns guest WGSL into render pipelines in two asynchronous stages, first a shader module and
 * then a pipeline, with progress kept in the GPU state's pending, ready and failed tables under
 * the shader handle. Each frame the builder walks the draw list to start what is missing, then
 * spends one shared time allowance on moving pending entries forward; what is unfinished stays
 * pending for a later frame. Modules are made on a background worker when the device may be called
 * from other threads and inline otherwise, and both ways hand the result over through the same job
 * object. Retiring the shaders of a frame that holds the GPU too long works through the failed
 * table too, which the builder checks before it starts anything.
 */
#include "gpu/custom_shaders.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/log_escape.h"
#include "gpu/device.h"
#include "gpu/frame_end.h"
#include "gpu/wgsl_check.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";

// Dawn's messages may quote the guest's source; a log line carries at most this much of them.
constexpr size_t max_logged_error_bytes = 2000;

// The entry in the failed table is what keeps the builder from starting this handle again on the
// next frame. The debug copy is a convenience, so its result is dropped.
void mark_failed(GpuState& state, uint32_t handle, std::string_view message, std::optional<std::string_view> source) {
    log::error(log_target, "shader pipeline: GPU validation error for handle {}: {}", handle,
               core::loggable_text(message, max_logged_error_bytes));
    state.failed_shader_handles.insert(handle);
    if (source) (void)write_shader_debug_copy("last_failed_shader.wgsl", *source);
}

// The pipeline of a made module, compiled on Dawn's threads.
std::shared_ptr<AsyncPipeline> start_pipeline(GpuState& state, const ShaderModule& module) {
    // The descriptor points at locals of this function (target, fragment, layouts), so it must not
    // be kept past the return.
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
    // The quad renderer's own layout is given explicitly, so a guest shader whose bindings do not
    // fit it fails pipeline creation here and not at draw time.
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
    return std::make_shared<AsyncPipeline>(AsyncPipeline::start(state.device.get(), desc));
}

// A guest's WGSL as a module, in a validation error scope of the calling thread.
Result<ShaderModule> make_guest_module(WGPUDevice device, WGPUInstance instance, std::string_view source,
                                       std::string_view label) {
    // The push and the pop must stay paired on every path, so nothing may return between them. Bad
    // WGSL still yields a non-null error object, which is why the popped message is looked at
    // before the null check.
    wgpuDevicePushErrorScope(device, WGPUErrorFilter_Validation);
    ShaderModule module = create_wgsl_module(device, source, label);
    auto popped = TRY(pop_error_scope(instance, device));
    if (popped) return Error::msg("{}", *popped);
    if (!module) return Error::msg("the shader module was not created");
    return module;
}

// The time left until `deadline`, never negative.
std::chrono::nanoseconds left_until(std::chrono::steady_clock::time_point deadline) {
    // A deadline 3 ms in the past gives 0 and not -3 ms, which turns the waits that use it into
    // plain polls.
    return std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                     deadline - std::chrono::steady_clock::now()));
}

}  // namespace

bool ShaderSourceTable::is_live_shader(uint32_t handle) const {
    const std::optional<std::string_view> source = shader_source(handle);
    return source && !source->empty();
}

Result<ShaderModule> create_guest_shader_module(GpuState& state, std::string_view source, std::string_view label) {
    return make_guest_module(state.device.get(), state.wait_instance.get(), source, label);
}

// The worker's task holds its own reference to this state, so a job can be dropped while its
// module is still being made. An empty `made` means in progress; a filled one holds either the
// module or the error.
struct GuestModuleJob::State {
    mutable std::mutex mutex;
    mutable std::condition_variable made_cv;
    std::optional<Result<ShaderModule>> made;  // guarded by mutex
};

bool GuestModuleJob::done() const { return wait(std::chrono::nanoseconds(0)); }

// The predicate covers spurious wake-ups and a result that came before the wait began. A failure
// counts as done too.
bool GuestModuleJob::wait(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->made_cv.wait_for(lock, timeout, [&] { return m_state->made.has_value(); });
}

// The result is moved out but `made` stays filled, so done() remains true afterwards: take the
// module once and then drop the job, as the pipeline builder does.
Result<ShaderModule> GuestModuleJob::take() {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->made) return Error::msg("the shader module is still being made");
    return std::move(*m_state->made);
}

std::shared_ptr<GuestModuleJob> start_guest_module(GpuState& state, std::string source, std::string_view label) {
    auto job = std::make_shared<GuestModuleJob>();
    job->m_state = std::make_shared<GuestModuleJob::State>();
    // The worker is started by the first shader that needs it, not with the device.
    if (state.threaded_device && !state.shader_worker) {
        auto started = BackgroundWorker::start("quorvane-shaders");
        if (started) {
            state.shader_worker = std::move(*started);
        } else {
            log::warn(log_target, "guest shaders are made on the frame thread: {}", started.error());
            // Clearing the flag makes the fallback last: this call and later ones go to the inline
            // branch without trying to start a thread again.
            state.threaded_device = false;
        }
    }
    // No lock is needed to fill `made` here, since no other thread has seen this job yet.
    if (!state.threaded_device) {
        job->m_state->made = create_guest_shader_module(state, source, label);
        return job;
    }
    // The job holds its own references: it may outlive the GPU state (see BackgroundWorker).
    wgpuDeviceAddRef(state.device.get());
    // The Device and Instance wrappers below each release one reference when they go, so each
    // needs one added first.
    wgpuInstanceAddRef(state.wait_instance.get());
    auto device = std::make_shared<Device>(state.device.get());
    auto instance = std::make_shared<Instance>(state.wait_instance.get());
    // The task owns its source and label and gets no GpuState, so the frame thread can change its
    // tables while the worker runs.
    state.shader_worker->post([device, instance, source = std::move(source), label = std::string(label),
                               shared = job->m_state] {
        // The module is made before the lock is taken; otherwise a frame thread that only polls
        // done() would block for as long as Dawn reads the source.
        Result<ShaderModule> made = make_guest_module(device->get(), instance->get(), source, label);
        std::lock_guard lock(shared->mutex);
        shared->made = std::move(made);
        shared->made_cv.notify_all();
    });
    return job;
}

void retire_shaders_of_held_frame(GpuState& state, std::chrono::steady_clock::time_point now) {
    if (state.frames_in_flight.empty()) return;
    FrameInFlight& oldest = state.frames_in_flight.front();
    // It became the oldest when the frame before it was taken: at the latest, now.
    if (!oldest.oldest_since) oldest.oldest_since = now;
    // With a limit of 2000 ms, a frame first seen as oldest at time T is left alone at T+1999 ms
    // and retired at T+2000 ms. The flag set below makes this happen once per frame.
    if (oldest.shaders_retired || now - *oldest.oldest_since < guest_shader_retire_time) return;
    oldest.shaders_retired = true;
    for (const FrameGuestShader& shader : oldest.guest_shaders) {
        const bool fresh = shader.compute ? state.failed_compute_shaders.insert(shader.handle).second
                                          : state.failed_shader_handles.insert(shader.handle).second;
        // A handle already in the failed table was dealt with before, so it is not logged a second
        // time.
        if (!fresh) continue;
        if (shader.compute) {
            state.compute_pipelines.erase(shader.handle);
            state.pending_compute_pipelines.erase(shader.handle);
        } else {
            state.ready_shader_pipelines.erase(shader.handle);
            state.pending_shader_pipelines.erase(shader.handle);
        }
        log::warn(log_target, "{} shader {} is retired: frame {} that runs it still holds the GPU after {} ms; its {} are "
                  "skipped from now on",
                  shader.compute ? "compute" : "custom", shader.handle, oldest.number, guest_shader_retire_time.count(),
                  shader.compute ? "dispatches" : "draws");
    }
}

// Without a worker nothing can be under way, because inline jobs are finished before
// start_guest_module returns.
bool guest_modules_in_making(const GpuState& state) {
    return state.shader_worker && state.shader_worker->unfinished() > 0;
}

void build_custom_shader_pipelines(GpuState& state, std::span<const DrawOp> ops, const ShaderSourceTable& shaders) {
    prune_custom_shader_pipelines(state, shaders);
    state.frame_shader_turns.clear();
    if (!state.device || state.device_lost()) return;

    state.frame_custom_shaders.clear();
    size_t over_budget = 0;
    for (const DrawOp& op : ops) {
        if (op.kind() != DrawKind::CustomShaderQuad) continue;
        const uint32_t handle = op.as<draw::CustomShaderQuad>().shader;
        // The budget counts distinct handles, while over_budget counts quads. With 64 handles
        // admitted, a quad naming a 65th is skipped, but a later quad of an admitted one still
        // goes through.
        if (!state.frame_custom_shaders.contains(handle)) {
            if (state.frame_custom_shaders.size() >= max_custom_shaders_per_frame) {
                ++over_budget;
                continue;
            }
            state.frame_custom_shaders.insert(handle);
        }
        if (auto [it, fresh] = state.frame_shader_turns.try_emplace(handle, 0); fresh) it->second = shaders.work(handle).turns;
        if (state.ready_shader_pipelines.contains(handle)) {
            note_frame_shader(state, "custom shader", handle);
            continue;
        }
        if (state.failed_shader_handles.contains(handle) || state.pending_shader_pipelines.contains(handle)) continue;
        const std::optional<std::string_view> source = shaders.shader_source(handle);
        // A missing source is not recorded as a failure, so the handle is tried again next frame;
        // only the warning is rate-limited.
        if (!source || source->empty()) {
            if (state.warnings.missing_shader.allow())
                log::warn(log_target, "shader pipeline: source not found for handle {}{}", handle,
                          state.warnings.missing_shader.held_back_note());
            continue;
        }
        const ShaderAcceptance acceptance = shaders.acceptance(handle);
        if (acceptance == ShaderAcceptance::Checking) continue;  // drawn once its check has passed
        if (acceptance == ShaderAcceptance::Refused) {
            state.failed_shader_handles.insert(handle);  // the host said why
            continue;
        }
        log::info(log_target, "shader pipeline: creating for handle {} ({} bytes WGSL)", handle, source->size());
        // A null pipeline marks the first stage: the loop below waits for the module and then
        // fills it in.
        state.pending_shader_pipelines[handle] =
            PendingShaderPipeline{start_guest_module(state, std::string(*source), "custom_shader"), nullptr};
    }

    if (over_budget != 0 && state.warnings.shader_budget.allow())
        log::warn(log_target, "a frame drew with more than {} custom shaders; {} quads of the others are skipped{}",
                  max_custom_shaders_per_frame, over_budget, state.warnings.shader_budget.held_back_note());

    if (state.guest_pipeline_wait <= std::chrono::nanoseconds(0)) return;
    // One deadline serves all entries: of 8 ms, a first entry that takes 5 leaves 3 for the next,
    // and entries after the deadline still get a zero-time check.
    const auto deadline = std::chrono::steady_clock::now() + state.guest_pipeline_wait;
    // Outcomes are collected first and applied after the loop, since erasing the current entry
    // would invalidate the iteration.
    std::vector<std::pair<uint32_t, std::string>> failed;
    std::vector<uint32_t> settled;
    for (auto& [handle, pending] : state.pending_shader_pipelines) {
        if (!pending.pipeline) {
            if (!pending.module || !pending.module->wait(left_until(deadline))) continue;
            Result<ShaderModule> module = pending.module->take();
            pending.module.reset();
            if (!module) {
                failed.emplace_back(handle, module.error().to_string());
                continue;
            }
            pending.pipeline = start_pipeline(state, *module);
        }
        if (pending.pipeline->settle(state.wait_instance.get(), left_until(deadline))) settled.push_back(handle);
    }
    for (const auto& [handle, message] : failed) {
        state.pending_shader_pipelines.erase(handle);
        mark_failed(state, handle, message, shaders.shader_source(handle));
    }
    for (uint32_t handle : settled) {
        // The pipeline is moved out before the erase destroys its entry. It has already settled,
        // so the zero-timeout wait below only fetches the outcome.
        std::shared_ptr<AsyncPipeline> pipeline = std::move(state.pending_shader_pipelines.at(handle).pipeline);
        state.pending_shader_pipelines.erase(handle);
        auto made = pipeline->wait(state.wait_instance.get(), std::chrono::nanoseconds(0), "custom_shader_pipeline");
        if (!made) {
            mark_failed(state, handle, made.error().to_string(), shaders.shader_source(handle));
            continue;
        }
        insert_shader_pipeline(state, handle, std::make_shared<RenderPipeline>(pipeline->take()));
        note_frame_shader(state, "custom shader", handle);
        log::info(log_target, "shader pipeline: created successfully for handle {}", handle);
    }
}

}  // namespace quorvane::gpu

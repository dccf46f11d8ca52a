/*
 * Runs a frame's compute dispatches on the GPU and keeps the pipelines, bind groups and work
 * budget they need. run_compute_shaders first drops what belongs to vanished shaders, collects the
 * dispatches, starts pipelines for shaders seen for the first time and waits a bounded time for
 * pending ones. It then walks the dispatches in draw order and submits those that are ready,
 * acceptable to the device and within budget. A shader handle moves from pending to either
 * compiled or failed, and these three collections in GpuState last across frames, so a slow
 * compile delays only its own shader's dispatches.
 */
#include "gpu/compute.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_escape.h"
#include "gpu/custom_shaders.h"
#include "gpu/device.h"
#include "gpu/frame_end.h"
#include "gpu/wgsl_check.h"
#include "gpu/wgsl_guard.h"

namespace quorvane::gpu {

// One pipeline on its way, in two stages: first the module job, then, once started is set, the
// asynchronous pipeline creation behind future. The pending map and the creation callback share
// the record, so it stays alive for the callback even if the map entry is erased first.
struct ComputePipelineCreation {
    std::shared_ptr<GuestModuleJob> module;  // until the module is made and the pipeline started
    bool started = false;
    bool done = false;
    // Starts as an error on purpose: when the module fails, no callback ever sets it, and
    // settle_pipelines still sees a failure.
    WGPUCreatePipelineAsyncStatus status = WGPUCreatePipelineAsyncStatus_InternalError;
    ComputePipeline pipeline;
    std::string message;
    WGPUFuture future{};
};

namespace {

constexpr std::string_view log_target = "runtime::gpu";
constexpr size_t max_logged_error_bytes = 2000;

ComputeDispatch dispatch_of(const draw::ComputeDispatch& d) {
    ComputeDispatch out;
    out.shader = d.shader;
    out.groups_x = d.workgroups_x;
    out.groups_y = d.workgroups_y;
    out.state_in = d.state_read;
    out.state_out = d.state_written;
    out.color_out = d.color_texture;
    // The length comes from the source array, so the destination's params must hold at least that
    // many elements.
    std::copy(std::begin(d.params), std::end(d.params), out.params.begin());
    return out;
}

// Putting the handle in the failed set stops run_compute_shaders from compiling the same source
// again each frame; it leaves the set when prune_compute_pipelines finds the source gone. Without
// a source, as when the layout itself failed, no debug copy is written.
void mark_failed(GpuState& state, uint32_t handle, std::string_view message, std::optional<std::string_view> source) {
    log::error(log_target, "compute pipeline: GPU validation error for handle {}: {}", handle,
               core::loggable_text(message, max_logged_error_bytes));
    state.failed_compute_shaders.insert(handle);
    if (source) (void)write_shader_debug_copy("last_failed_shader.wgsl", *source);
}

// Creates the one layout that the compute pipelines and bind groups share, which is what lets a
// bind group serve different shaders. Once both objects exist a call costs nothing; if either is
// missing, both are made again on the next call.
bool ensure_layout(GpuState& state) {
    if (state.compute_layout && state.compute_pipeline_layout) return true;
    const auto entries = compute_layout_entries();
    WGPUBindGroupLayoutDescriptor bgl{};
    bgl.label = string_view("compute_bgl");
    bgl.entryCount = entries.size();
    bgl.entries = entries.data();
    state.compute_layout = BindGroupLayout(wgpuDeviceCreateBindGroupLayout(state.device.get(), &bgl));
    const WGPUBindGroupLayout groups[] = {state.compute_layout.get()};
    WGPUPipelineLayoutDescriptor pl{};
    pl.label = string_view("compute_pl");
    pl.bindGroupLayoutCount = 1;
    pl.bindGroupLayouts = groups;
    state.compute_pipeline_layout = PipelineLayout(wgpuDeviceCreatePipelineLayout(state.device.get(), &pl));
    return state.compute_layout && state.compute_pipeline_layout;
}

// WaitAnyOnly: runs inside our bounded waits; owns the heap copy of the shared creation record.
void on_compute_pipeline_created(WGPUCreatePipelineAsyncStatus status, WGPUComputePipeline pipeline,
                                 WGPUStringView message, void* userdata1, void*) {
    // Taking the pointer into a unique_ptr frees the heap copy on return, whatever the status. The
    // pipeline handle is owned by the record from here on, and done is what settle_pipelines looks
    // at after its wait.
    std::unique_ptr<std::shared_ptr<ComputePipelineCreation>> holder(
        static_cast<std::shared_ptr<ComputePipelineCreation>*>(userdata1));
    (*holder)->status = status;
    (*holder)->pipeline = ComputePipeline(pipeline);
    (*holder)->message = to_string(message);
    (*holder)->done = true;
}

void start_pipeline(GpuState& state, const std::shared_ptr<ComputePipelineCreation>& creation, const ShaderModule& module) {
    WGPUComputePipelineDescriptor desc{};
    desc.label = string_view("compute_pipeline");
    desc.layout = state.compute_pipeline_layout.get();
    desc.compute.module = module.get();
    desc.compute.entryPoint = string_view("main");
    WGPUCreateComputePipelineAsyncCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = on_compute_pipeline_created;
    // The C callback can carry only a raw pointer, so a shared_ptr is placed on the heap for it;
    // on_compute_pipeline_created deletes it.
    cb.userdata1 = new std::shared_ptr<ComputePipelineCreation>(creation);
    creation->started = true;
    creation->future = wgpuDeviceCreateComputePipelineAsync(state.device.get(), &desc, cb);
}

// The pipeline of a shader the frame dispatches with for the first time: its module is made (on
// the shader worker where the device allows), then the pipeline compiled on Dawn's threads.
void begin_pipeline(GpuState& state, uint32_t handle, std::string_view source) {
    // The layout has to exist before start_pipeline uses it, which may be several frames later, so
    // a failure is settled here before a module is made for nothing.
    if (!ensure_layout(state)) return mark_failed(state, handle, "the compute layout was not created", std::nullopt);
    auto creation = std::make_shared<ComputePipelineCreation>();
    // The source is copied because it is a view into the shader table, while the module job can go
    // on after this call.
    creation->module = start_guest_module(state, std::string(source), "compute_shader");
    state.pending_compute_pipelines[handle] = std::move(creation);
}

// Moves the pending pipelines forward for at most guest_pipeline_wait in total, not per pipeline.
// Whatever is unfinished stays in the map and is taken up again next frame. With a wait of zero or
// less nothing moves at all, so the pipelines stay pending.
void settle_pipelines(GpuState& state, const ComputeShaderTable& shaders) {
    if (state.guest_pipeline_wait <= std::chrono::nanoseconds(0)) return;
    const auto deadline = std::chrono::steady_clock::now() + state.guest_pipeline_wait;
    const auto left = [&] {
        // Later entries get what earlier ones left: of an 8 ms wait, 5 ms spent on the first
        // leaves 3 ms. Past the deadline this is held at zero, so the remaining entries are still
        // polled rather than given a negative time.
        return std::max(std::chrono::nanoseconds(0),
                        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()));
    };
    // Finished handles are gathered first and handled after the loop, because erasing from the map
    // while the loop walks it would invalidate its iterator.
    std::vector<uint32_t> settled;
    for (auto& [handle, creation] : state.pending_compute_pipelines) {
        if (!creation->started) {
            // A module that is not ready leaves the entry as it is. Once it is ready the result is
            // taken a single time and the job dropped, and the same pass goes on to start the
            // pipeline.
            if (!creation->module || !creation->module->wait(left())) continue;
            Result<ShaderModule> module = creation->module->take();
            creation->module.reset();
            if (!module) {
                creation->message = module.error().to_string();
                creation->done = true;
                settled.push_back(handle);
                continue;
            }
            start_pipeline(state, creation, *module);
        }
        if (!creation->done) (void)wait_for(state.wait_instance.get(), creation->future, left(), "compute pipeline creation");
        if (creation->done) settled.push_back(handle);
    }
    for (uint32_t handle : settled) {
        std::shared_ptr<ComputePipelineCreation> creation = std::move(state.pending_compute_pipelines.at(handle));
        state.pending_compute_pipelines.erase(handle);
        // Both kinds of failure meet here: a module error, whose status was never changed, and a
        // pipeline error reported by the callback. The message was filled in by whichever stage
        // failed.
        if (creation->status != WGPUCreatePipelineAsyncStatus_Success || !creation->pipeline) {
            mark_failed(state, handle, creation->message, shaders.compute_shader_source(handle));
            continue;
        }
        state.compute_pipelines[handle] = std::make_shared<ComputePipeline>(std::move(creation->pipeline));
        log::info(log_target, "compute pipeline: created for handle {}", handle);
    }
}

// Zero stands for not asked yet, so the device is queried on first use and the answer is kept in
// the state.
uint32_t workgroup_limit(GpuState& state) {
    if (state.max_compute_workgroups_per_dimension == 0) {
        WGPULimits limits{};
        state.max_compute_workgroups_per_dimension =
            wgpuDeviceGetLimits(state.device.get(), &limits) == WGPUStatus_Success
                ? limits.maxComputeWorkgroupsPerDimension
                : 65535;  // the WebGPU default
    }
    return state.max_compute_workgroups_per_dimension;
}

// Why the GPU would refuse this dispatch, checked before anything is encoded: Dawn's verdict
// would only come as an uncaptured device error.
std::optional<std::string> refusal(GpuState& state, const ComputeDispatch& d) {
    const uint32_t limit = workgroup_limit(state);
    // The limit holds for each dimension alone, not for their product: with a limit of 65535,
    // 65536x1 is refused while 65535x65535 passes here and is left to the frame's budget.
    if (d.groups_x > limit || d.groups_y > limit)
        return fmt::format("{}x{} workgroups; the limit is {} per dimension", d.groups_x, d.groups_y, limit);
    // WebGPU does not allow one texture to be sampled and written as storage in the same dispatch,
    // so a simulation step needs two state textures and swaps them.
    if (d.state_in == d.state_out)
        return fmt::format("state texture {} is both read and written", d.state_in);
    return std::nullopt;
}

// Finds or makes the bind group for a dispatch's three textures. The parameter buffer is the same
// for all dispatches, so it is not part of the key. A null result means a texture is missing or
// unsuitable, or creation failed; it is not cached, so a later frame tries again.
WGPUBindGroup bind_group_for(GpuState& state, const ComputeDispatch& d) {
    const std::array<uint32_t, 3> key{d.state_in, d.state_out, d.color_out};
    // A hit skips the texture checks below, so an entry must go when one of its textures does;
    // release_compute_textures sees to that.
    if (auto it = state.compute_bind_groups.find(key); it != state.compute_bind_groups.end()) return it->second.get();
    auto in = state.compute_state_textures.find(d.state_in);
    auto out = state.compute_state_textures.find(d.state_out);
    auto color = state.render_targets.find(d.color_out);
    // A render target shares the colour textures' map but is no storage image.
    if (in == state.compute_state_textures.end() || out == state.compute_state_textures.end() ||
        color == state.render_targets.end() || color->second.is_render_target ||
        color->second.format != WGPUTextureFormat_RGBA8Unorm)
        return nullptr;
    WGPUBindGroupEntry entries[4]{};
    for (uint32_t i = 0; i < 4; ++i) entries[i].binding = i;
    entries[0].buffer = state.compute_params.get();
    entries[0].size = compute_params_bytes;
    entries[1].textureView = in->second.view->get();
    entries[2].textureView = out->second.view->get();
    entries[3].textureView = color->second.view->get();
    WGPUBindGroupDescriptor desc{};
    desc.label = string_view("compute_bg");
    desc.layout = state.compute_layout.get();
    desc.entryCount = 4;
    desc.entries = entries;
    BindGroup group(wgpuDeviceCreateBindGroup(state.device.get(), &desc));
    if (!group) return nullptr;
    return state.compute_bind_groups.insert_or_assign(key, std::move(group)).first->second.get();
}

void encode(GpuState& state, const ComputeDispatch& d, WGPUComputePipeline pipeline, WGPUBindGroup group) {
    // Each dispatch is its own submission, so its parameter write lands after the dispatch
    // before it and before its own.
    wgpuQueueWriteBuffer(state.queue.get(), state.compute_params.get(), 0, d.params.data(), compute_params_bytes);
    WGPUCommandEncoderDescriptor enc_desc{};
    enc_desc.label = string_view("compute_encoder");
    CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(state.device.get(), &enc_desc));
    WGPUComputePassDescriptor pass_desc{};
    pass_desc.label = string_view("ca_compute");
    ComputePass pass(wgpuCommandEncoderBeginComputePass(encoder.get(), &pass_desc));
    wgpuComputePassEncoderSetPipeline(pass.get(), pipeline);
    wgpuComputePassEncoderSetBindGroup(pass.get(), 0, group, 0, nullptr);
    wgpuComputePassEncoderDispatchWorkgroups(pass.get(), d.groups_x, d.groups_y, 1);
    wgpuComputePassEncoderEnd(pass.get());
    submit_commands(state.queue.get(), std::move(encoder));
}

}  // namespace

// The turns get one added so that a shader without loops still costs one turn per invocation. For
// 16x16 groups of 64 invocations and 3 turns: 256 * 64 = 16384 invocations and 16384 * 4 = 65536
// turns.
ComputeWork compute_work(uint64_t groups, uint64_t per_group, uint32_t shader_turns) {
    // At most 65535² groups of at most 2^32 invocations each, times 4097: past 64 bits.
    const auto saturated = [](unsigned __int128 v) {
        return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : uint64_t(v);
    };
    const unsigned __int128 invocations = (unsigned __int128)groups * per_group;
    return {saturated(invocations), saturated(invocations * (uint64_t{shader_turns} + 1))};
}

// Compares against what is left instead of adding, since a saturated amount plus anything would
// wrap to a small number. The min keeps the subtraction from going below zero. Were the limit 100
// with 70 used, 30 more would fit and 31 would not.
bool fits(const ComputeWork& used, const ComputeWork& more) {
    return more.invocations <= max_compute_invocations_per_frame - std::min(used.invocations, max_compute_invocations_per_frame) &&
           more.turns <= max_compute_turns_per_frame - std::min(used.turns, max_compute_turns_per_frame);
}

// The binding numbers here are a contract with bind_group_for, which fills the same four slots in
// the same order: parameters, state read, state written, colour written. The RGBA8Unorm of the
// last slot is why bind_group_for turns away colour textures of another format.
std::array<WGPUBindGroupLayoutEntry, 4> compute_layout_entries() {
    std::array<WGPUBindGroupLayoutEntry, 4> e{};
    for (uint32_t i = 0; i < e.size(); ++i) {
        e[i].binding = i;
        e[i].visibility = WGPUShaderStage_Compute;
    }
    e[0].buffer.type = WGPUBufferBindingType_Uniform;
    e[0].buffer.minBindingSize = compute_params_bytes;
    e[1].texture.sampleType = WGPUTextureSampleType_Uint;
    e[1].texture.viewDimension = WGPUTextureViewDimension_2D;
    e[2].storageTexture.access = WGPUStorageTextureAccess_WriteOnly;
    e[2].storageTexture.format = WGPUTextureFormat_RGBA32Uint;
    e[2].storageTexture.viewDimension = WGPUTextureViewDimension_2D;
    e[3].storageTexture.access = WGPUStorageTextureAccess_WriteOnly;
    e[3].storageTexture.format = WGPUTextureFormat_RGBA8Unorm;
    e[3].storageTexture.viewDimension = WGPUTextureViewDimension_2D;
    return e;
}

// Forgets handles whose source is missing or empty, in all three collections. Clearing the failed
// set matters too: if the handle later has a source again, it gets a fresh attempt.
void prune_compute_pipelines(GpuState& state, const ComputeShaderTable& shaders) {
    const auto gone = [&](uint32_t handle) {
        const auto source = shaders.compute_shader_source(handle);
        return !source || source->empty();
    };
    std::erase_if(state.compute_pipelines, [&](const auto& entry) { return gone(entry.first); });
    std::erase_if(state.pending_compute_pipelines, [&](const auto& entry) { return gone(entry.first); });
    std::erase_if(state.failed_compute_shaders, gone);
}

void release_compute_textures(GpuState& state, std::span<const uint32_t> handles) {
    for (uint32_t handle : handles) {
        release_compute_texture_gpu(state, handle);
        // A handle can stand in any of the key's three places: releasing 7 drops both {7, 8, 9}
        // and {8, 7, 9}. A group left behind would be handed out again and still refer to the
        // released texture.
        std::erase_if(state.compute_bind_groups, [&](const auto& entry) {
            return std::find(entry.first.begin(), entry.first.end(), handle) != entry.first.end();
        });
    }
}

void run_compute_shaders(GpuState& state, std::span<const DrawOp> ops, const ComputeShaderTable& shaders,
                         const ComputeTextureTable& textures) {
    // Comes before the device check, so handles are forgotten even while the device is lost.
    prune_compute_pipelines(state, shaders);
    if (!state.device || state.device_lost()) return;
    std::vector<ComputeDispatch> dispatches;
    for (const DrawOp& op : ops) {
        if (op.kind() != DrawKind::ComputeDispatch) continue;
        // Tested before adding, so exactly the maximum is kept and the warning appears only when
        // there is one more. Dispatches with zero workgroups count here as well.
        if (dispatches.size() == max_compute_dispatches_per_frame) {
            if (state.warnings.compute_budget.allow())
                log::warn(log_target, "a frame asked for more than {} compute dispatches; the rest are skipped{}",
                          max_compute_dispatches_per_frame, state.warnings.compute_budget.held_back_note());
            break;
        }
        dispatches.push_back(dispatch_of(op.as<draw::ComputeDispatch>()));
    }
    if (dispatches.empty()) return;
    bool first_submission = true;

    for (const ComputeDispatch& d : dispatches) {
        const uint32_t h = d.shader;
        // Handle 0 never gets a pipeline. A handle already compiled, pending or failed is not
        // begun again, and two dispatches of one new shader in a frame start it once. A shader
        // neither refused nor accepted yet enters no collection and is looked at again next frame.
        if (h != 0 && !state.compute_pipelines.contains(h) && !state.pending_compute_pipelines.contains(h) &&
            !state.failed_compute_shaders.contains(h)) {
            const std::optional<std::string_view> source = shaders.compute_shader_source(h);
            const ShaderAcceptance acceptance = shaders.acceptance(h);
            if (acceptance == ShaderAcceptance::Refused) {
                state.failed_compute_shaders.insert(h);  // the host said why
            } else if (source && !source->empty() && acceptance == ShaderAcceptance::Accepted) {
                log::info(log_target, "compute pipeline: creating for handle {} ({} bytes WGSL)", h, source->size());
                begin_pipeline(state, h, *source);
            }
        }
        // Done for every collected dispatch, even if its pipeline is not ready, because
        // bind_group_for only looks textures up and does not create them.
        for (uint32_t t : {d.state_in, d.state_out, d.color_out}) ensure_compute_texture_gpu(state, t, textures);
    }
    // Placed after the loop so that all new shaders have been started before the wait begins, and
    // before the encoding so that a pipeline finished within the wait is used in this same frame.
    settle_pipelines(state, shaders);

    if (!state.compute_params) {
        WGPUBufferDescriptor desc{};
        desc.label = string_view("compute_params");
        desc.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
        desc.size = compute_params_bytes;
        state.compute_params = Buffer(wgpuDeviceCreateBuffer(state.device.get(), &desc));
        if (!state.compute_params) return;
    }
    if (!ensure_layout(state)) return;

    ComputeWork used;  // the frame's so far
    // Draw order is kept because one dispatch may read the state texture that an earlier one
    // wrote. The checks run from cheap to costly, and a dispatch that is empty, has no pipeline or
    // is refused leaves the budget untouched.
    for (const ComputeDispatch& d : dispatches) {
        if (d.groups_x == 0 || d.groups_y == 0) continue;
        auto pipeline = state.compute_pipelines.find(d.shader);
        if (pipeline == state.compute_pipelines.end() || !pipeline->second) continue;
        if (auto why = refusal(state, d)) {
            if (state.warnings.compute_refused.allow())
                log::warn(log_target, "compute dispatch of shader {} skipped: {}{}", d.shader, *why,
                          state.warnings.compute_refused.held_back_note());
            continue;
        }
        // A size the guard could not work out counts as the largest the device allows.
        const ShaderWork work = shaders.work(d.shader);
        const uint64_t per_group = work.workgroup_invocations.value_or(state.max_compute_invocations_per_workgroup);
        const ComputeWork asked = compute_work(uint64_t{d.groups_x} * d.groups_y, per_group, work.turns);
        // Only this dispatch is skipped; a smaller one later in the frame may still fit in what is
        // left.
        if (!fits(used, asked)) {
            if (state.warnings.compute_budget.allow())
                log::warn(log_target,
                          "compute dispatch of shader {} skipped: {}x{} workgroups of {} invocations of up to {} turns "
                          "pass the frame's budget of {} invocations and {} invocation turns{}",
                          d.shader, d.groups_x, d.groups_y, per_group, work.turns, max_compute_invocations_per_frame,
                          max_compute_turns_per_frame, state.warnings.compute_budget.held_back_note());
            continue;
        }
        used.invocations += asked.invocations;
        used.turns += asked.turns;
        WGPUBindGroup group = bind_group_for(state, d);
        if (!group) continue;
        note_frame_shader(state, "compute shader", d.shader);
        // Dawn ticks the device as it submits, destroying what finished work left behind; on a
        // software rasteriser a destruction waits for the queue, so once a long dispatch is on
        // it that would hold the frame thread. Ticked first, nothing is left for that tick.
        if (std::exchange(first_submission, false) && state.wait_instance)
            wgpuInstanceProcessEvents(state.wait_instance.get());
        encode(state, d, pipeline->second->get(), group);
    }
}

}  // namespace quorvane::gpu

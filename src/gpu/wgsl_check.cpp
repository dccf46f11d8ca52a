/*
 * Decides whether guest WGSL is fit to run by bounding it with guard_wgsl, compiling the result on
 * a device made from a Null adapter and fitting it to a trial pipeline. Each posted check runs on
 * one background worker, which also makes the checker on first use and so needs no lock around it.
 * The verdict travels back through a mutex-guarded State that the worker's task and the caller's
 * ShaderCheck both own. Callers poll or wait with a timeout on that State. Error scopes are pushed
 * and popped in pairs around the device calls, so validation errors become part of the verdict.
 */
#include "gpu/wgsl_check.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "core/log.h"
#include "core/private_file.h"
#include "gpu/background_worker.h"
#include "gpu/compute.h"
#include "gpu/device.h"
#include "gpu/gpu_objects.h"
#include "gpu/pipelines.h"

namespace quorvane::gpu {

// Members are destroyed in reverse order, so the layouts go before the queue, the device and last
// the instance they were made from. Keep the instance and device first when adding fields.
struct WgslChecker::Impl {
    Instance instance;
    Device device;
    Queue queue;
    BindGroupLayout quad_uniforms;
    BindGroupLayout quad_texture;
    PipelineLayout quad_layout;
    BindGroupLayout compute_bindings;
    PipelineLayout compute_layout;
};

namespace {

// The trial pipelines draw into this; fs_main writes a float colour whatever the surface is.
constexpr WGPUTextureFormat trial_target_format = WGPUTextureFormat_RGBA8Unorm;

BindGroupLayout make_layout(WGPUDevice device, std::string_view label, std::span<const WGPUBindGroupLayoutEntry> entries) {
    WGPUBindGroupLayoutDescriptor desc{};
    desc.label = string_view(label);
    // The descriptor borrows the label and entries, so the caller's storage has to live until the
    // create call returns.
    desc.entryCount = entries.size();
    desc.entries = entries.data();
    return BindGroupLayout(wgpuDeviceCreateBindGroupLayout(device, &desc));
}

PipelineLayout make_pipeline_layout(WGPUDevice device, std::string_view label, std::span<const WGPUBindGroupLayout> groups) {
    WGPUPipelineLayoutDescriptor desc{};
    desc.label = string_view(label);
    desc.bindGroupLayoutCount = groups.size();
    desc.bindGroupLayouts = groups.data();
    return PipelineLayout(wgpuDeviceCreatePipelineLayout(device, &desc));
}

// Builds a render pipeline and drops it at once. Nothing is returned: a mismatch between the
// module and the layout, entry points or vertex buffers shows up as a validation error in the
// scope that check has pushed, so this must run between that push and its pop.
void try_quad_pipeline(WGPUDevice device, WGPUPipelineLayout layout, WGPUShaderModule module) {
    WGPUColorTargetState target{};
    target.format = trial_target_format;
    target.blend = &quad_alpha_blend();
    target.writeMask = WGPUColorWriteMask_All;
    WGPUFragmentState fragment{};
    fragment.module = module;
    fragment.entryPoint = string_view("fs_main");
    fragment.targetCount = 1;
    fragment.targets = &target;
    WGPURenderPipelineDescriptor desc{};
    desc.label = string_view("custom_shader_check");
    desc.layout = layout;
    desc.vertex.module = module;
    desc.vertex.entryPoint = string_view("vs_main");
    // Kept in a named local because desc.vertex.buffers points into it until the pipeline is
    // created. The same holds for target and fragment above.
    const auto layouts = quad_vertex_layouts();
    desc.vertex.bufferCount = layouts.size();
    desc.vertex.buffers = layouts.data();
    desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    desc.primitive.frontFace = WGPUFrontFace_CCW;
    desc.primitive.cullMode = WGPUCullMode_None;
    desc.multisample.count = 1;
    desc.multisample.mask = 0xFFFFFFFFu;
    desc.fragment = &fragment;
    RenderPipeline pipeline(wgpuDeviceCreateRenderPipeline(device, &desc));
}

// Reports the same way as try_quad_pipeline, through the caller's error scope. The module needs a
// compute entry point called main whose bindings fit the layout.
void try_compute_pipeline(WGPUDevice device, WGPUPipelineLayout layout, WGPUShaderModule module) {
    WGPUComputePipelineDescriptor desc{};
    desc.label = string_view("compute_shader_check");
    desc.layout = layout;
    desc.compute.module = module;
    desc.compute.entryPoint = string_view("main");
    ComputePipeline pipeline(wgpuDeviceCreateComputePipeline(device, &desc));
}

}  // namespace

WgslChecker::WgslChecker(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
WgslChecker::~WgslChecker() = default;

// Any failed step returns early, and the half-filled Impl releases what it already holds.
Result<std::unique_ptr<WgslChecker>> WgslChecker::create() {
    auto impl = std::make_unique<Impl>();
    impl->instance = TRY(create_instance());
    Adapter adapter = TRY(request_null_adapter(impl->instance.get()));
    // Asking for the adapter can succeed and still yield an empty one, which is a separate case
    // from the error passed on above.
    if (!adapter) return Error::msg("Dawn offers no Null adapter to check shaders on");
    DeviceParts parts = TRY_CTX(request_device(impl->instance.get(), adapter.get(), DawnLog::Quiet),
                                "the shader checking device");
    impl->device = std::move(parts.device);
    impl->queue = std::move(parts.queue);
    WGPUDevice device = impl->device.get();

    impl->quad_uniforms = make_quad_layout(device, "uniform_bgl", quad_uniform_layout_entry());
    impl->quad_texture = make_quad_layout(device, "font_bgl", quad_texture_layout_entry());
    // The position in this array is the shader's @group number: uniforms are group 0 and the
    // texture is group 1.
    const WGPUBindGroupLayout quad_groups[] = {impl->quad_uniforms.get(), impl->quad_texture.get()};
    impl->quad_layout = make_pipeline_layout(device, "pipeline_layout", quad_groups);
    const auto compute_entries = compute_layout_entries();
    impl->compute_bindings = make_layout(device, "compute_bgl", compute_entries);
    const WGPUBindGroupLayout compute_groups[] = {impl->compute_bindings.get()};
    impl->compute_layout = make_pipeline_layout(device, "compute_pl", compute_groups);
    // Past this point check uses both pipeline layouts without testing them again.
    if (!impl->quad_layout || !impl->compute_layout) return Error::msg("the shader checking layouts were not created");
    // The constructor is private, so make_unique cannot call it.
    return std::unique_ptr<WgslChecker>(new WgslChecker(std::move(impl)));
}

// Works in two stages, module then pipeline, each inside its own validation scope. Bad WGSL is a
// successful Result with a filled verdict, while an error Result means that waiting on the device
// failed.
Result<WgslVerdict> WgslChecker::check(std::string_view source, ShaderUse use) {
    Impl& c = *m_impl;
    WGPUDevice device = c.device.get();
    WGPUInstance instance = c.instance.get();
    // The module's own errors come from its compilation messages; the scope only keeps them
    // out of the uncaptured-error log.
    wgpuDevicePushErrorScope(device, WGPUErrorFilter_Validation);
    ShaderModule module =
        create_wgsl_module(device, source, use == ShaderUse::Quad ? "custom_shader" : "compute_shader");
    // Popped before the module is tested, so the early returns below leave no scope open. The
    // validation error it may carry is dropped, and only a failed pop leaves the function.
    TRY(pop_error_scope(instance, device));
    WgslVerdict verdict;
    if (!module) {
        // The made-up position 0:0 keeps this entry in the same line:pos shape as real compiler
        // messages.
        verdict.errors.push_back("0:0: the shader module was not created");
        return verdict;
    }
    for (const ShaderMessage& m : TRY(shader_compilation_messages(instance, module.get())))
        if (m.type == WGPUCompilationMessageType_Error) verdict.errors.push_back(fmt::format("{}:{}: {}", m.line, m.pos, m.text));
    // A module that did not compile would fail the pipeline as well and report the same cause
    // twice.
    if (!verdict.errors.empty()) return verdict;

    wgpuDevicePushErrorScope(device, WGPUErrorFilter_Validation);
    if (use == ShaderUse::Quad) try_quad_pipeline(device, c.quad_layout.get(), module.get());
    else try_compute_pipeline(device, c.compute_layout.get(), module.get());
    // Stays empty when the pipeline was accepted, which together with empty errors means the
    // shader fits its use.
    verdict.pipeline_error = TRY(pop_error_scope(instance, device));
    return verdict;
}

// Owned jointly by the ShaderCheck and the posted task, so a caller may drop its check while the
// task is still queued or running.
struct ShaderCheck::State {
    mutable std::mutex mutex;
    mutable std::condition_variable done;
    std::optional<Result<WgslVerdict>> verdict;  // guarded by mutex
};

ShaderCheck::ShaderCheck() : m_state(std::make_shared<State>()), m_posted(std::chrono::steady_clock::now()) {}
ShaderCheck::~ShaderCheck() = default;

std::optional<Result<WgslVerdict>> ShaderCheck::verdict() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->verdict;
}

std::optional<Result<WgslVerdict>> ShaderCheck::wait(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(m_state->mutex);
    // The predicate covers a verdict stored before the wait began as well as spurious wakeups.
    // After a timeout the optional returned below is still empty.
    m_state->done.wait_for(lock, timeout, [&] { return m_state->verdict.has_value(); });
    return m_state->verdict;
}

// Both fields are empty until the first check runs. After that exactly one is set, and it stays so
// for the life of the queue.
struct WgslCheckQueue::Checker {
    std::unique_ptr<WgslChecker> checker;
    std::optional<Error> unavailable;  // why no checker could be made; not tried again
};

Result<std::unique_ptr<WgslCheckQueue>> WgslCheckQueue::start() {
    std::unique_ptr<WgslCheckQueue> queue(new WgslCheckQueue());
    queue->m_checker = std::make_shared<Checker>();
    queue->m_worker = TRY(BackgroundWorker::start("quorvane-wgsl-check"));
    return queue;
}

// Defined here because Checker and BackgroundWorker are incomplete types in the header.
WgslCheckQueue::~WgslCheckQueue() = default;

namespace {

// WGSL wants directives ahead of all declarations, so this text is put at the very front, where
// the guest's own directives may still follow it.
constexpr std::string_view derivative_uniformity_off = "diagnostic(off, derivative_uniformity); ";

// The guard, then Dawn on the guarded source; when only that fails, Dawn on the guest's own.
WgslVerdict guard_and_check(WgslChecker* checker, const std::optional<Error>& unavailable, std::string_view source,
                            ShaderUse use) {
    WgslVerdict verdict;
    Result<GuardedWgsl> guarded = guard_wgsl(source);
    if (!guarded) {
        verdict.refusal = guarded.error().to_string();
        return verdict;
    }
    // The guard's result is handed over even without a checker, so the caller still gets the
    // bounded source and its weights.
    if (!checker) {
        verdict.unchecked = unavailable ? unavailable->to_string() : "no shader checker";
        verdict.guarded = std::move(*guarded);
        return verdict;
    }
    Result<WgslVerdict> checked = checker->check(guarded->source, use);
    if (!checked) {
        verdict.unchecked = checked.error().to_string();
        verdict.guarded = std::move(*guarded);
        return verdict;
    }
    verdict = std::move(*checked);
    // When the guard changed nothing, the errors are already those of the guest's own text and a
    // second compile would tell nothing new.
    if (!verdict.errors.empty() && source != guarded->source) {
        Result<WgslVerdict> own = checker->check(source, use);
        // The guest's own errors replace those of the guarded form, so the guest reads about code
        // it wrote. If this second check gets no answer, the errors of the guarded form stay.
        if (own && !own->errors.empty()) {
            verdict.errors = std::move(own->errors);
        } else if (own) {
            // The shared counter depends on how often earlier loops turned: after a loop whose
            // turns differ between invocations, a derivative in a later loop or call no longer
            // stands in uniform control flow for the compiler. The guest's shader had it there,
            // so its guarded form may say so; no line break is added.
            std::string relaxed = std::string(derivative_uniformity_off) + guarded->source;
            Result<WgslVerdict> again = checker->check(relaxed, use);
            if (again && again->errors.empty()) {
                verdict = std::move(*again);
                // The source handed on has to be the text that was checked, so the directive stays
                // in it.
                guarded->source = std::move(relaxed);
            } else {
                for (std::string& e : verdict.errors) e = "the shader's loops and calls could not be bounded: " + e;
            }
        }
    }
    verdict.guarded = std::move(*guarded);
    return verdict;
}

}  // namespace

// Returns at once with a check that has no verdict yet. The task captures the shared checker and
// state rather than the queue or the ShaderCheck, so it depends on the lifetime of neither object.
std::shared_ptr<const ShaderCheck> WgslCheckQueue::check(std::string source, ShaderUse use) {
    auto check = std::make_shared<ShaderCheck>();
    m_worker->post([checker = m_checker, state = check->m_state, source = std::move(source), use] {
        if (!checker->checker && !checker->unavailable) {
            auto made = WgslChecker::create();
            if (made) checker->checker = std::move(*made);
            else checker->unavailable = std::move(made).error();
        }
        WgslVerdict verdict = guard_and_check(checker->checker.get(), checker->unavailable, source, use);
        // Locked only after the compile is finished, so verdict and wait are never held up by a
        // slow shader.
        std::lock_guard lock(state->mutex);
        state->verdict = Result<WgslVerdict>(std::move(verdict));
        state->done.notify_all();
    });
    return check;
}

std::optional<std::filesystem::path> write_shader_debug_copy(std::string_view file_name, std::string_view source) {
    const std::optional<std::filesystem::path> log_file = log::log_path();
    if (!log_file) return std::nullopt;
    const std::filesystem::path folder = log_file->parent_path() / "shaders";
    const auto* bytes = reinterpret_cast<const uint8_t*>(source.data());
    // A failed write is logged at debug level and answered with none, so the caller has no error
    // to handle.
    if (auto written = core::write_private_file(folder, file_name, {bytes, source.size()}); !written) {
        log::debug("runtime::gpu", "no shader debug copy: {}", written.error());
        return std::nullopt;
    }
    return folder / file_name;
}

}  // namespace quorvane::gpu

/*
 * Wraps Dawn's setup calls and turns its callback-style requests into blocking calls that return a
 * result. A window's GPU state comes from a chain: adapter for the surface, device with the
 * features the adapter offers, then create_gpu, which reads limits, configures the surface and
 * builds the shared resources in that order because later steps use what earlier ones stored. The
 * requests share one pattern: a heap-held shared reference goes to the callback, wait_for drives
 * it with a timeout, and the result is read under the state's mutex. Device loss and uncaptured
 * errors arrive outside that pattern and are kept in an atomic flag and a mutex-guarded record.
 * Error scopes use the blocking pattern too, so callers can tell a bad object from a failed wait.
 */
#include "gpu/device.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "core/log.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";

// State shared between a request and its callback. The callback holds its own reference: after
// a timed-out wait the request has returned, and Dawn still calls back later (at the latest
// when the instance goes away).
template <typename Handle>
struct RequestState {
    std::mutex mutex;
    bool done = false;         // guarded by mutex
    int status = 0;            // guarded by mutex
    Handle handle = nullptr;   // guarded by mutex
    std::string message;       // guarded by mutex
};

using AdapterRequest = RequestState<WGPUAdapter>;
using DeviceRequest = RequestState<WGPUDevice>;

// The callback of an adapter or device request: records the outcome for the waiting request.
template <typename Status, typename Handle>
void on_request_done(Status status, Handle handle, WGPUStringView message, void* userdata1, void*) {
    // userdata1 is a heap-allocated shared_ptr made by the requester; this callback owns it and
    // frees it, which works because Dawn calls back once per request.
    auto* holder = static_cast<std::shared_ptr<RequestState<Handle>>*>(userdata1);
    {
        std::lock_guard lock((*holder)->mutex);
        (*holder)->done = true;
        (*holder)->status = status;
        (*holder)->handle = handle;
        (*holder)->message = to_string(message);
    }
    // This stands outside the lock's block: after a timed-out wait it may drop the last reference,
    // and a mutex must not be destroyed while it is held.
    delete holder;
}

std::string_view error_type_name(WGPUErrorType type) {
    switch (type) {
    case WGPUErrorType_Validation: return "validation";
    case WGPUErrorType_OutOfMemory: return "out of memory";
    case WGPUErrorType_Internal: return "internal";
    default: return "unknown";
    }
}

// The error callback is registered without user data, so errors of different devices add up in
// this one record.
std::mutex g_errors_mutex;
DeviceErrors g_errors;  // guarded by g_errors_mutex

// Errors caught by an open error scope do not come here. The text is built and logged before the
// mutex is taken, so the lock covers just the two assignments.
void on_uncaptured_error(const WGPUDevice*, WGPUErrorType type, WGPUStringView message, void*, void*) {
    const std::string text = fmt::format("GPU {} error: {}", error_type_name(type), to_string(message));
    log::error(log_target, "{}", text);
    std::lock_guard lock(g_errors_mutex);
    ++g_errors.count;
    g_errors.last = text;
}

// Spontaneous: may run on a Dawn thread, so it only touches the atomic flag.
void on_device_lost(const WGPUDevice*, WGPUDeviceLostReason reason, WGPUStringView message, void* userdata1, void*) {
    auto* holder = static_cast<std::shared_ptr<DeviceEvents>*>(userdata1);
    // Destruction, cancellation and failed creation are not logged as a loss: the first two belong
    // to shutdown, and request_device returns the third as its own error. The lost flag is set for
    // them all the same.
    if (reason != WGPUDeviceLostReason_Destroyed && reason != WGPUDeviceLostReason_CallbackCancelled &&
        reason != WGPUDeviceLostReason_FailedCreation)
        log::error(log_target, "GPU device lost: {}", to_string(message));
    if (holder) {
        (*holder)->lost.store(true);
        // A device is lost once, so the reference handed over in request_device ends here.
        delete holder;
    }
}

void on_dawn_log(WGPULoggingType type, WGPUStringView message, void*, void*) {
    const std::string text = to_string(message);
    switch (type) {
    case WGPULoggingType_Error: log::error(log_target, "dawn: {}", text); break;
    case WGPULoggingType_Warning: log::warn(log_target, "dawn: {}", text); break;
    // Dawn's info messages are logged one level lower, as debug, and anything below them as trace.
    case WGPULoggingType_Info: log::debug(log_target, "dawn: {}", text); break;
    default: log::trace(log_target, "dawn: {}", text); break;
    }
}

std::string format_list(std::span<const WGPUTextureFormat> formats) {
    std::string out = "[";
    for (size_t i = 0; i < formats.size(); ++i) {
        if (i) out += ", ";
        out += texture_format_name(formats[i]);
    }
    out += "]";
    return out;
}

}  // namespace

std::string_view policy_name(SurfaceColorPolicy policy) {
    return policy == SurfaceColorPolicy::LegacyEncoded ? "LegacyEncoded" : "ModernLinear";
}

// A format without a case reads "Other", so that word in an error's format list means unnamed
// here, not invalid.
std::string_view texture_format_name(WGPUTextureFormat format) {
    switch (format) {
    case WGPUTextureFormat_Undefined: return "Undefined";
    case WGPUTextureFormat_R8Unorm: return "R8Unorm";
    case WGPUTextureFormat_RGBA8Unorm: return "Rgba8Unorm";
    case WGPUTextureFormat_RGBA8UnormSrgb: return "Rgba8UnormSrgb";
    case WGPUTextureFormat_RGBA8Snorm: return "Rgba8Snorm";
    case WGPUTextureFormat_RGBA8Uint: return "Rgba8Uint";
    case WGPUTextureFormat_RGBA8Sint: return "Rgba8Sint";
    case WGPUTextureFormat_BGRA8Unorm: return "Bgra8Unorm";
    case WGPUTextureFormat_BGRA8UnormSrgb: return "Bgra8UnormSrgb";
    case WGPUTextureFormat_RGB10A2Uint: return "Rgb10a2Uint";
    case WGPUTextureFormat_RGB10A2Unorm: return "Rgb10a2Unorm";
    case WGPUTextureFormat_RG11B10Ufloat: return "Rg11b10Ufloat";
    case WGPUTextureFormat_RGBA16Float: return "Rgba16Float";
    case WGPUTextureFormat_RGBA32Float: return "Rgba32Float";
    case WGPUTextureFormat_RGBA32Uint: return "Rgba32Uint";
    }
    return "Other";
}

bool is_srgb_format(WGPUTextureFormat format) {
    return format == WGPUTextureFormat_RGBA8UnormSrgb || format == WGPUTextureFormat_BGRA8UnormSrgb;
}

// Both OpenGL flavours read "Gl", and a backend without a case, Dawn's Null one included, reads
// "Empty".
std::string_view backend_name(WGPUBackendType backend) {
    switch (backend) {
    case WGPUBackendType_Vulkan: return "Vulkan";
    case WGPUBackendType_D3D12: return "Dx12";
    case WGPUBackendType_D3D11: return "Dx11";
    case WGPUBackendType_OpenGL:
    case WGPUBackendType_OpenGLES: return "Gl";
    case WGPUBackendType_Metal: return "Metal";
    case WGPUBackendType_WebGPU: return "BrowserWebGpu";
    default: return "Empty";
    }
}

std::string_view adapter_type_name(WGPUAdapterType type) {
    switch (type) {
    case WGPUAdapterType_DiscreteGPU: return "DiscreteGpu";
    case WGPUAdapterType_IntegratedGPU: return "IntegratedGpu";
    case WGPUAdapterType_CPU: return "Cpu";
    default: return "Other";
    }
}

// The surface's order decides between equals. From {BGRA8UnormSrgb, BGRA8Unorm} the legacy policy
// takes the second and the modern one the first; from {RGBA16Float} alone the legacy policy fails
// and the modern one accepts it.
Result<WGPUTextureFormat> choose_surface_format(std::span<const WGPUTextureFormat> available,
                                                SurfaceColorPolicy policy) {
    if (policy == SurfaceColorPolicy::LegacyEncoded) {
        auto it = std::find_if(available.begin(), available.end(), [](WGPUTextureFormat f) {
            return f == WGPUTextureFormat_RGBA8Unorm || f == WGPUTextureFormat_BGRA8Unorm;
        });
        if (it == available.end())
            return Error::msg(
                "legacy encoded blending requires an Rgba8Unorm or Bgra8Unorm surface; available formats: {}",
                format_list(available));
        return *it;
    }
    if (available.empty())
        return Error::msg("surface reported no usable presentation format (available: {})", format_list(available));
    auto it = std::find_if(available.begin(), available.end(), is_srgb_format);
    // Without an sRGB format the first one offered is used; create_gpu then passes the quad
    // renderer a flag that the target is not sRGB.
    return it != available.end() ? *it : available.front();
}

// Keeps offscreen targets on the same side of the sRGB choice as a window under the same policy.
WGPUTextureFormat offscreen_format(SurfaceColorPolicy policy) {
    return policy == SurfaceColorPolicy::LegacyEncoded ? WGPUTextureFormat_RGBA8Unorm
                                                       : WGPUTextureFormat_RGBA8UnormSrgb;
}

Result<Instance> create_instance() {
    WGPUInstanceDescriptor desc{};
    // A WaitAny with a non-zero timeout is refused unless the instance was created with this
    // capability. A count of 1 is enough because wait_for passes one future at a time.
    desc.capabilities.timedWaitAnyEnable = 1;
    desc.capabilities.timedWaitAnyMaxCount = 1;
    Instance instance(wgpuCreateInstance(&desc));
    if (!instance) return Error::msg("creating the GPU instance failed");
    return instance;
}

DeviceErrors device_errors() {
    std::lock_guard lock(g_errors_mutex);
    return g_errors;
}

// The wait is also what runs WaitAnyOnly callbacks, so once this returns ok the callback has
// filled in its request state. An error means it may still run later, and the state must outlive
// this call.
Result<void> wait_for(WGPUInstance instance, WGPUFuture future, std::chrono::nanoseconds timeout,
                      std::string_view what) {
    WGPUFutureWaitInfo info{future, 0};
    // A negative timeout would become a huge unsigned number; it is raised to 0, which only polls.
    // The message rounds down to whole milliseconds, so 1,500,000 ns reads as 1 ms.
    const auto ns = static_cast<uint64_t>(std::max<int64_t>(0, timeout.count()));
    const WGPUWaitStatus status = wgpuInstanceWaitAny(instance, 1, &info, ns);
    if (status == WGPUWaitStatus_Success && info.completed) return ok();
    if (status == WGPUWaitStatus_TimedOut)
        return Error::msg("{} timed out after {} ms", what, ns / 1000000);
    return Error::msg("waiting for {} failed (status {})", what, static_cast<uint32_t>(status));
}

namespace {

// The adapter of one backend; empty when Dawn has none of it.
Result<Adapter> request_backend_adapter(WGPUInstance instance, WGPUBackendType backend, WGPUSurface compatible_surface) {
    WGPURequestAdapterOptions options{};
    options.backendType = backend;
    options.compatibleSurface = compatible_surface;
    auto state = std::make_shared<AdapterRequest>();
    WGPURequestAdapterCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = on_request_done<WGPURequestAdapterStatus, WGPUAdapter>;
    // A second reference for the callback, freed there; the local one keeps the state alive for
    // reading after the wait.
    cb.userdata1 = new std::shared_ptr<AdapterRequest>(state);
    const WGPUFuture future = wgpuInstanceRequestAdapter(instance, &options, cb);
    // A timeout returns here with the callback still outstanding, which the extra reference allows
    // for.
    TRY(wait_for(instance, future, adapter_request_timeout, "the GPU adapter request"));
    std::lock_guard lock(state->mutex);
    // The handle goes into its owner before the status is looked at, so an early return releases
    // it as well.
    Adapter adapter(std::exchange(state->handle, nullptr));
    if (state->status != WGPURequestAdapterStatus_Success || !adapter) {
        if (!state->message.empty()) log::debug(log_target, "adapter request: {}", state->message);
        // Finding no adapter is an ordinary outcome, given back as an empty Adapter inside a
        // success; an error means that the wait itself failed. Callers have to test both.
        return Adapter();
    }
    return adapter;
}

}  // namespace

Result<Adapter> request_null_adapter(WGPUInstance instance) {
    Adapter adapter = TRY(request_backend_adapter(instance, WGPUBackendType_Null, nullptr));
    if (!adapter) return adapter;
    const AdapterDescription info = TRY(describe_adapter(adapter.get()));
    // The adapter's own report decides, so one that turns out to be of another backend is not
    // passed on as a Null adapter.
    if (info.backend != WGPUBackendType_Null) return Adapter();
    return adapter;
}

Result<Adapter> request_adapter(WGPUInstance instance, WGPUSurface compatible_surface) {
    // Dawn falls back to its Null backend when the Vulkan driver is unusable; ask for Vulkan
    // so that case shows up as no adapter instead of a device that draws nothing.
    Adapter adapter = TRY(request_backend_adapter(instance, WGPUBackendType_Vulkan, compatible_surface));
    if (!adapter) return adapter;
    WGPUAdapterInfo info{};
    // If the information cannot be read, the adapter is returned as it is and the Null check is
    // skipped.
    if (wgpuAdapterGetInfo(adapter.get(), &info) == WGPUStatus_Success) {
        const WGPUBackendType backend = info.backendType;
        wgpuAdapterInfoFreeMembers(info);
        if (backend == WGPUBackendType_Null) {
            log::warn(log_target, "only Dawn's Null adapter is available; is a Vulkan driver installed?");
            return Adapter();
        }
    }
    return adapter;
}

Result<AdapterDescription> describe_adapter(WGPUAdapter adapter) {
    WGPUAdapterInfo info{};
    if (wgpuAdapterGetInfo(adapter, &info) != WGPUStatus_Success)
        return Error::msg("reading the GPU adapter's information failed");
    // The strings belong to Dawn until wgpuAdapterInfoFreeMembers, so they have to be copied into
    // the description first.
    AdapterDescription d;
    d.name = to_string(info.device);
    d.driver = to_string(info.description);
    d.backend = info.backendType;
    d.type = info.adapterType;
    wgpuAdapterInfoFreeMembers(info);
    return d;
}

Result<DeviceParts> request_device(WGPUInstance instance, WGPUAdapter adapter, DawnLog dawn_log) {
    DeviceParts parts;
    parts.events = std::make_shared<DeviceEvents>();
    // Asking for a feature the adapter lacks would fail the whole device request, so each is
    // requested only when present. The two flags in `parts` tell create_gpu what was asked for.
    parts.timestamps = wgpuAdapterHasFeature(adapter, WGPUFeatureName_TimestampQuery) != 0;
    std::vector<WGPUFeatureName> features;
    if (parts.timestamps) features.push_back(WGPUFeatureName_TimestampQuery);
    parts.threaded = wgpuAdapterHasFeature(adapter, WGPUFeatureName_ImplicitDeviceSynchronization) != 0;
    if (parts.threaded) features.push_back(WGPUFeatureName_ImplicitDeviceSynchronization);

    // Dawn zeroes every buffer mapped at creation, its own upload staging buffers included,
    // although each upload writes what it copies; on a software rasteriser the first upload
    // alone then faults in and clears megabytes. We create no mapped-at-creation buffers.
    const char* const toggles[] = {"disable_lazy_clear_for_mapped_at_creation_buffer"};
    // Passed through the descriptor's chain; the toggle list and this struct are locals that have
    // to stay alive until the request call below.
    WGPUDawnTogglesDescriptor toggle_desc{};
    toggle_desc.chain.sType = WGPUSType_DawnTogglesDescriptor;
    toggle_desc.enabledToggleCount = 1;
    toggle_desc.enabledToggles = toggles;

    WGPUDeviceDescriptor desc{};
    desc.nextInChain = &toggle_desc.chain;
    desc.requiredFeatureCount = features.size();
    desc.requiredFeatures = features.empty() ? nullptr : features.data();
    // The WebGPU defaults, but buffers and textures as large as the adapter allows: a frame's
    // uniform slots and instances are sized by what guests draw (a buffer past the limit is an
    // invalid object that refuses every frame drawn with it), and the window surface is as
    // large as the window, which across monitors passes the default side.
    WGPULimits adapter_limits{};
    WGPULimits limits;
    // All bits set is WebGPU's "undefined" value for 32-bit and 64-bit limits alike. The fill also
    // puts ones into nextInChain, which would be followed as a pointer, hence the reset on the
    // next line.
    std::memset(&limits, 0xFF, sizeof limits);  // every limit undefined: its default
    limits.nextInChain = nullptr;
    if (wgpuAdapterGetLimits(adapter, &adapter_limits) == WGPUStatus_Success) {
        // A zero from the adapter is ignored and leaves the limit undefined, since asking for a
        // zero-sized maximum would make no sense.
        if (adapter_limits.maxBufferSize > 0) limits.maxBufferSize = adapter_limits.maxBufferSize;
        if (adapter_limits.maxTextureDimension2D > 0) limits.maxTextureDimension2D = adapter_limits.maxTextureDimension2D;
    }
    desc.requiredLimits = &limits;
    // A loss can come at any moment, so it may be reported without a thread waiting on it; the
    // callback keeps its own reference to the events.
    desc.deviceLostCallbackInfo.mode = WGPUCallbackMode_AllowSpontaneous;
    desc.deviceLostCallbackInfo.callback = on_device_lost;
    desc.deviceLostCallbackInfo.userdata1 = new std::shared_ptr<DeviceEvents>(parts.events);
    desc.uncapturedErrorCallbackInfo.callback = on_uncaptured_error;

    auto state = std::make_shared<DeviceRequest>();
    WGPURequestDeviceCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = on_request_done<WGPURequestDeviceStatus, WGPUDevice>;
    cb.userdata1 = new std::shared_ptr<DeviceRequest>(state);
    const WGPUFuture future = wgpuAdapterRequestDevice(adapter, &desc, cb);
    TRY(wait_for(instance, future, device_request_timeout, "the GPU device request"));
    std::lock_guard lock(state->mutex);
    // As with adapters, ownership is taken before the status check, so a device delivered with a
    // bad status is released.
    parts.device = Device(std::exchange(state->handle, nullptr));
    if (state->status != WGPURequestDeviceStatus_Success || !parts.device)
        return Error::msg("requesting the GPU device failed: {}", state->message);

    // The logging callback needs an existing device, so messages from the device's creation do not
    // pass through it.
    if (dawn_log == DawnLog::Logged) {
        WGPULoggingCallbackInfo logging{};
        logging.callback = on_dawn_log;
        wgpuDeviceSetLoggingCallback(parts.device.get(), logging);
    }
    parts.queue = Queue(wgpuDeviceGetQueue(parts.device.get()));
    // The wrapper made on the next line releases a reference of its own, so one is added first;
    // the caller keeps the instance it passed in.
    wgpuInstanceAddRef(instance);
    parts.wait_instance = Instance(instance);
    return parts;
}

// An empty surface means offscreen rendering. All arguments are taken by value, so on an early
// error what was passed in is released on return.
Result<std::unique_ptr<GpuState>> create_gpu(Instance instance, Surface surface, Adapter adapter, DeviceParts device,
                                             SurfaceColorPolicy policy) {
    auto state = std::make_unique<GpuState>();
    state->device_events = std::move(device.events);
    state->wait_instance = std::move(device.wait_instance);
    state->instance = std::move(instance);
    state->device = std::move(device.device);
    state->queue = std::move(device.queue);
    state->color_policy = policy;
    // Copying a surface-sized render target through its own pipeline gives the same pixels as
    // the textured draw, for less work.
    state->full_screen_fast_path = true;

    WGPULimits limits{};
    // If the limits cannot be read, the state keeps its initial values. This has to come before
    // configure_surface, which clamps the size to max_texture_side.
    if (wgpuDeviceGetLimits(state->device.get(), &limits) == WGPUStatus_Success) {
        state->min_uniform_offset_alignment = limits.minUniformBufferOffsetAlignment;
        state->max_buffer_bytes = limits.maxBufferSize;
        // Raised to at least 1, as clamp_surface takes a zero side to mean no limit.
        state->max_texture_side = std::max<uint32_t>(1, limits.maxTextureDimension2D);
        state->max_compute_invocations_per_workgroup = std::max<uint32_t>(1, limits.maxComputeInvocationsPerWorkgroup);
        state->max_compute_workgroups_per_dimension = limits.maxComputeWorkgroupsPerDimension;
    }
    // start_guest_module reads this to choose between its worker and the calling thread.
    state->threaded_device = device.threaded;

    SurfaceConfig& config = state->surface_config;
    if (surface) {
        WGPUSurfaceCapabilities caps{};
        if (wgpuSurfaceGetCapabilities(surface.get(), adapter.get(), &caps) != WGPUStatus_Success)
            return Error::msg("reading the surface's capabilities failed");
        // The capability arrays are Dawn's. What is needed is copied out before they are freed,
        // and they are freed before the first check below that can return early.
        std::vector<WGPUTextureFormat> formats(caps.formats, caps.formats + caps.formatCount);
        const bool has_alpha = caps.alphaModeCount > 0;
        const WGPUCompositeAlphaMode alpha = has_alpha ? caps.alphaModes[0] : WGPUCompositeAlphaMode_Auto;
        bool relaxed = false;
        for (size_t i = 0; i < caps.presentModeCount; ++i)
            relaxed |= caps.presentModes[i] == WGPUPresentMode_FifoRelaxed;
        wgpuSurfaceCapabilitiesFreeMembers(caps);
        config.format = TRY(choose_surface_format(formats, policy));
        // A surface that names formats but no alpha mode cannot be configured sensibly.
        if (!has_alpha) return Error::msg("surface reported no alpha mode (formats: {})", format_list(formats));
        config.alpha_mode = alpha;
        // Relaxed FIFO shows a late frame at once instead of holding it for the next vertical
        // blank; plain FIFO is the fallback because every surface supports it.
        config.present_mode = relaxed ? WGPUPresentMode_FifoRelaxed : WGPUPresentMode_Fifo;
        // The surface has to be in the state first, because configure_surface returns without
        // doing anything when the state has none.
        state->surface = std::move(surface);
        configure_surface(*state, config.width, config.height);
    } else {
        config.format = offscreen_format(policy);
        config.alpha_mode = WGPUCompositeAlphaMode_Auto;
    }
    state->surface_format = config.format;
    log::info(log_target, "[gpu] surface color policy={}, format={}", policy_name(policy),
              texture_format_name(config.format));

    // Both are asked: the flag says the feature was requested, the device says it was granted.
    if (device.timestamps && wgpuDeviceHasFeature(state->device.get(), WGPUFeatureName_TimestampQuery)) {
        // Dawn converts timestamps to nanoseconds itself, so one tick is one nanosecond.
        state->timestamp_period_ns = 1.0f;
        log::info(log_target, "[gpu] timestamp queries enabled, period={}ns", state->timestamp_period_ns);
        WGPUQuerySetDescriptor qs{};
        qs.label = string_view("timestamp_queries");
        qs.type = WGPUQueryType_Timestamp;
        qs.count = timestamp_query_count;
        state->timestamp_queries = QuerySet(wgpuDeviceCreateQuerySet(state->device.get(), &qs));
        WGPUBufferDescriptor resolve{};
        resolve.label = string_view("timestamp_resolve");
        // WebGPU does not let a query-resolve buffer be mapped, so results are resolved here and
        // then copied to a staging buffer that can be read.
        resolve.usage = WGPUBufferUsage_QueryResolve | WGPUBufferUsage_CopySrc;
        resolve.size = timestamp_resolve_bytes;
        state->timestamp_resolve = Buffer(wgpuDeviceCreateBuffer(state->device.get(), &resolve));
        // Each slot has its own staging buffer, so one can be mapped for reading while another
        // receives a newer frame's pair.
        for (TimestampSlot& slot : state->timestamp_slots) {
            WGPUBufferDescriptor staging{};
            staging.label = string_view("timestamp_staging");
            staging.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
            staging.size = timestamp_pair_bytes;
            slot.staging = Buffer(wgpuDeviceCreateBuffer(state->device.get(), &staging));
        }
        // Set after the query set and the buffers have been created, so the flag does not precede
        // what it announces.
        state->timestamps_enabled = true;
    }

    // Needs the final format, so it follows the surface or offscreen choice. The last argument is
    // true for a format like RGBA8Unorm and false for its sRGB twin.
    state->quad = TRY_CTX(build_quad_resources(state->device.get(), state->queue.get(), config.format,
                                               state->min_uniform_offset_alignment, !is_srgb_format(config.format)),
                          "building the quad renderer");

    // A failed description is not fatal here: the state just keeps its initial backend and present
    // behaviour.
    auto described = describe_adapter(adapter.get());
    if (described.ok()) {
        state->adapter_backend = described->backend;
        // A CPU adapter marks a software rasteriser.
        state->presents_wait_for_drawing = described->type == WGPUAdapterType_CPU;
    }
    state->created_at = std::chrono::steady_clock::now();
    // Both clocks start from the same instant, so their readings agree at the first frame.
    state->frame_clock_start = state->created_at;
    return state;
}

Result<Surface> create_xlib_surface(WGPUInstance instance, void* display, uint64_t window) {
    WGPUSurfaceSourceXlibWindow source{};
    source.chain.sType = WGPUSType_SurfaceSourceXlibWindow;
    source.display = display;
    source.window = window;
    WGPUSurfaceDescriptor desc{};
    desc.nextInChain = &source.chain;
    Surface surface(wgpuInstanceCreateSurface(instance, &desc));
    if (!surface) return Error::msg("creating the window's GPU surface failed");
    return surface;
}

Result<std::unique_ptr<GpuState>> create_window_gpu(Instance instance, Surface surface, SurfaceColorPolicy policy) {
    // The surface is only borrowed for the adapter search; ownership of it moves on in the last
    // line, after the final use of the raw handles.
    Adapter adapter = TRY(request_adapter(instance.get(), surface.get()));
    if (!adapter) return Error::msg("no suitable GPU adapter for the window");
    const AdapterDescription info = TRY(describe_adapter(adapter.get()));
    log::info(log_target, "[gpu] window adapter: name='{}' backend={} type={} driver='{}'", info.name,
              backend_name(info.backend), adapter_type_name(info.type), info.driver);
    DeviceParts device = TRY(request_device(instance.get(), adapter.get()));
    return create_gpu(std::move(instance), std::move(surface), std::move(adapter), std::move(device), policy);
}

void configure_surface(GpuState& state, uint32_t width, uint32_t height) {
    // A window can briefly report a zero side, for example when minimised, and configuring a
    // surface to that is invalid; the previous configuration then stays.
    if (!state.surface || width == 0 || height == 0) return;
    SurfaceConfig& config = state.surface_config;
    const SurfaceClamp clamp = clamp_surface(width, height, state.max_texture_side);
    // Dividing out the old factor before applying the new one keeps repeated resizes from
    // compounding: scale 2.0 with the factor going from 1 to 0.5 becomes 1.0, and going back to 1
    // gives 2.0 again.
    if (clamp.factor != state.surface_clamp) {
        // The surface's pixels per logical unit follow, so the logical size stays the window's.
        state.surface_scale = state.surface_scale / state.surface_clamp * clamp.factor;
        state.surface_clamp = clamp.factor;
        if (clamp.factor < 1.0f)
            log::info(log_target, "[gpu] the window's {}x{} pixels pass the GPU's largest texture side of {}; the "
                      "picture is drawn at {}x{} and scaled to the window", width, height, state.max_texture_side,
                      clamp.width, clamp.height);
    }
    // A frame whose present was put off is not presented: the new configuration drops it.
    state.deferred_present.reset();
    // The view and texture belong to the old configuration and are let go before the surface is
    // configured anew.
    state.frame_surface_view = {};
    state.frame_surface_texture = {};
    // The window's real size is kept beside the drawn size, as the two differ when the clamp
    // applies.
    config.window_width = width;
    config.window_height = height;
    config.width = clamp.width;
    config.height = clamp.height;
    WGPUSurfaceConfiguration sc{};
    sc.device = state.device.get();
    sc.format = config.format;
    sc.usage = config.usage;
    sc.width = config.width;
    sc.height = config.height;
    sc.alphaMode = config.alpha_mode;
    sc.presentMode = config.present_mode;
    wgpuSurfaceConfigure(state.surface.get(), &sc);
}

// Bad WGSL is not visible in the return value: Dawn reports it to the innermost matching error
// scope of this thread, or as an uncaptured error without one. Callers that handle guest source
// open a scope first.
ShaderModule create_wgsl_module(WGPUDevice device, std::string_view source, std::string_view label) {
    WGPUShaderSourceWGSL wgsl{};
    wgsl.chain.sType = WGPUSType_ShaderSourceWGSL;
    wgsl.code = string_view(source);
    WGPUShaderModuleDescriptor desc{};
    desc.nextInChain = &wgsl.chain;
    desc.label = string_view(label);
    return ShaderModule(wgpuDeviceCreateShaderModule(device, &desc));
}

SurfaceClamp clamp_surface(uint32_t width, uint32_t height, uint32_t max_side) {
    const uint32_t longest = std::max(width, height);
    // A max_side of 0 means no known limit and leaves the size alone.
    if (max_side == 0 || longest <= max_side) return {width, height, 1.0f};
    // One factor for both sides keeps the aspect ratio: 16384x4000 with a limit of 8192 gives 0.5
    // and so 8192x2000.
    const double factor = double(max_side) / double(longest);
    const auto side = [&](uint32_t v) {
        // Rounding down can reach 0 on a thin window (16384x1 gives 0.5, then 0), so a side is
        // held at 1 or more; the upper bound covers floating-point error on the longest side.
        return std::clamp<uint32_t>(static_cast<uint32_t>(std::floor(v * factor)), 1, max_side);
    };
    return {side(width), side(height), static_cast<float>(factor)};
}

// The encoder is taken by value because finishing ends its use. It and the command buffer are
// released on return, while the queue keeps what the submitted work needs.
void submit_commands(WGPUQueue queue, CommandEncoder encoder) {
    CommandBuffer commands(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    const WGPUCommandBuffer list[] = {commands.get()};
    wgpuQueueSubmit(queue, 1, list);
}

Result<std::vector<ShaderMessage>> shader_compilation_messages(WGPUInstance instance, WGPUShaderModule module) {
    struct Collected {
        std::mutex mutex;
        std::vector<ShaderMessage> messages;  // guarded by mutex
        bool done = false;                    // guarded by mutex
    };
    auto state = std::make_shared<Collected>();
    WGPUCompilationInfoCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = [](WGPUCompilationInfoRequestStatus status, const WGPUCompilationInfo* info, void* u1, void*) {
        auto* holder = static_cast<std::shared_ptr<Collected>*>(u1);
        {
            // `done` means success only. A cancelled request still runs the callback and completes
            // the wait, so the check after the wait is what tells it apart from a module with no
            // messages.
            std::lock_guard lock((*holder)->mutex);
            (*holder)->done = status == WGPUCompilationInfoRequestStatus_Success;
            if (info)
                for (size_t i = 0; i < info->messageCount; ++i) {
                    const WGPUCompilationMessage& m = info->messages[i];
                    (*holder)->messages.push_back({m.type, m.lineNum, m.linePos, to_string(m.message)});
                }
        }
        delete holder;
    };
    cb.userdata1 = new std::shared_ptr<Collected>(state);
    const WGPUFuture future = wgpuShaderModuleGetCompilationInfo(module, cb);
    TRY(wait_for(instance, future, std::chrono::seconds(10), "the shader compilation messages"));
    std::lock_guard lock(state->mutex);
    if (!state->done) return Error::msg("the shader compilation messages were cancelled");
    return std::move(state->messages);
}

// There are three outcomes: an error when the scope could not be popped, an empty optional when it
// caught nothing, and a text when it caught something. Callers have to check both layers.
Result<std::optional<std::string>> pop_error_scope(WGPUInstance instance, WGPUDevice device) {
    struct Popped {
        std::mutex mutex;
        bool done = false;                  // guarded by mutex
        WGPUErrorType type = WGPUErrorType_NoError;  // guarded by mutex
        std::string message;                // guarded by mutex
    };
    auto state = std::make_shared<Popped>();
    WGPUPopErrorScopeCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = [](WGPUPopErrorScopeStatus status, WGPUErrorType type, WGPUStringView message, void* u1, void*) {
        // Declared before the lock, so it is destroyed after it: the mutex is released before what
        // may be its last reference goes.
        std::unique_ptr<std::shared_ptr<Popped>> holder(static_cast<std::shared_ptr<Popped>*>(u1));
        std::lock_guard lock((*holder)->mutex);
        (*holder)->done = status == WGPUPopErrorScopeStatus_Success;
        (*holder)->type = type;
        (*holder)->message = to_string(message);
    };
    cb.userdata1 = new std::shared_ptr<Popped>(state);
    const WGPUFuture future = wgpuDevicePopErrorScope(device, cb);
    TRY(wait_for(instance, future, error_scope_timeout, "the GPU error scope"));
    std::lock_guard lock(state->mutex);
    if (!state->done) return Error::msg("the GPU error scope was not popped: {}", state->message);
    if (state->type == WGPUErrorType_NoError) return std::optional<std::string>();
    // An error without text is given its type's name, so the caller still has something to show.
    return std::optional<std::string>(state->message.empty() ? std::string(error_type_name(state->type)) : state->message);
}

void push_creation_scopes(WGPUDevice device) {
    // Scopes form a stack and each catches only its own kind of error. Validation is pushed last,
    // so pop_creation_scopes has to read it first.
    wgpuDevicePushErrorScope(device, WGPUErrorFilter_OutOfMemory);
    wgpuDevicePushErrorScope(device, WGPUErrorFilter_Validation);
}

Result<void> pop_creation_scopes(WGPUInstance instance, WGPUDevice device) {
    // Both are popped whatever the first says, so the scope stack stays balanced.
    auto invalid = pop_error_scope(instance, device);
    auto out_of_memory = pop_error_scope(instance, device);
    // When both scopes caught something, the validation error is the one returned and the
    // out-of-memory text is dropped. A failed pop of the validation scope comes before either.
    if (!invalid) return std::move(invalid).error();
    if (*invalid) return Error::msg("{}", **invalid);
    if (!out_of_memory) return std::move(out_of_memory).error();
    if (*out_of_memory) return Error::msg("out of GPU memory: {}", **out_of_memory);
    return ok();
}

}  // namespace quorvane::gpu

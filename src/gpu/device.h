#pragma once
// Instance, adapter and device creation, the colour policy's format choice, and create_gpu.
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "gpu/gpu_state.h"

namespace quorvane::gpu {

std::string_view texture_format_name(WGPUTextureFormat);  // "Bgra8UnormSrgb", …
bool is_srgb_format(WGPUTextureFormat);
std::string_view backend_name(WGPUBackendType);       // "Vulkan", "Dx12", "Gl", …, "Empty"
std::string_view adapter_type_name(WGPUAdapterType);  // "DiscreteGpu", …, "Cpu", "Other"

// The presentation format for `policy` from the formats a surface reports, in their order.
Result<WGPUTextureFormat> choose_surface_format(std::span<const WGPUTextureFormat> available, SurfaceColorPolicy);
// The offscreen target's format: never fails.
WGPUTextureFormat offscreen_format(SurfaceColorPolicy);

// Every wait of this layer is bounded by one of these.
constexpr std::chrono::seconds adapter_request_timeout{10};
constexpr std::chrono::seconds device_request_timeout{10};

// An instance that supports timed waits.
Result<Instance> create_instance();

// The Vulkan adapter; Dawn's Null backend counts as no adapter. Empty when none was found.
Result<Adapter> request_adapter(WGPUInstance, WGPUSurface compatible_surface);

// Dawn's Null adapter: a device that validates everything and draws nothing, for checking
// guest WGSL without a GPU. Empty when Dawn offers none.
Result<Adapter> request_null_adapter(WGPUInstance);

struct AdapterDescription {
    std::string name;
    std::string driver;
    WGPUBackendType backend = WGPUBackendType_Undefined;
    WGPUAdapterType type = WGPUAdapterType_Unknown;
};
Result<AdapterDescription> describe_adapter(WGPUAdapter);

// A device with the WebGPU default limits, raised to the adapter's own for buffer and texture
// sizes, the timestamp-query feature exactly when the adapter offers it, and Dawn's implicit
// device synchronization where it exists. Its validation errors and Dawn's log reach target
// runtime::gpu.
struct DeviceParts {
    Instance wait_instance;
    Device device;
    Queue queue;
    std::shared_ptr<DeviceEvents> events;
    bool timestamps = false;
    bool threaded = false;  // other threads may call the device (ImplicitDeviceSynchronization)
};
// Quiet leaves out Dawn's own log, which repeats every compilation warning of a checked shader.
enum class DawnLog { Logged, Quiet };
Result<DeviceParts> request_device(WGPUInstance, WGPUAdapter, DawnLog = DawnLog::Logged);

// Waits for one future. A timeout is an error naming `what`.
Result<void> wait_for(WGPUInstance, WGPUFuture, std::chrono::nanoseconds timeout, std::string_view what);

// Errors the devices reported outside any error scope (each is logged): how many so far and
// the last one's text. A caller that must know whether its frame was accepted compares the
// count before and after. Any thread.
struct DeviceErrors {
    uint64_t count = 0;
    std::string last;
};
DeviceErrors device_errors();

// Builds the GPU state. `instance` and `surface` may be empty (offscreen). Takes ownership of
// everything passed; the adapter is released before returning.
Result<std::unique_ptr<GpuState>> create_gpu(Instance instance, Surface surface, Adapter adapter, DeviceParts device,
                                             SurfaceColorPolicy policy);

// A presentation surface on an X11 window (display is the Xlib Display*).
Result<Surface> create_xlib_surface(WGPUInstance, void* display, uint64_t window);

// The window's GPU state: an adapter that can present to `surface`, its device, create_gpu.
// The instance is kept for the life of the state.
Result<std::unique_ptr<GpuState>> create_window_gpu(Instance instance, Surface surface, SurfaceColorPolicy policy);

// (Re)configures the window surface for a window of `width` × `height` physical pixels; does
// nothing without a surface or for a zero size. A window wider or taller than the device's largest
// texture gets a surface cut down to it, aspect kept, that the presentation scales to the window;
// the surface scale then carries the factor, so the logical size stays the window's.
void configure_surface(GpuState&, uint32_t width, uint32_t height);

// A window's size cut down to `max_side`, aspect kept, and the factor it was cut by (1 when it fits).
struct SurfaceClamp {
    uint32_t width = 0;
    uint32_t height = 0;
    float factor = 1.0f;
};
SurfaceClamp clamp_surface(uint32_t width, uint32_t height, uint32_t max_side);

// Compiler messages of a shader module, one "line:pos type: text" per entry, for tests and
// custom shaders.
struct ShaderMessage {
    WGPUCompilationMessageType type;
    uint64_t line = 0;
    uint64_t pos = 0;
    std::string text;
};
Result<std::vector<ShaderMessage>> shader_compilation_messages(WGPUInstance, WGPUShaderModule);

// A shader module from WGSL `source`; null when Dawn makes none. Its errors arrive as Dawn's
// validation errors and compilation messages.
ShaderModule create_wgsl_module(WGPUDevice, std::string_view source, std::string_view label);

// Finishes `encoder` and submits its commands to `queue`.
void submit_commands(WGPUQueue queue, CommandEncoder encoder);

// Every error-scope pop of this layer waits at most this long; Dawn answers at once for errors
// of synchronous calls.
constexpr std::chrono::seconds error_scope_timeout{2};

// Pops the innermost error scope pushed with wgpuDevicePushErrorScope: the error it caught, if
// any. An error caught by a scope never reaches the uncaptured-error log line.
Result<std::optional<std::string>> pop_error_scope(WGPUInstance, WGPUDevice);

// Error scopes for an object made from what a guest asked for (a texture, a target, a buffer
// sized by its records): one Dawn refuses, or has no memory for, is an error of the caller's and
// is never used, where an invalid object would refuse every frame drawn with it. Scopes belong
// to the calling thread.
void push_creation_scopes(WGPUDevice);
// Pops them: the first error either caught.
Result<void> pop_creation_scopes(WGPUInstance, WGPUDevice);

template <typename Make>
auto create_checked(WGPUInstance instance, WGPUDevice device, Make&& make) -> Result<decltype(make())> {
    push_creation_scopes(device);
    auto made = make();
    TRY(pop_creation_scopes(instance, device));
    if (!made) return Error::msg("the GPU made no object");
    return made;
}

}  // namespace quorvane::gpu

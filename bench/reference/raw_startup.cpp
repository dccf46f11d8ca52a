// The least a start-up to the first frame can cost on this machine: V8 brought up as the wasm
// layer does (eager optimising compiler), the shell module and the demo mod compiled, a Dawn
// device on the Vulkan adapter, one small pipeline and one frame drawn into an offscreen
// target, waited for until the queue is idle; then the program exits. bench/startup.sh runs it
// against the runtime's own headless start-up.
//
//   raw_startup [install folder]   (default: the folder of this executable)
//
// Links only V8 and Dawn, and uses neither the runtime's libraries nor its error types: it is
// the yardstick, not the product.
#include <libplatform/libplatform.h>
#include <unistd.h>
#include <v8.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gpu/webgpu_api.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t frame_width = 1280;
constexpr uint32_t frame_height = 800;
constexpr uint64_t wait_limit_ns = 10'000'000'000;  // every GPU wait gives up after 10 s

// The quad needs no vertex buffer, since the corners come from the vertex index. Each corner runs
// 0 to 1 and is shifted by -0.5, so the quad covers -0.5 to 0.5 in clip space: half of each axis,
// or 640×400 px in the middle of the 1280×800 target.
constexpr const char* quad_wgsl = R"(
struct Out { @builtin(position) pos: vec4<f32>, @location(0) color: vec4<f32> };
@vertex fn vs(@builtin(vertex_index) i: u32) -> Out {
    var corners = array<vec2<f32>, 6>(vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                      vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));
    let corner = corners[i];
    var o: Out;
    o.pos = vec4<f32>(corner * 1.0 - 0.5, 0.0, 1.0);
    o.color = vec4<f32>(corner, 0.5, 0.8);
    return o;
}
@fragment fn fs(in: Out) -> @location(0) vec4<f32> { return in.color; }
)";

// Gives back the exit status, so a caller can report and leave in one statement; main passes the
// status from draw_one_frame straight on.
int fail(const char* what) {
    std::fprintf(stderr, "raw_startup: %s\n", what);
    return 1;
}

// An empty file counts as a failure, like one that cannot be opened, so a true result means there
// are bytes to compile. Whatever `out` held is replaced.
bool read_file(const fs::path& path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !out.empty();
}

// The view borrows the characters and leaves out the terminator, so the string must outlive every
// descriptor that holds it; the callers pass only literals and the shader constant.
WGPUStringView text(const char* s) { return WGPUStringView{s, std::strlen(s)}; }

// Where on_request leaves its answer. It must stay alive until the wait is over, and `ok` stays
// false if the callback never ran.
template <typename Handle>
struct Request {
    Handle handle = nullptr;
    bool ok = false;
};

// One callback for both adapter and device requests. userdata1 must point to a Request of the same
// Handle type, because the cast is unchecked. The handle is stored whatever the status, so callers
// test `ok` before using it.
template <typename Status, typename Handle>
void on_request(Status status, Handle handle, WGPUStringView, void* userdata, void*) {
    auto* r = static_cast<Request<Handle>*>(userdata);
    r->ok = static_cast<int>(status) == 1;  // Success in both status enums
    r->handle = handle;
}

// The callbacks are registered as WaitAnyOnly, so they run inside this call and their results are
// in place when it returns true. True means only that the future completed, not that the request
// was granted, which is why callers test their own flag as well. A timeout gives false.
bool wait(WGPUInstance instance, WGPUFuture future) {
    WGPUFutureWaitInfo info{future, 0};
    return wgpuInstanceWaitAny(instance, 1, &info, wait_limit_ns) == WGPUWaitStatus_Success && info.completed;
}

// V8 as the wasm layer starts it; true when both modules compiled.
bool compile_modules(const std::vector<std::vector<uint8_t>>& modules) {
    // Liftoff is V8's baseline wasm compiler; with it off, the optimising compiler does the work.
    // The flag has to be set before V8 is initialised.
    const char flags[] = "--no-liftoff";
    // The length leaves out the terminating nul: the array is 13 bytes, the flag 12.
    v8::V8::SetFlagsFromString(flags, sizeof flags - 1);
    v8::V8::InitializeICU();
    // Static because V8 keeps the bare pointer and is still initialised after this function
    // returns.
    static std::unique_ptr<v8::Platform> platform = v8::platform::NewDefaultPlatform();
    v8::V8::InitializePlatform(platform.get());
    v8::V8::Initialize();
    // The isolate frees its array buffers through this allocator, so it has to outlive the Dispose
    // call below.
    std::unique_ptr<v8::ArrayBuffer::Allocator> allocator(v8::ArrayBuffer::Allocator::NewDefaultAllocator());
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = allocator.get();
    v8::Isolate* isolate = v8::Isolate::New(params);
    bool compiled = true;
    {
        // The enclosing block closes these scopes before Dispose, which must not run while the
        // isolate is still entered.
        v8::Isolate::Scope isolate_scope(isolate);
        v8::HandleScope handles(isolate);
        v8::Local<v8::Context> context = v8::Context::New(isolate);
        v8::Context::Scope context_scope(context);
        for (const auto& bytes : modules) {
            // A rejected module leaves an exception pending; a catcher per module keeps it from
            // reaching the next compile. The loop goes on after a failure, and one failure is
            // enough to make the result false.
            v8::TryCatch caught(isolate);
            v8::Local<v8::WasmModuleObject> module;
            if (!v8::WasmModuleObject::Compile(isolate, v8::MemorySpan<const uint8_t>(bytes.data(), bytes.size()))
                     .ToLocal(&module))
                compiled = false;
        }
    }
    isolate->Dispose();
    return compiled;
}

// A Dawn device, one pipeline, one frame into an offscreen target, the queue drained.
int draw_one_frame() {
    WGPUInstanceDescriptor instance_desc{};
    // wait() passes a non-zero timeout, which is an error unless the instance enables timed waits.
    // One future at a time is all it waits on.
    instance_desc.capabilities.timedWaitAnyEnable = 1;
    instance_desc.capabilities.timedWaitAnyMaxCount = 1;
    WGPUInstance instance = wgpuCreateInstance(&instance_desc);
    if (!instance) return fail("no GPU instance");

    WGPURequestAdapterOptions options{};
    options.backendType = WGPUBackendType_Vulkan;
    Request<WGPUAdapter> adapter;
    WGPURequestAdapterCallbackInfo adapter_cb{};
    adapter_cb.mode = WGPUCallbackMode_WaitAnyOnly;
    adapter_cb.callback = on_request<WGPURequestAdapterStatus, WGPUAdapter>;
    adapter_cb.userdata1 = &adapter;
    // The wait comes first because it is what runs the callback; only then does `ok` say whether
    // an adapter was granted.
    if (!wait(instance, wgpuInstanceRequestAdapter(instance, &options, adapter_cb)) || !adapter.ok)
        return fail("no Vulkan adapter");

    WGPUDeviceDescriptor device_desc{};
    Request<WGPUDevice> device;
    WGPURequestDeviceCallbackInfo device_cb{};
    device_cb.mode = WGPUCallbackMode_WaitAnyOnly;
    device_cb.callback = on_request<WGPURequestDeviceStatus, WGPUDevice>;
    device_cb.userdata1 = &device;
    if (!wait(instance, wgpuAdapterRequestDevice(adapter.handle, &device_desc, device_cb)) || !device.ok)
        return fail("no GPU device");
    WGPUQueue queue = wgpuDeviceGetQueue(device.handle);

    // The pipeline's colour target must have the same format as the texture it draws into, so both
    // use this constant. With an sRGB format the shader's output is taken as linear and encoded on
    // write.
    const WGPUTextureFormat format = WGPUTextureFormat_RGBA8UnormSrgb;
    WGPUTextureDescriptor target_desc{};
    target_desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
    target_desc.dimension = WGPUTextureDimension_2D;
    target_desc.size = {frame_width, frame_height, 1};
    target_desc.format = format;
    target_desc.mipLevelCount = 1;
    target_desc.sampleCount = 1;
    WGPUTexture target = wgpuDeviceCreateTexture(device.handle, &target_desc);
    WGPUTextureView view = wgpuTextureCreateView(target, nullptr);

    // The module descriptor reaches the WGSL through this chained struct, so it must live until
    // the module is created.
    WGPUShaderSourceWGSL source{};
    source.chain.sType = WGPUSType_ShaderSourceWGSL;
    source.code = text(quad_wgsl);
    WGPUShaderModuleDescriptor module_desc{};
    module_desc.nextInChain = &source.chain;
    WGPUShaderModule module = wgpuDeviceCreateShaderModule(device.handle, &module_desc);

    // Straight-alpha blending. With the quad's alpha of 0.8 over the clear colour, blue becomes
    // 0.5 × 0.8 + 0.2 × 0.2 = 0.44, and alpha 0.8 + 1.0 × 0.2 = 1.0, so the target stays opaque.
    WGPUBlendState blend{};
    blend.color = {WGPUBlendOperation_Add, WGPUBlendFactor_SrcAlpha, WGPUBlendFactor_OneMinusSrcAlpha};
    blend.alpha = {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha};
    WGPUColorTargetState color_target{};
    color_target.format = format;
    color_target.blend = &blend;
    color_target.writeMask = WGPUColorWriteMask_All;
    WGPUFragmentState fragment{};
    fragment.module = module;
    fragment.entryPoint = text("fs");
    fragment.targetCount = 1;
    fragment.targets = &color_target;
    WGPURenderPipelineDescriptor pipeline_desc{};
    pipeline_desc.vertex.module = module;
    pipeline_desc.vertex.entryPoint = text("vs");
    pipeline_desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    pipeline_desc.primitive.frontFace = WGPUFrontFace_CCW;
    pipeline_desc.primitive.cullMode = WGPUCullMode_None;
    // Must equal the target's sampleCount.
    pipeline_desc.multisample.count = 1;
    pipeline_desc.multisample.mask = 0xFFFFFFFF;
    pipeline_desc.fragment = &fragment;
    WGPURenderPipeline pipeline = wgpuDeviceCreateRenderPipeline(device.handle, &pipeline_desc);
    if (!pipeline) return fail("no render pipeline");

    WGPUCommandEncoder encoder = wgpuDeviceCreateCommandEncoder(device.handle, nullptr);
    WGPURenderPassColorAttachment color{};
    color.view = view;
    // A 2D view has no depth slice, and the zero left by initialisation would name slice 0, so the
    // undefined marker is set explicitly.
    color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
    color.loadOp = WGPULoadOp_Clear;
    color.storeOp = WGPUStoreOp_Store;
    color.clearValue = {0.1, 0.1, 0.2, 1.0};
    WGPURenderPassDescriptor pass_desc{};
    pass_desc.colorAttachmentCount = 1;
    pass_desc.colorAttachments = &color;
    WGPURenderPassEncoder pass = wgpuCommandEncoderBeginRenderPass(encoder, &pass_desc);
    wgpuRenderPassEncoderSetPipeline(pass, pipeline);
    // Six vertices, one instance: the two triangles listed in the shader.
    wgpuRenderPassEncoderDraw(pass, 6, 1, 0, 0);
    wgpuRenderPassEncoderEnd(pass);
    WGPUCommandBuffer commands = wgpuCommandEncoderFinish(encoder, nullptr);
    wgpuQueueSubmit(queue, 1, &commands);

    // Starts false, so it turns true only if the callback ran with a success status. The lambda
    // captures nothing, as a C function pointer requires, and gets the flag through userdata1.
    bool drained = false;
    WGPUQueueWorkDoneCallbackInfo done_cb{};
    done_cb.mode = WGPUCallbackMode_WaitAnyOnly;
    done_cb.callback = [](WGPUQueueWorkDoneStatus status, WGPUStringView, void* userdata, void*) {
        *static_cast<bool*>(userdata) = status == WGPUQueueWorkDoneStatus_Success;
    };
    done_cb.userdata1 = &drained;
    // Kept in a variable so that the releases below run whether or not the wait succeeded.
    const bool waited = wait(instance, wgpuQueueOnSubmittedWorkDone(queue, done_cb));

    // Handles are released in the reverse of the order they were obtained, ending with the
    // instance.
    wgpuCommandBufferRelease(commands);
    wgpuRenderPassEncoderRelease(pass);
    wgpuCommandEncoderRelease(encoder);
    wgpuRenderPipelineRelease(pipeline);
    wgpuShaderModuleRelease(module);
    wgpuTextureViewRelease(view);
    wgpuTextureRelease(target);
    wgpuQueueRelease(queue);
    wgpuDeviceRelease(device.handle);
    wgpuAdapterRelease(adapter.handle);
    wgpuInstanceRelease(instance);
    return waited && drained ? 0 : fail("the frame did not finish");
}

}  // namespace

// Both modules are read before V8 starts, so a missing file ends the run before any of the costly
// steps.
int main(int argc, char** argv) {
    // The link names the running executable, so the default folder does not depend on the working
    // directory.
    fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::read_symlink("/proc/self/exe").parent_path();
    std::vector<std::vector<uint8_t>> modules(2);
    if (!read_file(folder / "quorvane.wasm", modules[0])) return fail("cannot read quorvane.wasm");
    if (!read_file(folder / "mods/cards/build/cards.wasm", modules[1])) return fail("cannot read mods/cards/build/cards.wasm");
    if (!compile_modules(modules)) return fail("a module did not compile");
    return draw_one_frame();
}

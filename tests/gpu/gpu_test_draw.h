/*
 * Gives tests a GPU without a window: headless_state creates the device, make_target a texture to
 * draw on, draw_quads and draw_triangles each submit one render pass, and read_texture copies the
 * result back to memory. Both draw calls go through submit_pass, which writes the uniforms and
 * opens the pass before the caller's lambda records its commands. Submitting does not wait for the
 * GPU; read_texture and wait_queue_idle do. The helpers share the uniform buffer and bind groups
 * in state.quad.
 */
#pragma once
// Test-only drawing on a headless GPU state: a private XDG_RUNTIME_DIR, targets, instance and
// mesh draws through the built-in pipelines, and texture readback. The benchmark uses it too.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/device.h"
#include "gpu/headless.h"
#include "gpu/pipelines.h"
#include "gpu/readback.h"

namespace quorvane::gpu::test_draw {

// Vulkan's loader complains once per init without it.
// Frames never wait for the GPU themselves; tests and benchmarks that need the queue drained
// wait for it here, at most 10 s.
inline bool wait_queue_idle(GpuState& state) {
    struct Done {
        bool ok = false;
    };
    auto* done = new Done;  // leaked if the wait times out: the callback may still come
    WGPUQueueWorkDoneCallbackInfo cb{};
    // In this mode the callback runs only inside a wait on the future, so done->ok is set by the
    // time wait_for reports success.
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = [](WGPUQueueWorkDoneStatus s, WGPUStringView, void* u, void*) {
        static_cast<Done*>(u)->ok = s == WGPUQueueWorkDoneStatus_Success;
    };
    cb.userdata1 = done;
    const WGPUFuture f = wgpuQueueOnSubmittedWorkDone(state.queue.get(), cb);
    if (!wait_for(state.wait_instance.get(), f, std::chrono::seconds(10), "the frame").ok()) return false;
    const bool ok = done->ok;
    delete done;
    return ok;
}

// Must run before the GPU is created, as headless_state does. A directory already set in the
// environment is left alone; otherwise the name carries the user id, so users on one machine get
// different ones.
inline void ensure_runtime_dir() {
    if (std::getenv("XDG_RUNTIME_DIR")) return;
    std::string dir = "/tmp/quorvane-xdg-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0700);
    chmod(dir.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 0);
}

inline Result<std::unique_ptr<GpuState>> headless_state(SurfaceColorPolicy policy) {
    ensure_runtime_dir();
    std::unique_ptr<GpuState> state;
    HeadlessSettings settings;
    settings.policy = policy;
    // On failure TRY returns the error from here, and the partly built state goes with the
    // unique_ptr.
    TRY(create_headless_gpu(state, settings));
    return state;
}

// Owns both handles, so it has to outlive any Draw or pass that uses the raw view or texture taken
// from it. The format is not kept; the caller must remember it.
struct Target {
    Texture texture;
    TextureView view;
    uint32_t width = 0;
    uint32_t height = 0;
};

inline Target make_target(GpuState& state, uint32_t w, uint32_t h, WGPUTextureFormat format) {
    WGPUTextureDescriptor desc{};
    desc.label = string_view("test_target");
    // Drawing needs RenderAttachment, read_texture needs CopySrc, and TextureBinding lets a later
    // draw sample the target.
    desc.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc | WGPUTextureUsage_TextureBinding;
    desc.dimension = WGPUTextureDimension_2D;
    desc.size = {w, h, 1};
    desc.format = format;
    desc.mipLevelCount = 1;
    desc.sampleCount = 1;
    Target t;
    t.texture = Texture(wgpuDeviceCreateTexture(state.device.get(), &desc));
    t.view = TextureView(wgpuTextureCreateView(t.texture.get(), nullptr));
    t.width = w;
    t.height = h;
    return t;
}

inline Buffer make_buffer(GpuState& state, WGPUBufferUsage usage, const void* data, size_t size) {
    WGPUBufferDescriptor desc{};
    // CopyDst is added for the caller because the queue write below requires it.
    desc.usage = usage | WGPUBufferUsage_CopyDst;
    desc.size = (size + 3) / 4 * 4;
    Buffer b(wgpuDeviceCreateBuffer(state.device.get(), &desc));
    wgpuQueueWriteBuffer(state.queue.get(), b.get(), 0, data, desc.size);
    return b;
}

// One pass's settings. The pipeline and bind group are borrowed, so their owners must keep them
// until submit_pass returns.
struct Draw {
    // When null, the pass records no draw, so a Draw with only clear set just fills the target.
    WGPURenderPipeline pipeline = nullptr;
    Uniforms uniforms{};
    WGPUBindGroup texture = nullptr;  // font_bg when null
    std::optional<WGPUColor> clear;   // load the target when absent
};

// A built-in pipeline, waited for; null when it failed (the wait's error is printed).
inline WGPURenderPipeline pipeline(GpuState& state, QuadPipelineId id) {
    // Only the bit of the wanted pipeline is passed. If the wait fails, the null result makes
    // submit_pass skip the draw.
    auto waited = ensure_pipelines(state.quad, state.device.get(), state.wait_instance.get(), pipeline_bit(id));
    if (!waited.ok()) {
        std::fprintf(stderr, "%s\n", waited.error().to_string().c_str());
        return nullptr;
    }
    return state.quad.pipeline(id);
}

inline void submit_pass(GpuState& state, WGPUTextureView view, const Draw& d,
                        const std::function<void(WGPURenderPassEncoder)>& record) {
    // The queue runs this write before the submit below, so the pass sees these uniforms.
    // Successive calls can reuse offset 0 because writes and submits keep their order.
    wgpuQueueWriteBuffer(state.queue.get(), state.quad.uniforms.get(), 0, &d.uniforms, sizeof(Uniforms));
    // The buffer was just overwritten directly, so what written_uniforms listed is dropped with
    // it.
    state.quad.written_uniforms.clear();
    CommandEncoder enc(wgpuDeviceCreateCommandEncoder(state.device.get(), nullptr));
    WGPURenderPassColorAttachment color{};
    color.view = view;
    // A 2D view must leave the slice undefined; the zero from the initialiser would name slice 0
    // and fail validation.
    color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
    color.loadOp = d.clear ? WGPULoadOp_Clear : WGPULoadOp_Load;
    color.storeOp = WGPUStoreOp_Store;
    if (d.clear) color.clearValue = *d.clear;
    WGPURenderPassDescriptor rp{};
    rp.colorAttachmentCount = 1;
    rp.colorAttachments = &color;
    RenderPass pass(wgpuCommandEncoderBeginRenderPass(enc.get(), &rp));
    if (d.pipeline) {
        const uint32_t offset = 0;
        wgpuRenderPassEncoderSetPipeline(pass.get(), d.pipeline);
        // The one dynamic offset is 0, where the uniforms were written above.
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, state.quad.uniform_bg.get(), 1, &offset);
        wgpuRenderPassEncoderSetBindGroup(pass.get(), 1, d.texture ? d.texture : state.quad.font_bg.get(), 0, nullptr);
        record(pass.get());
    }
    // The pass must end before the encoder is finished, or validation rejects the command buffer.
    wgpuRenderPassEncoderEnd(pass.get());
    CommandBuffer cmd(wgpuCommandEncoderFinish(enc.get(), nullptr));
    const WGPUCommandBuffer list[] = {cmd.get()};
    wgpuQueueSubmit(state.queue.get(), 1, list);
}

// Draws the 6 vertices of quad_verts once per instance, so buffer slot 0 holds the shared corners
// and slot 1 the caller's quads. The local instance buffer may be released on return, since WebGPU
// keeps what submitted work still uses.
inline void draw_quads(GpuState& state, WGPUTextureView view, const Draw& d, std::span<const QuadInstance> quads) {
    Buffer instances = make_buffer(state, WGPUBufferUsage_Vertex, quads.data(), quads.size_bytes());
    submit_pass(state, view, d, [&](WGPURenderPassEncoder pass) {
        wgpuRenderPassEncoderSetVertexBuffer(pass, 0, state.quad.quad_verts.get(), 0, WGPU_WHOLE_SIZE);
        wgpuRenderPassEncoderSetVertexBuffer(pass, 1, instances.get(), 0, WGPU_WHOLE_SIZE);
        wgpuRenderPassEncoderDraw(pass, 6, static_cast<uint32_t>(quads.size()), 0, 0);
    });
}

// Takes the vertices as they come, with no index buffer and a single instance, so corners shared
// by triangles must be repeated in verts.
inline void draw_triangles(GpuState& state, WGPUTextureView view, const Draw& d, std::span<const TriVertex> verts) {
    Buffer vb = make_buffer(state, WGPUBufferUsage_Vertex, verts.data(), verts.size_bytes());
    submit_pass(state, view, d, [&](WGPURenderPassEncoder pass) {
        wgpuRenderPassEncoderSetVertexBuffer(pass, 0, vb.get(), 0, WGPU_WHOLE_SIZE);
        wgpuRenderPassEncoderDraw(pass, static_cast<uint32_t>(verts.size()), 1, 0, 0);
    });
}

inline QuadInstance quad(float x, float y, float w, float h, std::array<float, 4> color, float mode, float extra = 0) {
    // Fields not assigned below stay zero.
    QuadInstance q{};
    q.quad_pos[0] = x;
    q.quad_pos[1] = y;
    q.quad_size[0] = w;
    q.quad_size[1] = h;
    for (int i = 0; i < 4; ++i) q.color[i] = color[i];
    q.uv_size[0] = 1;
    q.uv_size[1] = 1;
    q.mode = mode;
    q.extra = extra;
    return q;
}

// RGBA bytes of one level of a CopySrc texture, rows unpadded; empty on failure.
inline std::vector<uint8_t> read_texture(GpuState& state, WGPUTexture texture, uint32_t w, uint32_t h,
                                         uint32_t level = 0) {
    // WebGPU wants rows in a texture-to-buffer copy to start at multiples of 256 bytes, so a row
    // of 100 pixels, 400 bytes, takes at least 512.
    const uint32_t padded = padded_row_bytes(w);
    WGPUBufferDescriptor desc{};
    desc.usage = WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst;
    desc.size = uint64_t{padded} * h;
    Buffer buffer(wgpuDeviceCreateBuffer(state.device.get(), &desc));
    CommandEncoder enc(wgpuDeviceCreateCommandEncoder(state.device.get(), nullptr));
    WGPUTexelCopyTextureInfo src{};
    src.texture = texture;
    // The w and h passed in are those of this level, not of the base: level 1 of a 64x64 texture
    // is read as 32x32.
    src.mipLevel = level;
    src.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferInfo dst{};
    dst.layout = {0, padded, h};
    dst.buffer = buffer.get();
    const WGPUExtent3D extent{w, h, 1};
    wgpuCommandEncoderCopyTextureToBuffer(enc.get(), &src, &dst, &extent);
    CommandBuffer cmd(wgpuCommandEncoderFinish(enc.get(), nullptr));
    const WGPUCommandBuffer list[] = {cmd.get()};
    wgpuQueueSubmit(state.queue.get(), 1, list);
    struct Done {
        bool ok = false;
    };
    // On the heap rather than the stack, so it outlives this call if the wait times out.
    auto* done = new Done;
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = [](WGPUMapAsyncStatus s, WGPUStringView, void* u, void*) { static_cast<Done*>(u)->ok = s == WGPUMapAsyncStatus_Success; };
    cb.userdata1 = done;
    // Mapping completes only after the copy submitted above, so no separate wait for the queue is
    // needed.
    const WGPUFuture f = wgpuBufferMapAsync(buffer.get(), WGPUMapMode_Read, 0, desc.size, cb);
    std::vector<uint8_t> out;
    if (wait_for(state.wait_instance.get(), f, std::chrono::seconds(10), "test readback").ok() && done->ok) {
        const auto* p = static_cast<const uint8_t*>(wgpuBufferGetConstMappedRange(buffer.get(), 0, desc.size));
        // Copies w * 4 bytes from each row and steps by the padded length, leaving the padding
        // out. This must finish before the unmap, which ends the life of p.
        for (uint32_t r = 0; r < h; ++r) out.insert(out.end(), p + size_t{r} * padded, p + size_t{r} * padded + w * 4);
        wgpuBufferUnmap(buffer.get());
        delete done;
    }
    return out;
}

// Picks one pixel from tightly packed rows: with w = 10, x = 3 and y = 2 the index is (2 * 10 + 3)
// * 4 = 92. There is no bounds check, so the empty result of a failed read_texture must be caught
// first. Channels come back as int, so tests can subtract them without wrapping.
inline std::array<int, 4> pixel(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t x, uint32_t y) {
    const size_t i = (size_t{y} * w + x) * 4;
    return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

}  // namespace quorvane::gpu::test_draw

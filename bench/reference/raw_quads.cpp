/*
 * Draws tinted, blended sprites with bare WebGPU calls and times each frame from upload to
 * finished GPU work. create makes the device, textures, pipeline and instance data once and keeps
 * them in Impl; frame uploads that same data again, records one pass with one instanced draw,
 * submits it and blocks until the queue reports it done. A frame needs an object from create,
 * because the constructor leaves Impl empty. Placement and sprite contents depend only on the
 * settings, so another renderer can be given the same scene.
 */
#include "reference/raw_quads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>

#include "bench_stats.h"
#include "gpu/device.h"

namespace quorvane::bench::reference {
namespace {

using namespace quorvane::gpu;
using Clock = std::chrono::steady_clock;

// Bounds the wait for one frame, so a stuck GPU ends in an error instead of a hang.
constexpr std::chrono::seconds frame_timeout{10};

// The smallest shader that draws a tinted 1:1 sprite: corners from the vertex index, one texel
// load per fragment, no uniforms (the target and quad sizes are pipeline constants).
constexpr std::string_view wgsl = R"wgsl(
override target_w: f32;
override target_h: f32;
override quad_px: f32;

@group(0) @binding(0) var sprite: texture_2d<f32>;

struct Out {
    @builtin(position) position: vec4<f32>,
    @location(0) texel: vec2<f32>,
    @location(1) color: vec4<f32>,
};

@vertex
fn vs(@builtin(vertex_index) vi: u32, @location(0) pos: vec2<f32>, @location(1) color: vec4<f32>) -> Out {
    var corners = array<vec2<f32>, 6>(vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                      vec2(1.0, 0.0), vec2(1.0, 1.0), vec2(0.0, 1.0));
    let c = corners[vi];
    let p = pos + c * quad_px;
    var out: Out;
    out.position = vec4(p.x / target_w * 2.0 - 1.0, 1.0 - p.y / target_h * 2.0, 0.0, 1.0);
    out.texel = c * quad_px;
    out.color = color;
    return out;
}

@fragment
fn fs(in: Out) -> @location(0) vec4<f32> {
    return textureLoad(sprite, vec2<i32>(in.texel), 0) * in.color;
}
)wgsl";

// One quad as the vertex stage reads it: top-left corner in target pixels at offset 0, tint at
// offset 8. The offsets must match the attributes in create.
struct Instance12 {
    float x, y;
    uint8_t rgba[4];
};
// The size is also the buffer stride, so padding would shift each record after the first.
static_assert(sizeof(Instance12) == 12);

uint8_t to_unorm8(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

}  // namespace

// The same seed and sizes give the same list with the same standard library; the standard doesn't
// fix what its distributions return. The draws go x, y, r, g, b for each quad, and the braces
// below guarantee x before y, so reordering them changes the scene.
std::vector<QuadPlacement> place_quads(const RawQuadsSettings& s) {
    std::mt19937 rng(s.seed);
    const float side = static_cast<float>(s.quad_px);
    // A 32-pixel quad on a 1280-pixel target gets x from 0 to about 1248 and so stays inside. The
    // floor of 1 keeps the range from being empty when the quad is as large as the target; x then
    // rounds down to 0.
    std::uniform_real_distribution<float> px(0.0f, std::max(1.0f, float(s.width) - side));
    std::uniform_real_distribution<float> py(0.0f, std::max(1.0f, float(s.height) - side));
    std::uniform_real_distribution<float> tint(0.3f, 1.0f);
    std::vector<QuadPlacement> out;
    out.reserve(s.quads);
    for (uint32_t i = 0; i < s.quads; ++i) {
        // Whole pixels, so a 1:1 sprite maps texel centres to pixel centres on both sides.
        QuadPlacement q{std::floor(px(rng)), std::floor(py(rng)), 0, 0, 0, 0.8f};
        // Tints start at 0.3, so no quad is black, and the fixed alpha of 0.8 makes each one blend
        // with what lies below.
        q.r = tint(rng);
        q.g = tint(rng);
        q.b = tint(rng);
        out.push_back(q);
    }
    return out;
}

// Tightly packed RGBA rows, with red rising along x and green along y. A side of 0 gives an empty
// vector.
std::vector<uint8_t> sprite_texels(uint32_t side) {
    std::vector<uint8_t> texels(size_t{side} * side * 4);
    // Spreads the ramp over the byte range: side 32 gives step 8 and a last value of 248. Above
    // 256 the step stays 1 and the values wrap. The inner max prevents a division by zero.
    const uint32_t step = std::max<uint32_t>(1, 256 / std::max<uint32_t>(side, 1));
    for (uint32_t y = 0; y < side; ++y)
        for (uint32_t x = 0; x < side; ++x) {
            uint8_t* p = &texels[(size_t{y} * side + x) * 4];
            p[0] = static_cast<uint8_t>(x * step);
            p[1] = static_cast<uint8_t>(y * step);
            p[2] = 200;
            // A checkerboard of alpha: 255 where x + y is odd, 128 where it is even.
            p[3] = static_cast<uint8_t>(128 + ((x ^ y) & 1) * 127);
        }
    return texels;
}

// Members are destroyed in reverse order, so the buffer, pipeline and textures are released before
// the device and the instance. Keep those two first.
struct RawQuads::Impl {
    RawQuadsSettings settings;
    Instance instance;
    DeviceParts device;
    Texture target;
    TextureView target_view;
    Texture sprite;
    TextureView sprite_view;
    BindGroupLayout layout;
    BindGroup group;
    PipelineLayout pipeline_layout;
    RenderPipeline pipeline;
    Buffer instances;
    std::vector<Instance12> data;
};

RawQuads::RawQuads() : m_impl(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
RawQuads::~RawQuads() = default;

// On any early return, self releases whatever was made up to then.
Result<std::unique_ptr<RawQuads>> RawQuads::create(const RawQuadsSettings& s) {
    std::unique_ptr<RawQuads> self(new RawQuads());
    Impl& m = *self->m_impl;
    m.settings = s;
    m.instance = TRY(create_instance());
    Adapter adapter = TRY(request_adapter(m.instance.get(), nullptr));
    // A request can succeed and still find no adapter, which TRY doesn't catch.
    if (!adapter) return Error::msg("no Vulkan adapter for the reference quads");
    m.device = TRY(request_device(m.instance.get(), adapter.get()));
    WGPUDevice device = m.device.device.get();
    WGPUQueue queue = m.device.queue.get();

    // With the sRGB format the GPU blends in linear light and encodes on write; with the other it
    // stores the shader's values as they are. The pipeline's color target must use this same
    // format.
    const WGPUTextureFormat format =
        s.encoding == TargetEncoding::Srgb ? WGPUTextureFormat_RGBA8UnormSrgb : WGPUTextureFormat_RGBA8Unorm;
    WGPUTextureDescriptor td{};
    td.usage = WGPUTextureUsage_RenderAttachment | WGPUTextureUsage_CopySrc;
    td.dimension = WGPUTextureDimension_2D;
    td.size = {s.width, s.height, 1};
    td.format = format;
    td.mipLevelCount = 1;
    td.sampleCount = 1;
    m.target = Texture(wgpuDeviceCreateTexture(device, &td));
    m.target_view = TextureView(wgpuTextureCreateView(m.target.get(), nullptr));

    // The same texel format as the renderer's guest textures.
    td.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    // td is reused: dimension, mip count and sample count carry over from the target.
    td.size = {s.quad_px, s.quad_px, 1};
    td.format = WGPUTextureFormat_RGBA8UnormSrgb;
    m.sprite = Texture(wgpuDeviceCreateTexture(device, &td));
    const std::vector<uint8_t> texels = sprite_texels(s.quad_px);
    WGPUTexelCopyTextureInfo dst{};
    dst.texture = m.sprite.get();
    dst.aspect = WGPUTextureAspect_All;
    // Rows need no padding here: the 256-byte row alignment applies to buffer-to-texture copies,
    // not to queue writes.
    const WGPUTexelCopyBufferLayout texel_layout{0, s.quad_px * 4, s.quad_px};
    const WGPUExtent3D extent{s.quad_px, s.quad_px, 1};
    wgpuQueueWriteTexture(queue, &dst, texels.data(), texels.size(), &texel_layout, &extent);
    m.sprite_view = TextureView(wgpuTextureCreateView(m.sprite.get(), nullptr));

    WGPUBindGroupLayoutEntry entry{};
    entry.binding = 0;
    entry.visibility = WGPUShaderStage_Fragment;
    // The shader uses textureLoad without a sampler, so the texture needn't be filterable.
    entry.texture.sampleType = WGPUTextureSampleType_UnfilterableFloat;
    entry.texture.viewDimension = WGPUTextureViewDimension_2D;
    WGPUBindGroupLayoutDescriptor bgl{};
    bgl.entryCount = 1;
    bgl.entries = &entry;
    m.layout = BindGroupLayout(wgpuDeviceCreateBindGroupLayout(device, &bgl));
    WGPUBindGroupEntry bind{};
    bind.binding = 0;
    bind.textureView = m.sprite_view.get();
    WGPUBindGroupDescriptor bg{};
    bg.layout = m.layout.get();
    bg.entryCount = 1;
    bg.entries = &bind;
    m.group = BindGroup(wgpuDeviceCreateBindGroup(device, &bg));
    const WGPUBindGroupLayout layouts[] = {m.layout.get()};
    WGPUPipelineLayoutDescriptor pl{};
    pl.bindGroupLayoutCount = 1;
    pl.bindGroupLayouts = layouts;
    m.pipeline_layout = PipelineLayout(wgpuDeviceCreatePipelineLayout(device, &pl));

    WGPUShaderSourceWGSL source{};
    source.chain.sType = WGPUSType_ShaderSourceWGSL;
    source.code = string_view(wgsl);
    WGPUShaderModuleDescriptor md{};
    md.nextInChain = &source.chain;
    ShaderModule module(wgpuDeviceCreateShaderModule(device, &md));

    // Fields are chain, format, offset and shader location. Unorm8x4 turns the bytes back into 0
    // to 1, so 204 arrives as 0.8.
    const WGPUVertexAttribute attributes[] = {{nullptr, WGPUVertexFormat_Float32x2, 0, 0},
                                              {nullptr, WGPUVertexFormat_Unorm8x4, 8, 1}};
    // Stepping per instance gives all six vertices of a quad the same record; the shader picks the
    // corner from the vertex index.
    const WGPUVertexBufferLayout buffer{nullptr, WGPUVertexStepMode_Instance, sizeof(Instance12), 2, attributes};
    // The shader's overrides have no defaults, so the pipeline can't be created unless all three
    // are given under these exact names.
    const WGPUConstantEntry constants[] = {{nullptr, string_view("target_w"), double(s.width)},
                                           {nullptr, string_view("target_h"), double(s.height)},
                                           {nullptr, string_view("quad_px"), double(s.quad_px)}};
    // Straight alpha: the shader's color isn't premultiplied, so the blend multiplies it. At alpha
    // 0.8, a color of 1.0 over 0.5 gives 0.8 + 0.5 * 0.2 = 0.9.
    const WGPUBlendState blend{{WGPUBlendOperation_Add, WGPUBlendFactor_SrcAlpha, WGPUBlendFactor_OneMinusSrcAlpha},
                               {WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha}};
    WGPUColorTargetState color{};
    color.format = format;
    color.blend = &blend;
    color.writeMask = WGPUColorWriteMask_All;
    WGPUFragmentState fragment{};
    fragment.module = module.get();
    fragment.entryPoint = string_view("fs");
    fragment.targetCount = 1;
    fragment.targets = &color;
    WGPURenderPipelineDescriptor rp{};
    rp.layout = m.pipeline_layout.get();
    rp.vertex.module = module.get();
    rp.vertex.entryPoint = string_view("vs");
    rp.vertex.constantCount = std::size(constants);
    rp.vertex.constants = constants;
    rp.vertex.bufferCount = 1;
    rp.vertex.buffers = &buffer;
    rp.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    rp.primitive.frontFace = WGPUFrontFace_CCW;
    rp.primitive.cullMode = WGPUCullMode_None;
    rp.multisample.count = 1;
    rp.multisample.mask = 0xFFFFFFFFu;
    rp.fragment = &fragment;
    m.pipeline = RenderPipeline(wgpuDeviceCreateRenderPipeline(device, &rp));

    for (const QuadPlacement& q : place_quads(s))
        m.data.push_back({q.x, q.y, {to_unorm8(q.r), to_unorm8(q.g), to_unorm8(q.b), to_unorm8(q.a)}});
    WGPUBufferDescriptor bd{};
    bd.usage = WGPUBufferUsage_Vertex | WGPUBufferUsage_CopyDst;
    // At least 16 bytes, so that zero quads still get a buffer to bind. One quad needs 12 and gets
    // 16; three get 36.
    bd.size = std::max<uint64_t>(16, (m.data.size() * sizeof(Instance12) + 3) / 4 * 4);
    m.instances = Buffer(wgpuDeviceCreateBuffer(device, &bd));
    // The calls above return bare handles, so a null is the only failure seen here.
    if (!m.target_view || !m.sprite_view || !m.group || !m.pipeline || !m.instances)
        return Error::msg("creating the reference quads' objects failed");
    return self;
}

// Returns milliseconds of wall time for upload, encoding, submission and the wait for the GPU.
Result<double> RawQuads::frame() {
    Impl& m = *m_impl;
    const auto start = Clock::now();
    WGPUQueue queue = m.device.queue.get();
    const size_t bytes = m.data.size() * sizeof(Instance12);
    // Queue writes need a size that is a multiple of 4, which 12-byte records always give. With no
    // quads there is nothing to upload.
    if (bytes) wgpuQueueWriteBuffer(queue, m.instances.get(), 0, m.data.data(), bytes / 4 * 4);

    CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(m.device.device.get(), nullptr));
    WGPURenderPassColorAttachment color{};
    color.view = m.target_view.get();
    // A 2D view must leave this undefined; the zero from the initializer would name slice 0 and
    // fail validation.
    color.depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
    // Clearing gives each frame the same background; otherwise the blended quads would build up
    // from frame to frame.
    color.loadOp = WGPULoadOp_Clear;
    color.storeOp = WGPUStoreOp_Store;
    color.clearValue = {0.1, 0.1, 0.2, 1.0};
    WGPURenderPassDescriptor rp{};
    rp.colorAttachmentCount = 1;
    rp.colorAttachments = &color;
    RenderPass pass(wgpuCommandEncoderBeginRenderPass(encoder.get(), &rp));
    wgpuRenderPassEncoderSetPipeline(pass.get(), m.pipeline.get());
    wgpuRenderPassEncoderSetBindGroup(pass.get(), 0, m.group.get(), 0, nullptr);
    wgpuRenderPassEncoderSetVertexBuffer(pass.get(), 0, m.instances.get(), 0, WGPU_WHOLE_SIZE);
    wgpuRenderPassEncoderDraw(pass.get(), 6, static_cast<uint32_t>(m.data.size()), 0, 0);
    wgpuRenderPassEncoderEnd(pass.get());
    CommandBuffer commands(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    const WGPUCommandBuffer list[] = {commands.get()};
    wgpuQueueSubmit(queue, 1, list);

    // WaitAnyOnly: the callback runs inside the wait below. After a timeout it may still come,
    // so the flag is then left to it.
    struct Done {
        bool ok = false;
    };
    // On the heap, so it can outlive this call if the wait times out.
    auto done = std::make_unique<Done>();
    WGPUQueueWorkDoneCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = [](WGPUQueueWorkDoneStatus s, WGPUStringView, void* u, void*) {
        static_cast<Done*>(u)->ok = s == WGPUQueueWorkDoneStatus_Success;
    };
    cb.userdata1 = done.get();
    const WGPUFuture f = wgpuQueueOnSubmittedWorkDone(queue, cb);
    if (auto waited = wait_for(m.device.wait_instance.get(), f, frame_timeout, "the reference frame"); !waited.ok()) {
        // Gives up ownership without freeing, so a late callback still writes to live memory.
        done.release();
        return std::move(waited).error();
    }
    // The wait can succeed although the work failed; ok is true only if the callback saw success.
    if (!done->ok) return Error::msg("the reference frame's work did not complete");
    return ms_since(start);
}

}  // namespace quorvane::bench::reference

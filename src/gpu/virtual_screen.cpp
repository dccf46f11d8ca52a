/*
 * Shows one flat picture as a rectangle in a headset's view, filtered through a mip chain. create
 * builds what does not depend on the picture's size, and ensure_texture then makes the texture
 * with a view and bind group per level, plus one of each over the whole chain. The caller renders
 * the picture into level 0 through level_view, then runs draw_mip for levels 1, 2 and on in rising
 * order, since each reads the level before. The matrices go in through write_eye_uniforms, and
 * draw_eye samples the finished chain. Both pipelines share one shader module and the same group 0
 * layout.
 */
#include "gpu/virtual_screen.h"

#include <algorithm>
#include <cstring>

#include "gpu/device.h"
#include "gpu/gpu_state.h"
#include "gpu/pipelines.h"

namespace quorvane::gpu {
namespace {

// Group 0 serves both pipelines; group 1 is read by vs_quad alone, so the mip pipeline's layout
// can leave it out. QuadUniforms must match the C++ struct byte for byte: matrix at 0, size at 64,
// 80 bytes in total. In vs_mip, indices 0, 1, 2 give (x, y) = (0, 0), (2, 0), (0, 2), hence clip
// corners (-1, -1), (3, -1), (-1, 3), which cover the whole target. The uv flips y because clip
// space points up while texture rows run down.
constexpr std::string_view wgsl = R"wgsl(
struct QuadUniforms {
    m: mat4x4<f32>,
    size: vec2<f32>,
    _pad: vec2<f32>,
};

@group(0) @binding(0) var screen_tex: texture_2d<f32>;
@group(0) @binding(1) var screen_samp: sampler;
@group(1) @binding(0) var<uniform> q: QuadUniforms;

struct ScreenOutput {
    @builtin(position) position: vec4<f32>,
    @location(0) uv: vec2<f32>,
};

// The screen's rectangle in the room: six corners of two triangles, mapped by this eye's matrix.
@vertex
fn vs_quad(@builtin(vertex_index) i: u32) -> ScreenOutput {
    var corners = array<vec2<f32>, 6>(vec2<f32>(0.0, 0.0), vec2<f32>(1.0, 0.0), vec2<f32>(0.0, 1.0),
                                      vec2<f32>(0.0, 1.0), vec2<f32>(1.0, 0.0), vec2<f32>(1.0, 1.0));
    let corner = corners[i];
    var out: ScreenOutput;
    out.position = q.m * vec4<f32>(corner * q.size, 0.0, 1.0);
    out.uv = corner;
    return out;
}

@fragment
fn fs_quad(in: ScreenOutput) -> @location(0) vec4<f32> {
    return textureSample(screen_tex, screen_samp, in.uv);
}

// One triangle over the whole level.
@vertex
fn vs_mip(@builtin(vertex_index) i: u32) -> ScreenOutput {
    let x = f32((i << 1u) & 2u);
    let y = f32(i & 2u);
    var out: ScreenOutput;
    out.position = vec4<f32>(2.0 * x - 1.0, 2.0 * y - 1.0, 0.0, 1.0);
    out.uv = vec2<f32>(x, 1.0 - y);
    return out;
}

// Each texel centre of this level lies between four texels of the finer one: a linear sample
// there is their average.
@fragment
fn fs_mip(in: ScreenOutput) -> @location(0) vec4<f32> {
    return textureSample(screen_tex, screen_samp, in.uv);
}
)wgsl";

// Bindings 0 and 1 must match screen_tex and screen_samp in the shader. The Float sample type goes
// with the Filtering sampler: linear sampling needs both.
BindGroupLayout texture_sampler_layout(WGPUDevice device) {
    WGPUBindGroupLayoutEntry entries[2]{};
    entries[0].binding = 0;
    entries[0].visibility = WGPUShaderStage_Fragment;
    entries[0].texture.sampleType = WGPUTextureSampleType_Float;
    entries[0].texture.viewDimension = WGPUTextureViewDimension_2D;
    entries[1].binding = 1;
    entries[1].visibility = WGPUShaderStage_Fragment;
    entries[1].sampler.type = WGPUSamplerBindingType_Filtering;
    WGPUBindGroupLayoutDescriptor desc{};
    desc.label = string_view("screen_tex_bgl");
    desc.entryCount = 2;
    desc.entries = entries;
    return BindGroupLayout(wgpuDeviceCreateBindGroupLayout(device, &desc));
}

// One bind group serves every eye, because the dynamic offset picks the slot at bind time. Each
// SetBindGroup with this layout must therefore pass exactly one offset, as draw_eye does.
BindGroupLayout quad_uniform_layout(WGPUDevice device) {
    WGPUBindGroupLayoutEntry entry{};
    entry.binding = 0;
    entry.visibility = WGPUShaderStage_Vertex;
    entry.buffer.type = WGPUBufferBindingType_Uniform;
    entry.buffer.hasDynamicOffset = 1;
    // Stating the 80 bytes here lets the shader's block be checked against the layout when the
    // pipeline is made instead of at each draw.
    entry.buffer.minBindingSize = sizeof(QuadUniforms);
    WGPUBindGroupLayoutDescriptor desc{};
    desc.label = string_view("screen_quad_bgl");
    desc.entryCount = 1;
    desc.entries = &entry;
    return BindGroupLayout(wgpuDeviceCreateBindGroupLayout(device, &desc));
}

// The position in `groups` is the @group number in the shader, so the order of the span matters.
PipelineLayout pipeline_layout(WGPUDevice device, std::string_view label, std::span<const WGPUBindGroupLayout> groups) {
    WGPUPipelineLayoutDescriptor desc{};
    desc.label = string_view(label);
    desc.bindGroupLayoutCount = groups.size();
    desc.bindGroupLayouts = groups.data();
    return PipelineLayout(wgpuDeviceCreatePipelineLayout(device, &desc));
}

// Both clamp to the edge: the screen is one rectangle, nothing wraps onto it.
Sampler sampler(WGPUDevice device, std::string_view label, WGPUMipmapFilterMode mipmaps, uint16_t anisotropy) {
    WGPUSamplerDescriptor desc{};
    desc.label = string_view(label);
    desc.addressModeU = desc.addressModeV = desc.addressModeW = WGPUAddressMode_ClampToEdge;
    desc.magFilter = desc.minFilter = WGPUFilterMode_Linear;
    desc.mipmapFilter = mipmaps;
    desc.lodMinClamp = 0.0f;
    // No real chain gets near level 32 (a side of 8192 has 14 levels), so this clamp hides
    // nothing.
    desc.lodMaxClamp = 32.0f;
    desc.maxAnisotropy = anisotropy;
    return Sampler(wgpuDeviceCreateSampler(device, &desc));
}

// Starts creation asynchronously, then blocks this thread until the pipeline arrives or
// pipeline_creation_timeout runs out; a failed wait returns its error to create.
Result<RenderPipeline> pipeline(GpuState& state, WGPUShaderModule module, WGPUPipelineLayout layout,
                                std::string_view label, std::string_view vertex, std::string_view fragment) {
    WGPUColorTargetState target{};
    // A pass's attachment must have the format its pipeline was built for, so ensure_texture makes
    // the screen texture in this same format, and the target given to draw_eye needs it too.
    target.format = state.quad.format;
    target.blend = &quad_alpha_blend();
    target.writeMask = WGPUColorWriteMask_All;
    WGPUFragmentState frag{};
    frag.module = module;
    frag.entryPoint = string_view(fragment);
    frag.targetCount = 1;
    frag.targets = &target;
    WGPURenderPipelineDescriptor desc{};
    desc.label = string_view(label);
    desc.layout = layout;
    desc.vertex.module = module;
    desc.vertex.entryPoint = string_view(vertex);
    desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    desc.primitive.stripIndexFormat = WGPUIndexFormat_Undefined;
    desc.primitive.frontFace = WGPUFrontFace_CCW;
    // With no culling the rectangle is visible from behind as well, and the winding of the corners
    // has no effect.
    desc.primitive.cullMode = WGPUCullMode_None;
    desc.multisample.count = 1;
    desc.multisample.mask = 0xFFFFFFFFu;
    desc.fragment = &frag;
    AsyncPipeline async = AsyncPipeline::start(state.device.get(), desc);
    TRY(async.wait(state.wait_instance.get(), pipeline_creation_timeout, label));
    return async.take();
}

// Used for the per-level groups and the full-chain group alike; they differ in the view and
// sampler passed in.
BindGroup texture_bind_group(WGPUDevice device, WGPUBindGroupLayout layout, std::string_view label,
                             WGPUTextureView view, WGPUSampler samp) {
    WGPUBindGroupEntry entries[2]{};
    entries[0].binding = 0;
    entries[0].textureView = view;
    entries[1].binding = 1;
    entries[1].sampler = samp;
    WGPUBindGroupDescriptor desc{};
    desc.label = string_view(label);
    desc.layout = layout;
    desc.entryCount = 2;
    desc.entries = entries;
    return BindGroup(wgpuDeviceCreateBindGroup(device, &desc));
}

}  // namespace

std::string_view screen_quad_wgsl() { return wgsl; }

Result<std::unique_ptr<VirtualScreen>> VirtualScreen::create(GpuState& state) {
    WGPUDevice device = state.device.get();
    // The constructor is private, so std::make_unique cannot reach it. On an early return the
    // unique_ptr releases whatever was already made.
    std::unique_ptr<VirtualScreen> vs(new VirtualScreen());
    vs->m_module = create_wgsl_module(device, wgsl, "screen_quad");
    vs->m_texture_bgl = texture_sampler_layout(device);
    vs->m_quad_bgl = quad_uniform_layout(device);
    if (!vs->m_module || !vs->m_texture_bgl || !vs->m_quad_bgl)
        return Error::msg("creating the virtual screen's shader or layouts failed");
    // The array order is the group numbering: texture and sampler at 0, eye uniforms at 1. The mip
    // layout below takes just the first element.
    const WGPUBindGroupLayout both[] = {vs->m_texture_bgl.get(), vs->m_quad_bgl.get()};
    vs->m_quad_layout = pipeline_layout(device, "screen_quad_layout", both);
    vs->m_mip_layout = pipeline_layout(device, "screen_mip_layout", std::span(both, 1));
    vs->m_quad_pipeline =
        TRY(pipeline(state, vs->m_module.get(), vs->m_quad_layout.get(), "screen_quad", "vs_quad", "fs_quad"));
    vs->m_mip_pipeline = TRY(pipeline(state, vs->m_module.get(), vs->m_mip_layout.get(), "screen_mip", "vs_mip", "fs_mip"));
    // Each mip pass reads a one-level view, so the mip sampler has no levels to choose between.
    vs->m_mip_sampler = sampler(device, "screen_mip_sampler", WGPUMipmapFilterMode_Nearest, 1);
    // Anisotropy of 16 is allowed because sampler() sets linear min and mag filters and this call
    // asks for linear mipmaps. It keeps detail when the rectangle is seen at a slant.
    vs->m_eye_sampler = sampler(device, "screen_eye_sampler", WGPUMipmapFilterMode_Linear, 16);

    WGPUBufferDescriptor buffer{};
    buffer.label = string_view("screen_quad_uniforms");
    buffer.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
    buffer.size = screen_quad_uniform_bytes;
    vs->m_uniforms = Buffer(wgpuDeviceCreateBuffer(device, &buffer));
    WGPUBindGroupEntry entry{};
    entry.binding = 0;
    entry.buffer = vs->m_uniforms.get();
    // The binding is an 80-byte window that the dynamic offset slides along the buffer. Binding
    // all 2048 bytes would make every offset but 0 run past the end. The last slot, 7 × 256 =
    // 1792, ends at 1872 and fits.
    entry.size = sizeof(QuadUniforms);
    WGPUBindGroupDescriptor bg{};
    bg.label = string_view("screen_quad_bg");
    bg.layout = vs->m_quad_bgl.get();
    bg.entryCount = 1;
    bg.entries = &entry;
    vs->m_uniform_bg = BindGroup(wgpuDeviceCreateBindGroup(device, &bg));
    return vs;
}

VirtualScreen::~VirtualScreen() = default;

void VirtualScreen::ensure_texture(GpuState& state, uint32_t width, uint32_t height, uint32_t levels) {
    // The number of level views stands for the level count, so no separate field has to be kept in
    // step.
    if (m_texture && m_width == width && m_height == height && m_level_views.size() == levels) return;
    WGPUDevice device = state.device.get();
    WGPUTextureDescriptor desc{};
    desc.label = string_view("screen_tex");
    // No copy usage is asked for: the texture is filled by render passes alone.
    desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment;
    desc.dimension = WGPUTextureDimension_2D;
    desc.size = {width, height, 1};
    desc.format = state.quad.format;
    desc.mipLevelCount = levels;
    desc.sampleCount = 1;
    // The old texture, views and groups go together; a frame in flight keeps Dawn's references.
    m_level_bgs.clear();
    m_level_views.clear();
    m_full_bg = {};
    m_full_view = {};
    m_texture = Texture(wgpuDeviceCreateTexture(device, &desc));
    m_width = width;
    m_height = height;
    ++m_textures_made;
    for (uint32_t level = 0; level < levels; ++level) {
        WGPUTextureViewDescriptor view{};
        view.label = string_view("screen_tex_level");
        view.format = state.quad.format;
        view.dimension = WGPUTextureViewDimension_2D;
        // A view of a single level lets a mip pass sample one level while drawing into the next.
        // WebGPU refuses a pass that samples the same level it renders to.
        view.baseMipLevel = level;
        view.mipLevelCount = 1;
        view.arrayLayerCount = 1;
        view.aspect = WGPUTextureAspect_All;
        m_level_views.emplace_back(wgpuTextureCreateView(m_texture.get(), &view));
        m_level_bgs.push_back(texture_bind_group(device, m_texture_bgl.get(), "screen_tex_level_bg",
                                                 m_level_views.back().get(), m_mip_sampler.get()));
    }
    // A null descriptor gives the default view, which spans every level; the eye sampler needs
    // that to blend between them.
    m_full_view = TextureView(wgpuTextureCreateView(m_texture.get(), nullptr));
    m_full_bg = texture_bind_group(device, m_texture_bgl.get(), "screen_tex_bg", m_full_view.get(), m_eye_sampler.get());
}

// The view stays owned here and is released when ensure_texture rebuilds, so callers should fetch
// it afresh rather than keep it.
WGPUTextureView VirtualScreen::level_view(uint32_t level) const {
    return level < m_level_views.size() ? m_level_views[level].get() : nullptr;
}

// Matrices past the eighth are dropped, and an empty span writes nothing, leaving the earlier
// values in place.
void VirtualScreen::write_eye_uniforms(GpuState& state, std::span<const Mat4> eye_matrices,
                                       std::array<float, 2> screen_size) {
    const size_t eyes = std::min<size_t>(eye_matrices.size(), screen_quad_uniform_bytes / screen_eye_slot_bytes);
    if (eyes == 0) return;
    std::vector<uint8_t> bytes(eyes * screen_eye_slot_bytes, 0);
    for (size_t e = 0; e < eyes; ++e) {
        QuadUniforms u{};
        std::copy(eye_matrices[e].begin(), eye_matrices[e].end(), u.m);
        u.size[0] = screen_size[0];
        u.size[1] = screen_size[1];
        std::memcpy(bytes.data() + e * screen_eye_slot_bytes, &u, sizeof(u));
    }
    // A queue write takes effect before command buffers submitted after it, so this must run
    // before the submit holding the eye draws. A second call before that submit would replace the
    // values for those draws too.
    wgpuQueueWriteBuffer(state.queue.get(), m_uniforms.get(), 0, bytes.data(), bytes.size());
}

// Level 0 has nothing finer to read and is skipped, as is a level past the chain. For level 3 it
// binds group 2, which views level 2.
void VirtualScreen::draw_mip(WGPURenderPassEncoder pass, uint32_t level) const {
    if (level == 0 || level >= m_level_bgs.size()) return;
    wgpuRenderPassEncoderSetPipeline(pass, m_mip_pipeline.get());
    wgpuRenderPassEncoderSetBindGroup(pass, 0, m_level_bgs[level - 1].get(), 0, nullptr);
    wgpuRenderPassEncoderDraw(pass, 3, 1, 0, 0);
}

// Draws nothing until ensure_texture has made the full-chain group, or for an eye past the eight
// slots. Eye 2 reads its block at offset 512.
void VirtualScreen::draw_eye(WGPURenderPassEncoder pass, uint32_t eye) const {
    if (!m_full_bg || eye >= screen_quad_uniform_bytes / screen_eye_slot_bytes) return;
    const uint32_t offset = eye * screen_eye_slot_bytes;
    wgpuRenderPassEncoderSetPipeline(pass, m_quad_pipeline.get());
    wgpuRenderPassEncoderSetBindGroup(pass, 0, m_full_bg.get(), 0, nullptr);
    wgpuRenderPassEncoderSetBindGroup(pass, 1, m_uniform_bg.get(), 1, &offset);
    wgpuRenderPassEncoderDraw(pass, 6, 1, 0, 0);
}

}  // namespace quorvane::gpu

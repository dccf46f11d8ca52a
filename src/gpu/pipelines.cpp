/*
 * Creates the quad renderer's shared GPU objects and compiles its pipelines without blocking
 * start-up. build_quad_resources makes the layouts first, starts the pipelines of first_pipelines,
 * then fills in the buffers, placeholder texture and bind groups. The other pipelines start either
 * in warm_pipelines, a few at a time, or in ensure_pipelines when a draw needs them. Dawn's answer
 * lands in a shared Outcome, and AsyncPipeline::wait moves the pipeline out of it; until then get
 * returns null, even for a finished compile. take_finished_pipelines does that move without
 * blocking, which is what lets cheaper_or_general see a pipeline as ready.
 */
#include "gpu/pipelines.h"

#include <cstring>
#include <string>

#include "core/log.h"
#include "gpu/device.h"
#include "gpu/quad_shader.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";

constexpr WGPUBlendComponent component(WGPUBlendFactor src, WGPUBlendFactor dst) {
    return WGPUBlendComponent{WGPUBlendOperation_Add, src, dst};
}

// The source colour is straight and scaled by its alpha here, while alpha adds up with factor One.
// Source alpha 0.5 over target alpha 0.5 thus gives 0.5 + 0.5 × 0.5 = 0.75; SrcAlpha in the second
// line would square the source's share.
constexpr WGPUBlendState alpha_blend{component(WGPUBlendFactor_SrcAlpha, WGPUBlendFactor_OneMinusSrcAlpha),
                                     component(WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha)};
constexpr WGPUBlendState additive_blend{component(WGPUBlendFactor_SrcAlpha, WGPUBlendFactor_One),
                                        component(WGPUBlendFactor_One, WGPUBlendFactor_One)};
// Colour is source × target + target × (1 - source alpha), so an opaque source multiplies
// outright. The blend does not scale the source colour by its alpha.
constexpr WGPUBlendState multiply_blend{component(WGPUBlendFactor_Dst, WGPUBlendFactor_OneMinusSrcAlpha),
                                        component(WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha)};
// Colour is source + target × (1 - source), per channel: 0.5 on 0.5 gives 0.75, and the sum cannot
// pass 1 for inputs within 0 to 1.
constexpr WGPUBlendState screen_blend{component(WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrc),
                                      component(WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha)};
constexpr WGPUBlendState copy_blend{component(WGPUBlendFactor_One, WGPUBlendFactor_Zero),
                                    component(WGPUBlendFactor_One, WGPUBlendFactor_Zero)};
// The target's alpha weighs the source and is itself kept, so nothing appears where the target is
// empty. The source's own alpha is not applied to its colour by this blend.
constexpr WGPUBlendState source_atop_blend{component(WGPUBlendFactor_DstAlpha, WGPUBlendFactor_OneMinusSrcAlpha),
                                           component(WGPUBlendFactor_Zero, WGPUBlendFactor_One)};
// Leaves the target's alpha as it was, whatever the blend computes for it.
constexpr WGPUColorWriteMask rgb_mask = WGPUColorWriteMask_Red | WGPUColorWriteMask_Green | WGPUColorWriteMask_Blue;

// The order must follow QuadPipelineId, because its values index this table and
// QuadResources::pipelines alike. Both mesh entries carry the same label, so an error message
// naming tri_pipeline does not tell which of the two it means.
constexpr std::array<PipelineSpec, quad_pipeline_count> specs{{
    {"full_viewport_rt", "vs_main", "fs_full_viewport_rt", alpha_blend, WGPUColorWriteMask_All, false},
    {"quad_alpha", "vs_main", "fs_main", alpha_blend, WGPUColorWriteMask_All, false},
    {"quad_additive", "vs_main", "fs_main", additive_blend, WGPUColorWriteMask_All, false},
    {"quad_multiply", "vs_main", "fs_main", multiply_blend, WGPUColorWriteMask_All, false},
    {"quad_screen", "vs_main", "fs_main", screen_blend, WGPUColorWriteMask_All, false},
    {"quad_copy", "vs_main", "fs_main", copy_blend, WGPUColorWriteMask_All, false},
    {"quad_alpha_rgb_only", "vs_main", "fs_main", alpha_blend, rgb_mask, false},
    {"quad_source_atop", "vs_main", "fs_source_atop", source_atop_blend, WGPUColorWriteMask_All, false},
    {"tri_pipeline", "vs_tri", "fs_main", alpha_blend, WGPUColorWriteMask_All, true},
    {"tri_pipeline", "vs_tri", "fs_source_atop", source_atop_blend, WGPUColorWriteMask_All, true},
    {"quad_solid_alpha", "vs_flat", "fs_solid", alpha_blend, WGPUColorWriteMask_All, false},
    {"quad_sprite_alpha", "vs_flat", "fs_sprite", alpha_blend, WGPUColorWriteMask_All, false},
    {"quad_glyph_alpha", "vs_glyph", "fs_glyph", alpha_blend, WGPUColorWriteMask_All, false},
}};

constexpr WGPUVertexAttribute attribute(WGPUVertexFormat format, uint64_t offset, uint32_t location) {
    return WGPUVertexAttribute{nullptr, format, offset, location};
}

// Location 0 is the corner of the unit quad; the instance attributes therefore start at 1.
const WGPUVertexAttribute unit_quad_attributes[] = {attribute(WGPUVertexFormat_Float32x2, 0, 0)};
// Offsets come from the struct, but formats and locations must be kept in step with the shader by
// hand. The trailing pad has no attribute and counts only in the stride.
const WGPUVertexAttribute instance_attributes[] = {
    attribute(WGPUVertexFormat_Float32x2, offsetof(QuadInstance, quad_pos), 1),
    attribute(WGPUVertexFormat_Float32x2, offsetof(QuadInstance, quad_size), 2),
    attribute(WGPUVertexFormat_Float32x4, offsetof(QuadInstance, color), 3),
    attribute(WGPUVertexFormat_Float32x2, offsetof(QuadInstance, uv_pos), 4),
    attribute(WGPUVertexFormat_Float32x2, offsetof(QuadInstance, uv_size), 5),
    attribute(WGPUVertexFormat_Float32, offsetof(QuadInstance, mode), 6),
    attribute(WGPUVertexFormat_Float32, offsetof(QuadInstance, rotation), 7),
    attribute(WGPUVertexFormat_Float32, offsetof(QuadInstance, extra), 8),
};
const WGPUVertexAttribute tri_attributes[] = {
    attribute(WGPUVertexFormat_Float32x2, offsetof(TriVertex, pos), 0),
    attribute(WGPUVertexFormat_Float32x2, offsetof(TriVertex, uv), 1),
    attribute(WGPUVertexFormat_Float32x4, offsetof(TriVertex, color), 2),
    attribute(WGPUVertexFormat_Float32, offsetof(TriVertex, mode), 3),
};

// Slot 0 steps once per vertex through the corners, 8 bytes for two floats; slot 1 steps once per
// quad. Custom-shader pipelines use the same pair, so a change here reaches them too.
const std::array<WGPUVertexBufferLayout, 2> quad_layouts{{
    {nullptr, WGPUVertexStepMode_Vertex, 8, 1, unit_quad_attributes},
    {nullptr, WGPUVertexStepMode_Instance, sizeof(QuadInstance), std::size(instance_attributes), instance_attributes},
}};
const WGPUVertexBufferLayout tri_layout{nullptr, WGPUVertexStepMode_Vertex, sizeof(TriVertex),
                                        std::size(tri_attributes), tri_attributes};

// Two triangles cover the unit square: (0,0) (1,0) (0,1) and (1,0) (1,1) (0,1). A quad is drawn as
// six vertices without an index buffer.
constexpr float unit_quad[12] = {0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 1};
constexpr uint8_t white_texel[4] = {255, 255, 255, 255};

// `flat`: the pipeline's stages are the small ones, whose gamma encoding is a pipeline constant.
AsyncPipeline build_pipeline(WGPUDevice device, WGPUShaderModule module, WGPUPipelineLayout layout,
                              WGPUTextureFormat format, const PipelineSpec& spec, bool flat) {
    WGPUColorTargetState target{};
    target.format = format;
    target.blend = &spec.blend;
    target.writeMask = spec.write_mask;

    // A target without sRGB encoding has the shader encode what it writes.
    WGPUConstantEntry encode{};
    encode.key = string_view("flat_encodes_gamma");
    encode.value = is_srgb_format(format) ? 0.0 : 1.0;
    WGPUFragmentState fragment{};
    fragment.module = module;
    fragment.entryPoint = string_view(spec.fragment_entry);
    // WebGPU rejects a constant the module does not declare, so the key goes only to the small
    // stages.
    fragment.constantCount = flat ? 1 : 0;
    fragment.constants = flat ? &encode : nullptr;
    fragment.targetCount = 1;
    fragment.targets = &target;

    WGPURenderPipelineDescriptor desc{};
    desc.label = string_view(spec.label);
    desc.layout = layout;
    desc.vertex.module = module;
    desc.vertex.entryPoint = string_view(spec.vertex_entry);
    // Meshes bring their own vertices in slot 0; everything else reads the unit quad there and the
    // instances in slot 1.
    if (spec.triangles) {
        desc.vertex.bufferCount = 1;
        desc.vertex.buffers = &tri_layout;
    } else {
        desc.vertex.bufferCount = quad_layouts.size();
        desc.vertex.buffers = quad_layouts.data();
    }
    desc.primitive.topology = WGPUPrimitiveTopology_TriangleList;
    desc.primitive.stripIndexFormat = WGPUIndexFormat_Undefined;
    desc.primitive.frontFace = WGPUFrontFace_CCW;
    // Without culling, meshes of either winding and mirrored quads are drawn, so the front face
    // chosen above has no effect on what is visible.
    desc.primitive.cullMode = WGPUCullMode_None;
    desc.multisample.count = 1;
    desc.multisample.mask = 0xFFFFFFFFu;
    desc.fragment = &fragment;
    // The descriptor points at locals of this function, which is enough because start passes it to
    // Dawn before returning.
    return AsyncPipeline::start(device, desc);
}

}  // namespace

// Until done is set, the other fields hold no answer. The status begins as an error, so an outcome
// that was never filled cannot read as success.
struct AsyncPipeline::Outcome {
    bool done = false;
    WGPUCreatePipelineAsyncStatus status = WGPUCreatePipelineAsyncStatus_InternalError;
    RenderPipeline pipeline;
    std::string message;
};

namespace {

// WaitAnyOnly: Dawn runs this inside our bounded wait, or with "cancelled" when the device goes
// first. It owns the heap copy of the shared outcome it was given, so a GPU state dropped before
// the wait cannot leave it dangling.
void on_pipeline_created(WGPUCreatePipelineAsyncStatus status, WGPURenderPipeline pipeline, WGPUStringView message,
                         void* userdata1, void*) {
    std::unique_ptr<std::shared_ptr<AsyncPipeline::Outcome>> outcome(
        static_cast<std::shared_ptr<AsyncPipeline::Outcome>*>(userdata1));
    (*outcome)->status = status;
    (*outcome)->pipeline = RenderPipeline(pipeline);
    (*outcome)->message = to_string(message);
    (*outcome)->done = true;
}

}  // namespace

AsyncPipeline::~AsyncPipeline() = default;

// The callback gets its own reference to the outcome rather than a pointer to the AsyncPipeline,
// since that object is moved on return and again into the pipelines array.
AsyncPipeline AsyncPipeline::start(WGPUDevice device, const WGPURenderPipelineDescriptor& desc) {
    AsyncPipeline p;
    p.m_outcome = std::make_shared<Outcome>();
    WGPUCreateRenderPipelineAsyncCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = on_pipeline_created;
    cb.userdata1 = new std::shared_ptr<Outcome>(p.m_outcome);
    p.m_future = wgpuDeviceCreateRenderPipelineAsync(device, &desc, cb);
    return p;
}

// May be called again after any result. After success it returns the stored pipeline at once;
// after a timeout the outcome stays, so a later call goes on waiting for the same compile; after a
// failure every call gives the same error again. Once take has handed the pipeline over, neither
// member is left and the call reports it as never created.
Result<WGPURenderPipeline> AsyncPipeline::wait(WGPUInstance instance, std::chrono::nanoseconds timeout,
                                               std::string_view label) {
    if (m_pipeline) return m_pipeline.get();
    if (!m_outcome) return Error::msg("pipeline {} was never created", label);
    if (!m_outcome->done) TRY_CTX(wait_for(instance, m_future, timeout, "pipeline creation"), "pipeline {}", label);
    if (!m_outcome->done) return Error::msg("pipeline {}: creation finished without a result", label);
    // A success status with a null pipeline counts as a failure too, the same test that failed
    // makes.
    if (m_outcome->status != WGPUCreatePipelineAsyncStatus_Success || !m_outcome->pipeline)
        return Error::msg("creating pipeline {} failed (status {}): {}", label, static_cast<uint32_t>(m_outcome->status),
                          m_outcome->message);
    // From here on the pipeline alone marks this object as started and finished, so the outcome
    // can go.
    m_pipeline = std::move(m_outcome->pipeline);
    m_outcome.reset();
    return m_pipeline.get();
}

// False for one never started, where settle answers true because there is nothing to wait for. A
// true result does not make get non-null; wait still has to take the pipeline.
bool AsyncPipeline::finished(WGPUInstance instance) {
    if (m_pipeline) return true;
    if (!m_outcome) return false;
    // A zero wait runs the callback when Dawn is done; "timed out" only means not yet.
    if (!m_outcome->done) (void)wait_for(instance, m_future, std::chrono::nanoseconds::zero(), "pipeline creation");
    return m_outcome->done;
}

// Stays true once set, because only a successful wait drops the outcome. It polls nothing, so a
// failure shows up only after finished, settle or wait has let the callback run.
bool AsyncPipeline::failed() const {
    return !m_pipeline && m_outcome && m_outcome->done &&
           (m_outcome->status != WGPUCreatePipelineAsyncStatus_Success || !m_outcome->pipeline);
}

bool AsyncPipeline::settle(WGPUInstance instance, std::chrono::nanoseconds timeout) {
    if (m_pipeline || !m_outcome) return true;
    // A timeout is no failure here: the caller looks again next frame.
    if (!m_outcome->done) (void)wait_for(instance, m_future, timeout, "pipeline creation");
    return m_outcome->done;
}

namespace {

// Callers check started first: a second start would replace an entry whose compile may still be
// running. r.format and r.pipeline_layout must be set by then.
void start_pipeline(QuadResources& r, WGPUDevice device, size_t i) {
    const bool flat = (first_pipelines & pipeline_bit(static_cast<QuadPipelineId>(i))) != 0;
    // The whole source is parsed at most once per state, as the module is kept for the other
    // pipelines.
    if (!flat && !r.module) r.module = create_wgsl_module(device, quad_shader_wgsl(), "shader");
    WGPUShaderModule module = flat ? r.flat_module.get() : r.module.get();
    r.pipelines[i] = build_pipeline(device, module, r.pipeline_layout.get(), r.format, specs[i], flat);
}

}  // namespace

// The time limit applies to each pipeline, so several stuck compiles can add up to more than one
// limit. The first error ends the call; the others go on compiling and a later call finds them
// started. A failed pipeline still counts as started, so it is not retried and gives its error
// each time it is needed.
Result<void> ensure_pipelines(QuadResources& r, WGPUDevice device, WGPUInstance instance, QuadPipelineMask needed) {
    // All the missing ones start before the first wait, so they compile side by side.
    for (size_t i = 0; i < r.pipelines.size(); ++i)
        if ((needed & pipeline_bit(static_cast<QuadPipelineId>(i))) && !r.pipelines[i].started())
            start_pipeline(r, device, i);
    for (size_t i = 0; i < r.pipelines.size(); ++i) {
        if (!(needed & pipeline_bit(static_cast<QuadPipelineId>(i))) || r.pipelines[i].get()) continue;
        TRY(r.pipelines[i].wait(instance, pipeline_creation_timeout, specs[i].label));
    }
    return ok();
}

void warm_pipelines(QuadResources& r, WGPUDevice device, WGPUInstance instance) {
    size_t compiling = 0;
    // Asking finished also runs the callbacks that are due, so compiles that have ended, even in
    // failure, free their place in the count.
    for (AsyncPipeline& p : r.pipelines)
        if (p.started() && !p.get() && !p.finished(instance)) ++compiling;
    const size_t general = static_cast<size_t>(general_pipeline);
    // With all three first pipelines still compiling the count is 3, above the limit of 2, and
    // nothing starts. When one is left, the general pipeline starts, the count reaches 2 and the
    // loop below does nothing this frame.
    if (compiling < background_pipeline_compiles && !r.pipelines[general].started()) {
        start_pipeline(r, device, general);
        ++compiling;
    }
    for (size_t i = 0; i < r.pipelines.size() && compiling < background_pipeline_compiles; ++i) {
        if (r.pipelines[i].started()) continue;
        start_pipeline(r, device, i);
        ++compiling;
    }
}

void take_finished_pipelines(QuadResources& r, WGPUInstance instance) {
    if (r.all_settled) return;  // nothing is left compiling
    bool settled = true;
    for (size_t i = 0; i < r.pipelines.size(); ++i) {
        AsyncPipeline& p = r.pipelines[i];
        // Since finished has just returned true, this wait only moves the result out. Its error is
        // dropped because failed keeps reporting it.
        if (p.started() && !p.get() && !p.failed() && p.finished(instance))
            (void)p.wait(instance, std::chrono::nanoseconds::zero(), specs[i].label);
        // A pipeline not yet started is neither made nor failed, so the whole set settles only
        // after each has been started.
        settled = settled && (p.get() || p.failed());
    }
    if (!settled) return;
    // Said once, when the last background compile has landed: what a run holds from then on is
    // its own.
    r.all_settled = true;
    log::info(log_target, "quad pipelines: all {} settled", r.pipelines.size());
}

// Readiness is judged by get, so a compiled pipeline counts only after ensure_pipelines or
// take_finished_pipelines has taken it. When the cheaper one failed, the general one is returned
// even if it is not ready, and the caller must still ensure it.
QuadPipelineId cheaper_or_general(const QuadResources& r, QuadPipelineId cheaper) {
    const AsyncPipeline& own = r.pipelines[static_cast<size_t>(cheaper)];
    if (own.get()) return cheaper;
    if (own.failed() || r.pipeline(general_pipeline)) return general_pipeline;
    return cheaper;
}

uint32_t uniform_stride_for(uint32_t alignment) {
    constexpr uint32_t size = sizeof(Uniforms);
    if (alignment == 0) return size;
    // Rounds up by integer division: for an alignment of 256, (112 + 255) / 256 is 1, giving 256;
    // for 64, 175 / 64 is 2, giving 128.
    return (size + alignment - 1) / alignment * alignment;
}

std::span<const PipelineSpec, quad_pipeline_count> quad_pipeline_specs() { return specs; }

std::span<const WGPUVertexBufferLayout, 2> quad_vertex_layouts() { return quad_layouts; }

WGPUBindGroupLayoutEntry quad_uniform_layout_entry() {
    WGPUBindGroupLayoutEntry entry{};
    entry.binding = 0;
    entry.visibility = WGPUShaderStage_Vertex | WGPUShaderStage_Fragment;
    entry.buffer.type = WGPUBufferBindingType_Uniform;
    // One bind group serves every slot; a draw selects its block by an offset that is a multiple
    // of uniform_stride.
    entry.buffer.hasDynamicOffset = 1;
    entry.buffer.minBindingSize = sizeof(Uniforms);
    return entry;
}

WGPUBindGroupLayoutEntry quad_texture_layout_entry() {
    WGPUBindGroupLayoutEntry entry{};
    entry.binding = 0;
    entry.visibility = WGPUShaderStage_Fragment;
    // This type accepts float textures whether or not their format can be filtered, but the shader
    // cannot read them through a filtering sampler.
    entry.texture.sampleType = WGPUTextureSampleType_UnfilterableFloat;
    entry.texture.viewDimension = WGPUTextureViewDimension_2D;
    entry.texture.multisampled = 0;
    return entry;
}

// The entry passed in should have binding 0, which is where make_quad_bind_group puts its
// resource. The seven samplers after it take bindings 992 to 998.
BindGroupLayout make_quad_layout(WGPUDevice device, std::string_view label, const WGPUBindGroupLayoutEntry& entry) {
    std::array<WGPUBindGroupLayoutEntry, quad_layout_size> entries{};
    entries[0] = entry;
    for (uint32_t i = 1; i < quad_layout_size; ++i) {
        entries[i].binding = quad_padding_binding + i - 1;
        entries[i].visibility = WGPUShaderStage_None;
        entries[i].sampler.type = WGPUSamplerBindingType_Filtering;
    }
    WGPUBindGroupLayoutDescriptor desc{};
    desc.label = string_view(label);
    desc.entryCount = entries.size();
    desc.entries = entries.data();
    return BindGroupLayout(wgpuDeviceCreateBindGroupLayout(device, &desc));
}

// The layout must come from make_quad_layout, and r.padding_sampler must already exist: WebGPU
// wants a resource for each binding of the layout, including those no stage sees.
BindGroup make_quad_bind_group(WGPUDevice device, const QuadResources& r, WGPUBindGroupLayout layout,
                               std::string_view label, const WGPUBindGroupEntry& entry) {
    std::array<WGPUBindGroupEntry, quad_layout_size> entries{};
    entries[0] = entry;
    // Set here, so callers fill in only the resource.
    entries[0].binding = 0;
    for (uint32_t i = 1; i < quad_layout_size; ++i) {
        entries[i].binding = quad_padding_binding + i - 1;
        entries[i].sampler = r.padding_sampler.get();
    }
    WGPUBindGroupDescriptor desc{};
    desc.label = string_view(label);
    desc.layout = layout;
    desc.entryCount = entries.size();
    desc.entries = entries.data();
    return BindGroup(wgpuDeviceCreateBindGroup(device, &desc));
}

const WGPUBlendState& quad_alpha_blend() { return alpha_blend; }

Uniforms default_uniforms(float width, float height, bool gamma_correct) {
    // Zeroed fields already mean a flat pass: projected is 0 and a scissor w of 0 stands for none.
    Uniforms u{};
    u.screen_size[0] = width;
    u.screen_size[1] = height;
    u.gamma_correct = gamma_correct ? 1.0f : 0.0f;
    return u;
}

Result<QuadResources> build_quad_resources(WGPUDevice device, WGPUQueue queue, WGPUTextureFormat format,
                                           uint32_t alignment, bool gamma_correct) {
    QuadResources r;
    r.flat_module = create_wgsl_module(device, flat_quad_shader_wgsl(), "flat_shader");
    if (!r.flat_module) return Error::msg("creating the quad shader module failed");
    // start_pipeline reads the format for the colour target and for the gamma constant, so it is
    // set before the first compile starts.
    r.format = format;

    r.uniform_bgl = make_quad_layout(device, "uniform_bgl", quad_uniform_layout_entry());
    r.font_bgl = make_quad_layout(device, "font_bgl", quad_texture_layout_entry());

    // The order fixes the group numbers: uniforms are group 0, the texture is group 1.
    const WGPUBindGroupLayout groups[] = {r.uniform_bgl.get(), r.font_bgl.get()};
    WGPUPipelineLayoutDescriptor pl_desc{};
    pl_desc.label = string_view("pipeline_layout");
    pl_desc.bindGroupLayoutCount = 2;
    pl_desc.bindGroupLayouts = groups;
    r.pipeline_layout = PipelineLayout(wgpuDeviceCreatePipelineLayout(device, &pl_desc));

    // Dawn compiles these on its own threads while the buffers, textures and bind groups below
    // are made (the first bind group and the first upload each allocate a pool), and while
    // start-up goes on; the rest wait for frames to run, so they do not hold back the first frame's.
    for (size_t i = 0; i < specs.size(); ++i)
        if (first_pipelines & pipeline_bit(static_cast<QuadPipelineId>(i))) start_pipeline(r, device, i);

    WGPUBufferDescriptor verts_desc{};
    verts_desc.label = string_view("quad_verts");
    verts_desc.usage = WGPUBufferUsage_Vertex | WGPUBufferUsage_CopyDst;
    verts_desc.size = sizeof(unit_quad);
    r.quad_verts = Buffer(wgpuDeviceCreateBuffer(device, &verts_desc));
    wgpuQueueWriteBuffer(queue, r.quad_verts.get(), 0, unit_quad, sizeof(unit_quad));

    r.uniform_stride = uniform_stride_for(alignment);
    WGPUBufferDescriptor uniform_desc{};
    uniform_desc.label = string_view("uniforms");
    uniform_desc.usage = WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst;
    // Room for each slot at the aligned stride: 64 slots of 256 bytes make 16 KiB.
    uniform_desc.size = uint64_t{r.uniform_stride} * r.uniform_slots;
    r.uniforms = Buffer(wgpuDeviceCreateBuffer(device, &uniform_desc));
    const Uniforms initial = default_uniforms(1280.0f, 800.0f, gamma_correct);
    // Fills slot 0 only. written_uniforms stays empty, so it makes no claim about what the buffer
    // holds.
    wgpuQueueWriteBuffer(queue, r.uniforms.get(), 0, &initial, sizeof(initial));

    WGPUSamplerDescriptor padding_desc{};
    padding_desc.label = string_view("padding_sampler");
    padding_desc.lodMaxClamp = 32.0f;
    // WebGPU requires at least 1 here, so the zeroed descriptor alone would be rejected.
    padding_desc.maxAnisotropy = 1;
    r.padding_sampler = Sampler(wgpuDeviceCreateSampler(device, &padding_desc));

    WGPUBindGroupEntry uniform_bind{};
    uniform_bind.buffer = r.uniforms.get();
    // The size is one block, not the whole buffer: the dynamic offset is added to this range,
    // which must still end inside the buffer.
    uniform_bind.size = sizeof(Uniforms);
    r.uniform_bg = make_quad_bind_group(device, r, r.uniform_bgl.get(), "uniform_bg", uniform_bind);

    // One opaque white texel lets group 1 be bound when a draw has no texture of its own, since
    // the pipeline layout asks for both groups.
    WGPUTextureDescriptor tex_desc{};
    tex_desc.label = string_view("placeholder_tex");
    tex_desc.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
    tex_desc.dimension = WGPUTextureDimension_2D;
    tex_desc.size = {1, 1, 1};
    tex_desc.format = WGPUTextureFormat_RGBA8Unorm;
    tex_desc.mipLevelCount = 1;
    tex_desc.sampleCount = 1;
    r.placeholder_tex = Texture(wgpuDeviceCreateTexture(device, &tex_desc));
    WGPUTexelCopyTextureInfo dst{};
    dst.texture = r.placeholder_tex.get();
    dst.aspect = WGPUTextureAspect_All;
    WGPUTexelCopyBufferLayout layout{0, 4, 1};
    WGPUExtent3D one{1, 1, 1};
    wgpuQueueWriteTexture(queue, &dst, white_texel, sizeof(white_texel), &layout, &one);
    r.placeholder_view = TextureView(wgpuTextureCreateView(r.placeholder_tex.get(), nullptr));

    WGPUBindGroupEntry font_bind{};
    font_bind.textureView = r.placeholder_view.get();
    r.font_bg = make_quad_bind_group(device, r, r.font_bgl.get(), "font_bg", font_bind);

    // Pipelines are not checked here, as they may still be compiling; their failures come out of
    // wait.
    if (!r.quad_verts || !r.uniforms || !r.padding_sampler || !r.uniform_bgl || !r.uniform_bg || !r.placeholder_tex ||
        !r.placeholder_view || !r.font_bgl || !r.font_bg || !r.pipeline_layout)
        return Error::msg("creating the quad renderer's resources failed");
    return r;
}

// The full-viewport pipeline and the three of first_pipelines have no blend mode, so this never
// returns them.
QuadPipelineId quad_pipeline_for_blend_mode(uint32_t blend_mode) {
    switch (blend_mode) {
    case 1: return QuadPipelineId::Additive;
    case 2: return QuadPipelineId::Multiply;
    case 3: return QuadPipelineId::Screen;
    case 4: return QuadPipelineId::Copy;
    case 5: return QuadPipelineId::AlphaRgbOnly;
    case 6: return QuadPipelineId::SourceAtop;
    default: return QuadPipelineId::Alpha;
    }
}

// Modes 1 to 5 fall back to alpha for meshes: mode 1 is Additive for a quad but plain Tri here.
QuadPipelineId tri_pipeline_for_blend_mode(uint32_t blend_mode) {
    return blend_mode == 6 ? QuadPipelineId::TriSourceAtop : QuadPipelineId::Tri;
}

}  // namespace quorvane::gpu

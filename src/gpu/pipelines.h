#pragma once
// The GPU formats the frame renderer fills and the quad shader reads, and the twelve quad and
// mesh pipelines built once per GPU state for its colour format.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "gpu/gpu_objects.h"

namespace quorvane::gpu {

// One instanced quad, read per instance at shader locations 1 to 8.
struct QuadInstance {
    float quad_pos[2];   // top-left, pixels of the current plane
    float quad_size[2];  // pixels
    float color[4];      // straight alpha
    float uv_pos[2];
    float uv_size[2];
    float mode;      // fragment mode 0..11
    float rotation;  // radians about the centre; |r| <= 0.0001 means none
    float extra;     // stroke ratio, mip level count or bilinear flag, by mode
    float _pad;
};
static_assert(sizeof(QuadInstance) == 64);
static_assert(offsetof(QuadInstance, color) == 16);
static_assert(offsetof(QuadInstance, uv_pos) == 32);
static_assert(offsetof(QuadInstance, mode) == 48);
static_assert(offsetof(QuadInstance, extra) == 56);

// One mesh vertex, locations 0 to 3.
struct TriVertex {
    float pos[2];
    float uv[2];
    float color[4];
    float mode;  // 0 solid, 9 textured modulate-2x
    float _pad[3];
};
static_assert(sizeof(TriVertex) == 48);
static_assert(offsetof(TriVertex, mode) == 32);

// The per-pass uniform block. Three scalar pads keep `scissor` at 96: a vec3 would align to 16.
struct Uniforms {
    float screen_size[2];
    float gamma_correct;  // 1: target is not sRGB, the shader encodes gamma
    float time;           // seconds since the GPU state was created
    float view_proj[16];  // column-major, used only when projected
    float projected;
    float _pad0, _pad1, _pad2;
    float scissor[4];  // projected passes only; w <= 0 means none
};
static_assert(sizeof(Uniforms) == 112);
static_assert(offsetof(Uniforms, view_proj) == 16);
static_assert(offsetof(Uniforms, projected) == 80);
static_assert(offsetof(Uniforms, scissor) == 96);

constexpr uint32_t uniform_slots = 64;

// 112 bytes rounded up to the device's uniform offset alignment (112 itself for 0).
uint32_t uniform_stride_for(uint32_t min_uniform_offset_alignment);

// The built-in pipelines, in building order.
enum class QuadPipelineId : uint8_t {
    FullViewportRt, Alpha, Additive, Multiply, Screen, Copy, AlphaRgbOnly, SourceAtop, Tri, TriSourceAtop,
    SolidAlpha,   // plain rectangles, alpha-blended
    SpriteAlpha,  // sprites read at the base level without filtering, alpha-blended
    GlyphAlpha,   // text from the glyph atlas, alpha-blended
};
constexpr size_t quad_pipeline_count = 13;

// What distinguishes the pipelines; everything else about them is shared.
struct PipelineSpec {
    std::string_view label;
    std::string_view vertex_entry;
    std::string_view fragment_entry;
    WGPUBlendState blend;
    WGPUColorWriteMask write_mask;
    bool triangles;  // mesh vertex layout instead of the unit quad plus instances
};
// Indexed by QuadPipelineId.
std::span<const PipelineSpec, quad_pipeline_count> quad_pipeline_specs();

// Every wait for a pipeline still compiling is bounded by this.
constexpr std::chrono::seconds pipeline_creation_timeout{10};

// One pipeline created asynchronously: Dawn compiles it on its own threads, and the first frame
// that draws with it waits for it.
class AsyncPipeline {
public:
    struct Outcome;  // filled by Dawn's callback
    AsyncPipeline() = default;
    AsyncPipeline(AsyncPipeline&&) noexcept = default;
    AsyncPipeline& operator=(AsyncPipeline&&) noexcept = default;
    ~AsyncPipeline();

    static AsyncPipeline start(WGPUDevice, const WGPURenderPipelineDescriptor&);
    // Waits at most `timeout` on `instance` for the pipeline; an error when it failed or timed out.
    Result<WGPURenderPipeline> wait(WGPUInstance, std::chrono::nanoseconds timeout, std::string_view label);
    // The pipeline once `wait` has succeeded; null before.
    WGPURenderPipeline get() const { return m_pipeline.get(); }
    // Whether `start` was called on this one.
    bool started() const { return m_pipeline || m_outcome; }
    // Whether Dawn has finished it, successfully or not, asking without waiting.
    bool finished(WGPUInstance);
    // Whether Dawn has answered that it could not make it; never true before `finished` or `wait`.
    bool failed() const;
    // Waits at most `timeout`; true once Dawn has answered, when `wait` returns at once.
    bool settle(WGPUInstance, std::chrono::nanoseconds timeout);
    // The pipeline, handed over once `wait` has succeeded.
    RenderPipeline take() { return std::move(m_pipeline); }

private:
    RenderPipeline m_pipeline;
    std::shared_ptr<Outcome> m_outcome;  // until the wait took its result
    WGPUFuture m_future{};
};

// The quad renderer's fixed resources.
struct QuadResources {
    Buffer quad_verts;
    Buffer uniforms;
    // The leading bytes of `uniforms` as last written; whoever writes it otherwise clears this.
    std::vector<uint8_t> written_uniforms;
    uint32_t uniform_stride = 0;
    uint32_t uniform_slots = gpu::uniform_slots;
    BindGroupLayout uniform_bgl;
    BindGroup uniform_bg;
    Texture placeholder_tex;
    TextureView placeholder_view;
    BindGroupLayout font_bgl;
    BindGroup font_bg;
    Sampler padding_sampler;  // what every bind group of the two layouts binds past binding 0
    PipelineLayout pipeline_layout;
    // The small stages of first_pipelines; the whole source, parsed when the first of the
    // others starts.
    ShaderModule flat_module;
    ShaderModule module;
    WGPUTextureFormat format = WGPUTextureFormat_Undefined;
    std::array<AsyncPipeline, quad_pipeline_count> pipelines;  // indexed by QuadPipelineId
    bool all_settled = false;  // every pipeline made or failed, said once in the log

    // The pipeline once `ensure_pipelines` has waited for it; null before.
    WGPURenderPipeline pipeline(QuadPipelineId id) const { return pipelines[static_cast<size_t>(id)].get(); }
};

// Bit i stands for QuadPipelineId i.
using QuadPipelineMask = uint32_t;
constexpr QuadPipelineMask pipeline_bit(QuadPipelineId id) { return QuadPipelineMask{1} << static_cast<uint32_t>(id); }
constexpr QuadPipelineMask all_quad_pipelines = (QuadPipelineMask{1} << quad_pipeline_count) - 1;

// Pipelines that only draw what the general alpha one draws, more cheaply: rectangles, 1:1
// sprites and text, what nearly every frame is made of. Their stages are small and compile in a
// fraction of the general one's time, so they start with the GPU state and the first frames wait
// only for them; a frame that needs the general one waits for it. Once the general one is ready,
// a batch whose own pipeline is not (or failed) draws with the general one.
constexpr QuadPipelineMask first_pipelines = pipeline_bit(QuadPipelineId::SolidAlpha) |
                                             pipeline_bit(QuadPipelineId::SpriteAlpha) |
                                             pipeline_bit(QuadPipelineId::GlyphAlpha);
// The rest start in the background once frames run (warm_pipelines), the general one first, or
// when a frame first needs one.
constexpr QuadPipelineId general_pipeline = QuadPipelineId::Alpha;
// Background compiles running at once. Releasing the device waits for every compile in flight,
// and on a software rasteriser compiles compete with the frame for the CPU, so few run at once.
constexpr size_t background_pipeline_compiles = 2;

// Starts the pipelines in `needed` not started yet, then waits, each at most
// pipeline_creation_timeout, for those still compiling. Waits happen on `instance`, the GPU
// state's wait instance.
Result<void> ensure_pipelines(QuadResources&, WGPUDevice, WGPUInstance, QuadPipelineMask needed);

// Once per frame: starts the next pipelines not started yet (general_pipeline first) while
// fewer than background_pipeline_compiles are compiling. Never waits.
void warm_pipelines(QuadResources&, WGPUDevice, WGPUInstance);

// Takes over the pipelines Dawn has finished compiling, without waiting. One that failed stays
// unusable; for first_pipelines the general one then draws instead.
void take_finished_pipelines(QuadResources&, WGPUInstance);

// The pipeline to draw with where `cheaper` (one of first_pipelines) would do: it once compiled,
// the general one when only that is ready or `cheaper` failed, else `cheaper`, to wait for.
QuadPipelineId cheaper_or_general(const QuadResources&, QuadPipelineId cheaper);

// The initial block of slot 0 and the shape of every later one.
Uniforms default_uniforms(float width, float height, bool gamma_correct);

// Builds every fixed resource for `format` and starts compiling first_pipelines. Dawn reports its
// own validation errors through the device's error callback; the only failure returned here is a
// missing object.
Result<QuadResources> build_quad_resources(WGPUDevice, WGPUQueue, WGPUTextureFormat format,
                                           uint32_t min_uniform_offset_alignment, bool gamma_correct);

// The pipeline of a draw-list blend mode 0..6; anything else draws as alpha.
QuadPipelineId quad_pipeline_for_blend_mode(uint32_t blend_mode);
// Meshes only distinguish source-atop (6) from alpha.
QuadPipelineId tri_pipeline_for_blend_mode(uint32_t blend_mode);

// The vertex buffer layouts custom-shader pipelines reuse: slot 0 unit quad, slot 1 instances.
std::span<const WGPUVertexBufferLayout, 2> quad_vertex_layouts();

// The two bind group layouts of every quad pipeline: group 0 the frame uniforms (dynamic
// offset), group 1 one unfilterable texture, each at binding 0. Guest shaders are checked
// against the same ones.
WGPUBindGroupLayoutEntry quad_uniform_layout_entry();
WGPUBindGroupLayoutEntry quad_texture_layout_entry();

// Dawn's Vulkan backend allocates a whole pool of descriptor sets with a layout's first bind
// group, 512 descriptors' worth: 512 sets of a one-entry layout. A software rasteriser backs
// each set with memory of its own, about 20 us apiece, so each quad layout's first bind group
// cost 10-12 ms before the first frame could draw. Filling the layouts up to quad_layout_size
// descriptors with samplers that no shader stage sees makes those pools 64 sets.
constexpr uint32_t quad_layout_size = 8;
// The first of the unseen samplers' bindings, far from any a shader means; the rest follow.
constexpr uint32_t quad_padding_binding = 992;
// A layout of `entry` (at binding 0) and the unseen samplers.
BindGroupLayout make_quad_layout(WGPUDevice, std::string_view label, const WGPUBindGroupLayoutEntry& entry);
// A bind group of one of the quad layouts: `entry` at binding 0, r.padding_sampler at the rest.
BindGroup make_quad_bind_group(WGPUDevice, const QuadResources& r, WGPUBindGroupLayout, std::string_view label,
                               const WGPUBindGroupEntry& entry);
// The blend of the alpha pipeline, which custom-shader pipelines share.
const WGPUBlendState& quad_alpha_blend();

}  // namespace quorvane::gpu

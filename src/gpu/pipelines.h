#pragma once
// The GPU formats the frame renderer fills and the quad shader reads, and the ten quad and
// mesh pipelines built once per GPU state for its colour format.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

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

// What distinguishes the ten pipelines; everything else about them is shared.
struct PipelineSpec {
    std::string_view label;
    std::string_view vertex_entry;
    std::string_view fragment_entry;
    WGPUBlendState blend;
    WGPUColorWriteMask write_mask;
    bool triangles;  // mesh vertex layout instead of the unit quad plus instances
};
// In building order: full_viewport_rt, quad_alpha, quad_additive, quad_multiply, quad_screen,
// quad_copy, quad_alpha_rgb_only, quad_source_atop, tri_pipeline, tri_source_atop.
std::span<const PipelineSpec, 10> quad_pipeline_specs();

// The quad renderer's fixed resources.
struct QuadResources {
    Buffer quad_verts;
    Buffer uniforms;
    uint32_t uniform_stride = 0;
    uint32_t uniform_slots = gpu::uniform_slots;
    BindGroupLayout uniform_bgl;
    BindGroup uniform_bg;
    Texture placeholder_tex;
    TextureView placeholder_view;
    BindGroupLayout font_bgl;
    BindGroup font_bg;
    PipelineLayout pipeline_layout;
    RenderPipeline full_viewport_rt;
    RenderPipeline quad_alpha;
    RenderPipeline quad_additive;
    RenderPipeline quad_multiply;
    RenderPipeline quad_screen;
    RenderPipeline quad_copy;
    RenderPipeline quad_alpha_rgb_only;
    RenderPipeline quad_source_atop;
    RenderPipeline tri_pipeline;
    RenderPipeline tri_source_atop;
};

// The initial block of slot 0 and the shape of every later one.
Uniforms default_uniforms(float width, float height, bool gamma_correct);

// Builds every fixed resource for `format`. Dawn reports its own validation errors through the
// device's error callback; the only failure returned here is a missing object.
Result<QuadResources> build_quad_resources(WGPUDevice, WGPUQueue, WGPUTextureFormat format,
                                           uint32_t min_uniform_offset_alignment, bool gamma_correct);

// The pipeline of a draw-list blend mode 0..6; anything else draws as alpha.
WGPURenderPipeline quad_pipeline_for_blend_mode(const QuadResources&, uint32_t blend_mode);
// Meshes only distinguish source-atop (6) from alpha.
WGPURenderPipeline tri_pipeline_for_blend_mode(const QuadResources&, uint32_t blend_mode);

// The vertex buffer layouts custom-shader pipelines reuse: slot 0 unit quad, slot 1 instances.
std::span<const WGPUVertexBufferLayout, 2> quad_vertex_layouts();

}  // namespace quorvane::gpu

#pragma once
// The headset's virtual screen: the flat picture drawn once per frame into a mip-mapped texture
// at twice the logical size, then shown to each eye as one textured rectangle in the room.
// Made on the first headset frame with flat content and kept for the GPU state's life; frame
// thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "gpu/geometry.h"
#include "gpu/gpu_objects.h"

namespace quorvane::gpu {

struct GpuState;

// The uniform block of one eye's screen rectangle.
struct QuadUniforms {
    float m[16];    // column-major: virtual screen pixels to this eye's clip space
    float size[2];  // the virtual screen in its own pixels
    float _pad[2];
};
static_assert(sizeof(QuadUniforms) == 80);
static_assert(offsetof(QuadUniforms, size) == 64);

// One uniform slot per eye; a dynamic offset steps between them.
constexpr uint32_t screen_eye_slot_bytes = 256;
constexpr uint64_t screen_quad_uniform_bytes = 2048;  // eight eyes

std::string_view screen_quad_wgsl();

class VirtualScreen {
public:
    // The shader, layouts, pipelines, samplers, uniform buffer and its bind group. Waits for the
    // two pipelines, each at most pipeline_creation_timeout.
    static Result<std::unique_ptr<VirtualScreen>> create(GpuState&);
    ~VirtualScreen();
    VirtualScreen(const VirtualScreen&) = delete;
    VirtualScreen& operator=(const VirtualScreen&) = delete;

    // The texture at `width` × `height` with `levels` mip levels, recreated with its views and
    // bind groups when any of them changed.
    void ensure_texture(GpuState&, uint32_t width, uint32_t height, uint32_t levels);
    bool has_texture() const { return static_cast<bool>(m_texture); }
    uint32_t levels() const { return static_cast<uint32_t>(m_level_views.size()); }
    // The view of one level to draw into; null without a texture or past its levels.
    WGPUTextureView level_view(uint32_t level) const;
    uint64_t textures_made() const { return m_textures_made; }

    // One QuadUniforms block per eye, eye e at e × screen_eye_slot_bytes; at most eight.
    void write_eye_uniforms(GpuState&, std::span<const Mat4> eye_matrices, std::array<float, 2> screen_size);
    // Inside a pass on level `level`: averages level − 1 into it.
    void draw_mip(WGPURenderPassEncoder, uint32_t level) const;
    // Inside a pass on the frame target with the eye's viewport: the screen's rectangle.
    void draw_eye(WGPURenderPassEncoder, uint32_t eye) const;

private:
    VirtualScreen() = default;

    ShaderModule m_module;
    BindGroupLayout m_texture_bgl;
    BindGroupLayout m_quad_bgl;
    PipelineLayout m_quad_layout;
    PipelineLayout m_mip_layout;
    RenderPipeline m_quad_pipeline;
    RenderPipeline m_mip_pipeline;
    Sampler m_mip_sampler;
    Sampler m_eye_sampler;
    Buffer m_uniforms;
    BindGroup m_uniform_bg;

    Texture m_texture;
    uint32_t m_width = 0, m_height = 0;
    std::vector<TextureView> m_level_views;
    std::vector<BindGroup> m_level_bgs;  // each level's view with the mip sampler
    TextureView m_full_view;
    BindGroup m_full_bg;  // every level with the eye sampler
    uint64_t m_textures_made = 0;
};

}  // namespace quorvane::gpu

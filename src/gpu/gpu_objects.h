#pragma once
// Owners of Dawn objects and the GPU side of one guest texture handle.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/owned.h"
#include "gpu/webgpu_api.h"

namespace quorvane::gpu {

using Instance = core::Owned<WGPUInstance, wgpuInstanceRelease>;
using Adapter = core::Owned<WGPUAdapter, wgpuAdapterRelease>;
using Device = core::Owned<WGPUDevice, wgpuDeviceRelease>;
using Queue = core::Owned<WGPUQueue, wgpuQueueRelease>;
using Surface = core::Owned<WGPUSurface, wgpuSurfaceRelease>;
using Buffer = core::Owned<WGPUBuffer, wgpuBufferRelease>;
using Texture = core::Owned<WGPUTexture, wgpuTextureRelease>;
using Sampler = core::Owned<WGPUSampler, wgpuSamplerRelease>;
using TextureView = core::Owned<WGPUTextureView, wgpuTextureViewRelease>;
using BindGroup = core::Owned<WGPUBindGroup, wgpuBindGroupRelease>;
using BindGroupLayout = core::Owned<WGPUBindGroupLayout, wgpuBindGroupLayoutRelease>;
using PipelineLayout = core::Owned<WGPUPipelineLayout, wgpuPipelineLayoutRelease>;
using RenderPipeline = core::Owned<WGPURenderPipeline, wgpuRenderPipelineRelease>;
using ShaderModule = core::Owned<WGPUShaderModule, wgpuShaderModuleRelease>;
using QuerySet = core::Owned<WGPUQuerySet, wgpuQuerySetRelease>;
using CommandEncoder = core::Owned<WGPUCommandEncoder, wgpuCommandEncoderRelease>;
using CommandBuffer = core::Owned<WGPUCommandBuffer, wgpuCommandBufferRelease>;
using RenderPass = core::Owned<WGPURenderPassEncoder, wgpuRenderPassEncoderRelease>;
using ComputePipeline = core::Owned<WGPUComputePipeline, wgpuComputePipelineRelease>;
using ComputePass = core::Owned<WGPUComputePassEncoder, wgpuComputePassEncoderRelease>;

// A view of our own text for one Dawn call; the text must outlive the call.
inline WGPUStringView string_view(std::string_view text) { return WGPUStringView{text.data(), text.size()}; }

// Dawn's texts carry their length and need not end in NUL.
inline std::string to_string(WGPUStringView view) {
    if (view.data == nullptr) return {};
    if (view.length == WGPU_STRLEN) return std::string(view.data);
    return std::string(view.data, view.length);
}

// The GPU side of one texture handle: a guest texture, a render target or a compute colour
// texture. The renderer may keep the view and bind group alive past the entry (a frame in
// flight), hence the shared references.
struct GpuTexture {
    uint64_t uploaded_bytes = 0;  // level 0 plus every mip level; 0 for targets
    std::shared_ptr<TextureView> view;
    std::shared_ptr<BindGroup> bind_group;
    std::shared_ptr<Texture> texture;
    uint32_t width = 0;
    uint32_t height = 0;
    WGPUTextureFormat format = WGPUTextureFormat_Undefined;
    WGPUTextureUsage usage = 0;
    uint32_t level_count = 1;
    bool is_render_target = false;
};

// A compute pass's integer state texture; the pass builds its own bind groups from the view.
struct ComputeStateTexture {
    std::shared_ptr<Texture> texture;
    std::shared_ptr<TextureView> view;
};

}  // namespace quorvane::gpu

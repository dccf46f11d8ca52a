#pragma once
#include <cstdint>
#include <optional>

#include "gpu/compute.h"
#include "gpu/custom_shaders.h"
#include "gpu/render_targets.h"
#include "gpu/texture_cache.h"

// The host state's handle tables as the GPU layer reads them, for the per-frame uploads, the
// release of freed resources and the pruning of custom-shader pipelines. Each view lends the
// table it was made from for the current frame step only.
namespace quorvane::host {
struct HostState;
}

namespace quorvane::shell {

class HostTextureView final : public gpu::TextureSource {
public:
    explicit HostTextureView(const host::HostState& host) : m_host(host) {}
    // The slot's pixels as they stand; the span is empty once the CPU copy was released.
    std::optional<gpu::CpuTexture> live_texture(uint32_t handle) const override;

private:
    const host::HostState& m_host;
};

class HostRenderTargetView final : public gpu::RenderTargetTable {
public:
    explicit HostRenderTargetView(const host::HostState& host) : m_host(host) {}
    std::optional<gpu::TargetSize> live_render_target(uint32_t handle) const override;

private:
    const host::HostState& m_host;
};

class HostComputeTextureView final : public gpu::ComputeTextureTable {
public:
    explicit HostComputeTextureView(const host::HostState& host) : m_host(host) {}
    // Kinds other than state (0) and colour (1) give nothing.
    std::optional<gpu::ComputeTextureDesc> live_compute_texture(uint32_t handle) const override;

private:
    const host::HostState& m_host;
};

// Live when the handle is valid and its slot holds a WGSL source.
class HostShaderView final : public gpu::ShaderSourceTable {
public:
    explicit HostShaderView(const host::HostState& host) : m_host(host) {}
    std::optional<std::string_view> shader_source(uint32_t handle) const override;
    gpu::ShaderAcceptance acceptance(uint32_t handle) const override;
    gpu::ShaderWork work(uint32_t handle) const override;

private:
    const host::HostState& m_host;
};

class HostComputeShaderView final : public gpu::ComputeShaderTable {
public:
    explicit HostComputeShaderView(const host::HostState& host) : m_host(host) {}
    std::optional<std::string_view> compute_shader_source(uint32_t handle) const override;
    gpu::ShaderAcceptance acceptance(uint32_t handle) const override;
    gpu::ShaderWork work(uint32_t handle) const override;

private:
    const host::HostState& m_host;
};

// All five views over one host state.
struct HostGpuTables {
    explicit HostGpuTables(const host::HostState& host)
        : textures(host), render_targets(host), compute_textures(host), shaders(host), compute_shaders(host) {}
    HostTextureView textures;
    HostRenderTargetView render_targets;
    HostComputeTextureView compute_textures;
    HostShaderView shaders;
    HostComputeShaderView compute_shaders;
};

}  // namespace quorvane::shell

/*
 * Answers the GPU layer's questions about guest handles by looking each one up in the host state's
 * tables and copying the slot's facts into the GPU layer's own types. A handle without a slot
 * gives nullopt rather than an error. Shader sources go out as views into the host's own strings,
 * so a result must not be kept once that table may change.
 */
#include "shell/gpu_tables.h"

#include "host/host_state.h"
#include "host/shader_functions.h"

namespace quorvane::shell {

std::optional<gpu::CpuTexture> HostTextureView::live_texture(uint32_t handle) const {
    // The texture table sits behind a pointer and may be absent; the other tables are members that
    // can be asked directly.
    if (!m_host.textures) return std::nullopt;
    const host::TextureSlot* slot = m_host.textures->get(handle);
    if (!slot) return std::nullopt;
    gpu::CpuTexture texture;
    // The size is filled in even when the pixels are withheld below: a 64 × 64 slot needs 64 * 64
    // * 4 = 16384 bytes.
    texture.width = slot->width;
    texture.height = slot->height;
    // A slot whose pixels do not cover its size is lent without them, so nothing reads past the
    // buffer: the upload then reports it has no CPU pixels.
    if (uint64_t{slot->width} * slot->height * 4 <= slot->pixels.size()) texture.pixels = slot->pixels;
    texture.nearest = slot->nearest;
    return texture;
}

std::optional<gpu::TargetSize> HostRenderTargetView::live_render_target(uint32_t handle) const {
    const host::RenderTargetSlot* slot = m_host.render_targets.get(handle);
    if (!slot) return std::nullopt;
    return gpu::TargetSize{slot->width, slot->height};
}

std::optional<gpu::ComputeTextureDesc> HostComputeTextureView::live_compute_texture(uint32_t handle) const {
    const host::ComputeTextureSlot* slot = m_host.compute_textures.get(handle);
    // Checked before the cast below, so the enum only ever receives 0 or 1.
    if (!slot || slot->kind > 1) return std::nullopt;
    return gpu::ComputeTextureDesc{slot->width, slot->height, static_cast<gpu::ComputeTextureKind>(slot->kind)};
}

std::optional<std::string_view> HostShaderView::shader_source(uint32_t handle) const {
    const std::string* source = m_host.shaders.get(handle);
    if (!source) return std::nullopt;
    return std::string_view(*source);
}

gpu::ShaderAcceptance HostShaderView::acceptance(uint32_t handle) const { return host::shader_acceptance(m_host, handle); }

gpu::ShaderWork HostShaderView::work(uint32_t handle) const {
    // Not a guest's shader (the built-in one): it takes no turns.
    if (!m_host.shaders.get(handle)) return {0, std::nullopt};
    return host::shader_work(m_host, handle);
}

gpu::ShaderWork HostComputeShaderView::work(uint32_t handle) const { return host::shader_work(m_host, handle); }

gpu::ShaderAcceptance HostComputeShaderView::acceptance(uint32_t handle) const {
    return host::shader_acceptance(m_host, handle);
}

std::optional<std::string_view> HostComputeShaderView::compute_shader_source(uint32_t handle) const {
    const std::string* source = m_host.compute_shaders.get(handle);
    if (!source) return std::nullopt;
    return std::string_view(*source);
}

}  // namespace quorvane::shell

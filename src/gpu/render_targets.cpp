/*
 * Makes, files and drops the GPU objects behind render-target and compute-texture handles, and
 * keeps the custom-shader pipeline maps in step with the shaders still alive. The ensure functions
 * take a size from the host's table, have make_texture create the texture and its view, and store
 * the result in a GpuState map under the handle. Render targets and compute colour textures share
 * one map, so the is_render_target flag decides which release function may erase an entry. A
 * creation that fails stores nothing, so the next ensure call for that handle tries again.
 */
#include "gpu/render_targets.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "gpu/device.h"
#include "gpu/texture_cache.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";

// A texture with its view, kept together until both move into a map entry.
struct Made {
    std::shared_ptr<Texture> texture;
    std::shared_ptr<TextureView> view;
};

// None when Dawn refused it or had no memory for it; the warning, at most once a second, names
// the handle.
std::optional<Made> make_texture(GpuState& state, uint32_t handle, std::string_view label, WGPUTextureFormat format,
                                 WGPUTextureUsage usage, uint32_t width, uint32_t height) {
    WGPUTextureDescriptor desc{};
    desc.label = string_view(label);
    desc.usage = usage;
    desc.dimension = WGPUTextureDimension_2D;
    desc.size = {width, height, 1};
    desc.format = format;
    desc.mipLevelCount = 1;
    desc.sampleCount = 1;
    auto texture = create_checked(state.wait_instance.get(), state.device.get(),
                                  [&] { return Texture(wgpuDeviceCreateTexture(state.device.get(), &desc)); });
    if (!texture) {
        if (state.warnings.resource_failed.allow())
            log::warn(log_target, "{} {} of {}x{} was not made: {}{}", label, handle, width, height, texture.error(),
                      state.warnings.resource_failed.held_back_note());
        return std::nullopt;
    }
    Made made;
    made.texture = std::make_shared<Texture>(std::move(*texture));
    // A null descriptor asks WebGPU for the default view, which covers the whole texture in its
    // own format.
    made.view = std::make_shared<TextureView>(wgpuTextureCreateView(made.texture->get(), nullptr));
    return made;
}

// Takes made by value, so the caller's copy is empty once it has been moved in. The flag sets who
// may release the entry and how a sprite that samples it is shaded.
GpuTexture target_entry(Made made, std::shared_ptr<BindGroup> bg, uint32_t w, uint32_t h, WGPUTextureFormat format,
                        WGPUTextureUsage usage, bool is_render_target) {
    GpuTexture t;
    t.uploaded_bytes = 0;
    t.view = std::move(made.view);
    t.bind_group = std::move(bg);
    t.texture = std::move(made.texture);
    t.width = w;
    t.height = h;
    t.format = format;
    t.usage = usage;
    // Matches the mipLevelCount of 1 that make_texture asks for.
    t.level_count = 1;
    t.is_render_target = is_render_target;
    return t;
}

}  // namespace

bool create_render_target(GpuState& state, uint32_t handle, uint32_t width, uint32_t height) {
    // An existing entry wins whatever its size: asking for 512x512 under a handle that already
    // holds 256x256 returns true and keeps the 256x256 texture.
    if (state.render_targets.contains(handle)) return true;
    if (width == 0 || height == 0) return false;
    // The limit itself is allowed: a side of 4096 passes, 4097 is refused.
    if (width > max_render_target_side_px || height > max_render_target_side_px) {
        log::warn(log_target, "render target {} is {}x{}; the limit is {} per side", handle, width, height,
                  max_render_target_side_px);
        return false;
    }
    // RenderAttachment lets passes draw into the target, TextureBinding lets later draws sample
    // it.
    constexpr WGPUTextureUsage usage =
        WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding | WGPUTextureUsage_RenderAttachment;
    std::optional<Made> made = make_texture(state, handle, "render target", state.surface_format, usage, width, height);
    if (!made) return false;
    // Must come before target_entry takes made: after that move made->view is null.
    auto bg = std::make_shared<BindGroup>(make_texture_bind_group(state, "render_target_bg", made->view->get()));
    state.render_targets.insert_or_assign(
        handle, target_entry(std::move(*made), std::move(bg), width, height, state.surface_format, usage, true));
    return true;
}

void ensure_render_target_gpu(GpuState& state, uint32_t handle, const RenderTargetTable& table) {
    // The map is checked first, so the table is asked only for handles that have no texture yet.
    if (state.render_targets.contains(handle) || handle == 0) return;
    const std::optional<TargetSize> size = table.live_render_target(handle);
    if (!size) return;
    create_render_target(state, handle, size->width, size->height);
}

// The flag check leaves a compute colour texture alone, since it lives in the same map but belongs
// to release_compute_texture_gpu.
void release_render_target_gpu(GpuState& state, uint32_t handle) {
    auto it = state.render_targets.find(handle);
    if (it != state.render_targets.end() && it->second.is_render_target) state.render_targets.erase(it);
}

void ensure_compute_texture_gpu(GpuState& state, uint32_t handle, const ComputeTextureTable& table) {
    if (handle == 0) return;
    // The table is asked before either map, because the kind it returns decides which map to look
    // in.
    const std::optional<ComputeTextureDesc> desc = table.live_compute_texture(handle);
    if (!desc || desc->width == 0 || desc->height == 0) return;
    if (desc->width > max_compute_texture_side_px || desc->height > max_compute_texture_side_px) {
        log::warn(log_target, "compute texture {} is {}x{}; the limit is {} per side", handle, desc->width,
                  desc->height, max_compute_texture_side_px);
        return;
    }
    // CopySrc: a compute result can be read back like a frame.
    constexpr WGPUTextureUsage usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_CopySrc |
                                       WGPUTextureUsage_TextureBinding | WGPUTextureUsage_StorageBinding;
    if (desc->kind == ComputeTextureKind::Color) {
        if (state.render_targets.contains(handle)) return;
        std::optional<Made> made =
            make_texture(state, handle, "compute colour texture", WGPUTextureFormat_RGBA8Unorm, usage, desc->width, desc->height);
        if (!made) return;
        auto bg = std::make_shared<BindGroup>(make_texture_bind_group(state, "compute_color_bg", made->view->get()));
        // The last argument marks this as no render target, so release_render_target_gpu will not
        // erase it and the frame walk samples it like an ordinary texture.
        state.render_targets.insert_or_assign(handle, target_entry(std::move(*made), std::move(bg), desc->width,
                                                                   desc->height, WGPUTextureFormat_RGBA8Unorm, usage,
                                                                   false));
        return;
    }
    // State textures keep just the texture and its view; unlike the colour kind they get no bind
    // group here.
    if (state.compute_state_textures.contains(handle)) return;
    std::optional<Made> made =
        make_texture(state, handle, "compute state texture", WGPUTextureFormat_RGBA32Uint, usage, desc->width, desc->height);
    if (!made) return;
    state.compute_state_textures.insert_or_assign(handle, ComputeStateTexture{std::move(made->texture), std::move(made->view)});
}

// The kind is not known here, so both maps are tried; erasing a handle a map does not hold does
// nothing.
void release_compute_texture_gpu(GpuState& state, uint32_t handle) {
    auto it = state.render_targets.find(handle);
    if (it != state.render_targets.end() && !it->second.is_render_target) state.render_targets.erase(it);
    state.compute_state_textures.erase(handle);
}

void prune_custom_shader_pipelines(GpuState& state, const ShaderTable& shaders) {
    // Handles are collected first and erased afterwards, since erasing from a container inside its
    // own range loop would invalidate the loop's iterator. A dead handle found both ready and
    // pending is listed twice, and its second round of erases finds nothing.
    std::vector<uint32_t> gone;
    for (const auto& [handle, pipeline] : state.ready_shader_pipelines)
        if (!shaders.is_live_shader(handle)) gone.push_back(handle);
    for (const auto& [handle, pending] : state.pending_shader_pipelines)
        if (!shaders.is_live_shader(handle)) gone.push_back(handle);
    for (uint32_t handle : state.failed_shader_handles)
        if (!shaders.is_live_shader(handle)) gone.push_back(handle);
    for (uint32_t handle : gone) {
        state.ready_shader_pipelines.erase(handle);
        state.pending_shader_pipelines.erase(handle);
        state.failed_shader_handles.erase(handle);
    }
}

std::shared_ptr<RenderPipeline> insert_shader_pipeline(GpuState& state, uint32_t handle,
                                                       std::shared_ptr<RenderPipeline> pipeline) {
    std::shared_ptr<RenderPipeline> previous;
    auto it = state.ready_shader_pipelines.find(handle);
    // The old pipeline is handed out instead of being destroyed here, so the caller picks when its
    // reference goes. A handle seen for the first time returns null.
    if (it != state.ready_shader_pipelines.end()) previous = std::exchange(it->second, std::move(pipeline));
    else state.ready_shader_pipelines.emplace(handle, std::move(pipeline));
    return previous;
}

}  // namespace quorvane::gpu

/*
 * Keeps the GPU state's texture and render target maps in line with the host's changes around a
 * frame, and maintains the list of screenshot overlays. The handles named by a draw list decide
 * what is uploaded. The order for a frame is apply_texture_changes, which removes outdated copies,
 * then upload_frame_resources, then the render, then release_freed_textures if the freed copies
 * were kept for it. Removal takes an entry out of its map before resetting its references, so a
 * handle without an entry is passed over.
 */
#include "gpu/gpu_upkeep.h"

#include <algorithm>
#include <utility>

#include "core/log.h"
#include "gpu/compute.h"
#include "gpu/texture_cache.h"

namespace quorvane::gpu {
namespace {

using gpu::DrawKind;

// The texture or render target a record draws with; 0 for none.
uint32_t named_handle(const gpu::DrawOp& op) {
    // A kind without a case gives 0, which the callers take as nothing to upload, so a new kind
    // that draws a texture needs its own case here.
    switch (op.kind()) {
        case DrawKind::Sprite: return op.as<draw::Sprite>().texture;
        case DrawKind::Mesh: return op.as<draw::Mesh>().texture;
        case DrawKind::BeginRenderTarget: return op.as<draw::BeginRenderTarget>().render_target;
        case DrawKind::CustomShaderQuad: return op.as<draw::CustomShaderQuad>().texture;
        default: return 0;
    }
}

}  // namespace

std::optional<GpuTexture> take_gpu_texture(std::unordered_map<uint32_t, GpuTexture>& map, uint32_t handle) {
    auto it = map.find(handle);
    if (it == map.end()) return std::nullopt;
    GpuTexture t = std::move(it->second);
    map.erase(it);
    return t;
}

void drop_gpu_texture(GpuTexture&& t) {
    // A frame already submitted holds its own references; the objects go with the last one.
    t.bind_group.reset();
    t.view.reset();
    t.texture.reset();
}

bool draw_list_names(std::span<const gpu::DrawOp> ops, uint32_t handle) {
    // Records without a texture also report 0, so without this test a zero handle would match
    // them.
    if (handle == 0) return false;
    return std::any_of(ops.begin(), ops.end(), [&](const gpu::DrawOp& op) { return named_handle(op) == handle; });
}

void upload_named_resources(GpuState& state, std::span<const gpu::DrawOp> ops, const TextureSource& textures,
                            const RenderTargetTable& targets) {
    for (const auto& op : ops) {
        const uint32_t h = named_handle(op);
        if (h == 0) continue;
        // Sprites, meshes and quads can draw from a render target too, so their handle is checked
        // against the live targets before it counts as a texture.
        if (op.kind() == DrawKind::BeginRenderTarget || targets.live_render_target(h)) {
            ensure_render_target_gpu(state, h, targets);
            continue;
        }
        ensure_texture_gpu_by_handle(state, h, textures);
    }
}

void upload_guest_textures(GpuState& state, std::span<const gpu::DrawOp> ops, std::span<const FreedTextureRecord> freed,
                           std::span<const FreedRenderTargetRecord> freed_targets) {
    if (ops.empty()) return;
    // A copy already in the map is kept. That test comes first because the other one scans the
    // whole draw list for the record.
    for (const auto& f : freed)
        if (!state.textures.count(f.handle) && draw_list_names(ops, f.handle)) ensure_texture_gpu(state, f.handle, f.slot);
    for (const auto& f : freed_targets)
        if (draw_list_names(ops, f.handle)) create_render_target(state, f.handle, f.width, f.height);
}

void release_freed_gpu_resources(GpuState& state, std::span<const uint32_t> texture_handles,
                                 std::span<const uint32_t> render_target_handles) {
    for (uint32_t h : texture_handles)
        if (auto t = take_gpu_texture(state.textures, h)) drop_gpu_texture(std::move(*t));
    for (uint32_t h : render_target_handles)
        if (auto t = take_gpu_texture(state.render_targets, h)) drop_gpu_texture(std::move(*t));
}

std::vector<uint32_t> apply_texture_changes(GpuState& state, const TextureChanges& changes, FreedCopies freed) {
    for (uint32_t handle : changes.replaced)
        if (auto stale = take_gpu_texture(state.textures, handle)) drop_gpu_texture(std::move(*stale));
    // In the other mode the freed copies stay in the map for the coming render, and
    // release_freed_textures has to follow it.
    if (freed == FreedCopies::Now) release_freed_textures(state, changes);
    // A replaced handle's upload is moot: its copy just went, and the pixels it was made from are
    // already the old ones. Releasing the new pixels now would leave the next upload nothing.
    std::vector<uint32_t> uploaded = std::exchange(state.uploaded_texture_handles, {});
    // The exchange has emptied the state's list, so a handle dropped here is not reported by a
    // later step unless it is uploaded again. With 3, 5 and 7 uploaded and 5 replaced, the caller
    // gets 3 and 7.
    std::erase_if(uploaded, [&](uint32_t handle) {
        return std::find(changes.replaced.begin(), changes.replaced.end(), handle) != changes.replaced.end();
    });
    return uploaded;
}

void upload_frame_resources(GpuState& state, std::span<const gpu::DrawOp> ops, const TextureChanges& changes,
                            const TextureSource& textures, const RenderTargetTable& targets) {
    std::vector<FreedTextureRecord> records;
    records.reserve(changes.freed.size());
    for (const FreedTextureCopy& f : changes.freed) {
        // Pixels that do not cover the size are lent as none, so the upload never reads past them.
        const bool whole = uint64_t{f.width} * f.height * 4 <= f.pixels.size();
        records.push_back({f.handle, CpuTexture{f.width, f.height,
                                                whole ? std::span<const uint8_t>(f.pixels) : std::span<const uint8_t>(),
                                                f.nearest}});
    }
    std::vector<FreedRenderTargetRecord> freed_targets;
    freed_targets.reserve(changes.freed_render_targets.size());
    for (const FreedTarget& t : changes.freed_render_targets) freed_targets.push_back({t.handle, t.width, t.height});
    // The freed records go first, as they carry the pixels of handles the list may still name. The
    // pass after it goes by the host's current tables.
    upload_guest_textures(state, ops, records, freed_targets);
    upload_named_resources(state, ops, textures, targets);
}

void release_freed_textures(GpuState& state, const TextureChanges& changes) {
    for (const FreedTextureCopy& f : changes.freed)
        if (auto t = take_gpu_texture(state.textures, f.handle)) drop_gpu_texture(std::move(*t));
    for (const FreedTarget& t : changes.freed_render_targets) release_render_target_gpu(state, t.handle);
    release_compute_textures(state, changes.freed_compute_textures);
}

void clear_screenshot_overlays(std::vector<ScreenshotOverlay>& overlays) { overlays.clear(); }

void scroll_screenshot_overlays(std::vector<ScreenshotOverlay>& overlays, int32_t delta) {
    for (auto& o : overlays) o.placement.top = static_cast<int32_t>(int64_t{o.placement.top} - delta);
    std::erase_if(overlays, [](const ScreenshotOverlay& o) {
        const int64_t top = o.placement.top;
        return !(top <= screenshot_overlay_last_line && top + o.placement.rows > 0);
    });
}

Result<void> add_screenshot_overlay(GpuState& state, std::vector<ScreenshotOverlay>& overlays,
                                    std::span<const uint8_t> rgba, uint32_t width, uint32_t height, int32_t top,
                                    int32_t rows, int32_t columns) {
    if (width == 0 || height == 0 || width > max_texture_side_px || height > max_texture_side_px)
        return Error::msg("screenshot overlay of {}x{} pixels is not drawable", width, height);
    if (rgba.size() < uint64_t{width} * height * 4)
        return Error::msg("screenshot overlay of {}x{} has only {} bytes", width, height, rgba.size());
    WGPUTextureDescriptor desc{};
    desc.label = string_view("screenshot_overlay");
    desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    desc.dimension = WGPUTextureDimension_2D;
    desc.size = {width, height, 1};
    desc.format = WGPUTextureFormat_RGBA8UnormSrgb;
    desc.mipLevelCount = 1;
    desc.sampleCount = 1;
    auto texture = std::make_shared<Texture>(wgpuDeviceCreateTexture(state.device.get(), &desc));
    if (!texture->get()) return Error::msg("screenshot overlay texture was not created");
    WGPUTexelCopyTextureInfo dst{};
    dst.texture = texture->get();
    dst.aspect = WGPUTextureAspect_All;
    const WGPUTexelCopyBufferLayout layout{0, width * 4, height};
    const WGPUExtent3D extent{width, height, 1};
    // The queue copies the bytes before this returns, so the caller's span need not outlive the
    // call.
    wgpuQueueWriteTexture(state.queue.get(), &dst, rgba.data(), size_t{width} * height * 4, &layout, &extent);
    auto view = std::make_shared<TextureView>(wgpuTextureCreateView(texture->get(), nullptr));
    auto group = std::make_shared<BindGroup>(make_texture_bind_group(state, "screenshot_overlay_bg", view->get()));
    overlays.push_back({OverlayPlacement{top, rows, columns, width, height}, texture, view, group});
    // New overlays are appended, so the oldest sit at the front, and one overlay too many removes
    // just the first.
    if (overlays.size() > max_screenshot_overlays)
        overlays.erase(overlays.begin(), overlays.end() - static_cast<std::ptrdiff_t>(max_screenshot_overlays));
    return ok();
}

}  // namespace quorvane::gpu

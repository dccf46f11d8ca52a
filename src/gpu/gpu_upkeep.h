#pragma once
// Keeps the GPU copies of guest textures and render targets in step with the host's tables,
// once per frame: uploads on first draw, copies for resources freed during the frame that
// still draws them, their release afterwards, and the console's screenshot overlays.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "gpu/gpu_state.h"
#include "gpu/render_encode.h"
#include "gpu/render_targets.h"
#include "gpu/texture_cache.h"
#include "gpu/texture_changes.h"
#include "gpu/draw_op.h"

namespace quorvane::gpu {

// Overlays at most this many console lines down stay; the band ends there.
constexpr int32_t screenshot_overlay_last_line = 199;

// A texture freed during this frame, with its pixels as they stood.
struct FreedTextureRecord {
    uint32_t handle = 0;
    CpuTexture slot;
};

struct FreedRenderTargetRecord {
    uint32_t handle = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

std::optional<GpuTexture> take_gpu_texture(std::unordered_map<uint32_t, GpuTexture>&, uint32_t handle);
void drop_gpu_texture(GpuTexture&&);

// True when a sprite, mesh or begin-render-target names `handle` (or a custom-shader quad as
// its texture).
bool draw_list_names(std::span<const gpu::DrawOp> ops, uint32_t handle);

// The first uploads: every texture and render target the list draws gets its GPU copy.
void upload_named_resources(GpuState&, std::span<const gpu::DrawOp> ops, const TextureSource&, const RenderTargetTable&);

// Resources freed during the frame that its list still names get a copy for this frame.
void upload_guest_textures(GpuState&, std::span<const gpu::DrawOp> ops, std::span<const FreedTextureRecord>,
                           std::span<const FreedRenderTargetRecord>);

// After the frame: the copies of freed handles go. Unknown handles are ignored.
void release_freed_gpu_resources(GpuState&, std::span<const uint32_t> texture_handles,
                                 std::span<const uint32_t> render_target_handles);

// The GPU half of a frame's texture step, right after the host took its changes: the copies of
// replaced textures go (the next draw uploads the new pixels), and those of freed textures too
// when `freed` says now. Returns the handles uploaded since the last step whose copies are
// still current, so the host may release their CPU pixels.
std::vector<uint32_t> apply_texture_changes(GpuState&, const TextureChanges&, FreedCopies freed);

// The frame's uploads: freed textures its list still draws get a copy from their record, then
// every texture and render target the list names gets its copy.
void upload_frame_resources(GpuState&, std::span<const gpu::DrawOp> ops, const TextureChanges&, const TextureSource&,
                            const RenderTargetTable&);

// After the render under FreedCopies::AfterRender: the copies of the freed textures, render
// targets and compute textures go.
void release_freed_textures(GpuState&, const TextureChanges&);

void clear_screenshot_overlays(std::vector<ScreenshotOverlay>&);
// Moves every overlay up by `delta` lines and drops those that leave the band for good.
void scroll_screenshot_overlays(std::vector<ScreenshotOverlay>&, int32_t delta);
// Uploads a decoded RGBA8 preview and appends it; the oldest go beyond the list's bound.
Result<void> add_screenshot_overlay(GpuState&, std::vector<ScreenshotOverlay>&, std::span<const uint8_t> rgba,
                                    uint32_t width, uint32_t height, int32_t top, int32_t rows, int32_t columns);

}  // namespace quorvane::gpu

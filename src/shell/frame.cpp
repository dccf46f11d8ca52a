#include "shell/frame.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>
#include <vector>

#include "core/log.h"
#include "platform/process_memory.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_upkeep.h"
#include "gpu/render_encode.h"
#include "gpu/render_targets.h"
#include "host/guest_update.h"
#include "host/guest_world.h"
#include "host/image_decode.h"
#include "shell/app.h"
#include "shell/gpu_tables.h"
#include "shell/input_block.h"
#include "shell/navigation.h"
#include "shell/repl_jobs.h"
#include "shell/shell_seams.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view log_target = "runtime";

// Preview images larger than this on either side are refused before they reach the GPU.
constexpr uint32_t max_preview_side_px = 8192;
// Below this console fraction the panel that shows the previews is closed.
constexpr float preview_console_fraction = 0.01f;
// The surface counts as three images of 4 bytes a pixel (the swap chain).
constexpr uint64_t surface_bytes_per_pixel = 12;

std::atomic<bool> g_staged_update_restart{false};

Result<void> upload_preview(gpu::GpuState& state, gpu::FrameRenderer& renderer, const host::PreviewBlit& blit) {
    static constexpr uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (blit.png.size() < sizeof png_signature || !std::equal(std::begin(png_signature), std::end(png_signature), blit.png.begin()))
        return Error::msg("not a png image");
    host::DecodedImage image = TRY(host::decode_image_rgba(blit.png));
    if (image.width < 1 || image.height < 1 || image.width > max_preview_side_px || image.height > max_preview_side_px)
        return Error::msg("unreasonable png dimensions: {}x{}", image.width, image.height);
    if (image.pixels.size() < uint64_t{image.width} * image.height * 4) return Error::msg("png decode short-read");
    return gpu::add_screenshot_overlay(state, renderer.screenshot_overlays(), image.pixels, image.width, image.height,
                                       blit.x, blit.y, blit.width);
}

void upload_previews(App& app) {
    host::HostState& host = app.host();
    gpu::GpuState& state = *app.gpu;
    auto& overlays = app.renderer->screenshot_overlays();
    if (std::exchange(host.clear_previews, false)) gpu::clear_screenshot_overlays(overlays);
    if (const int32_t scroll = std::exchange(host.preview_scroll, 0); scroll != 0)
        gpu::scroll_screenshot_overlays(overlays, scroll);
    for (const host::PreviewBlit& blit : std::exchange(host.preview_blits, {})) {
        if (auto uploaded = upload_preview(state, *app.renderer, blit); !uploaded)
            log::error(log_target, "failed to upload overlay: {}", uploaded.error());
    }
}

// Step 17 of the frame: previews, first uploads, and the render itself.
void render_window_frame(App& app, std::span<const gpu::DrawOp> ops, std::span<const gpu::FreedTextureRecord> freed) {
    host::HostState& host = app.host();
    gpu::GpuState& state = *app.gpu;
    upload_previews(app);
    const HostGpuTables tables(host);
    // Textures freed during this frame are still drawn by it, from the records they left.
    gpu::upload_guest_textures(state, ops, freed, {});
    gpu::upload_named_resources(state, ops, tables.textures, tables.render_targets);
    gpu::prune_custom_shader_pipelines(state, tables.shaders);
    const float console = app.world().console_slide;
    const bool previews = host.overlay_visible && console > preview_console_fraction;
    // The renderer reports surface trouble itself; the next frame simply tries again.
    (void)app.renderer->render_frame(state, ops, previews, host.fonts, host.glyph_atlas, host.default_font, console,
                                     false, nullptr);
}

uint64_t gpu_bytes_estimate(App& app) {
    const gpu::GpuState& state = *app.gpu;
    uint64_t bytes = 0;
    if (app.renderer) {
        bytes += app.renderer->instance_buffer_bytes() + app.renderer->glyph_buffer_bytes();
        for (const auto& overlay : app.renderer->screenshot_overlays())
            bytes += uint64_t{overlay.placement.width} * overlay.placement.height * 4;
    }
    const gpu::GlyphAtlas& atlas = app.host().glyph_atlas;
    bytes += uint64_t{atlas.width} * atlas.height * 4;
    for (const auto& [handle, texture] : state.textures) bytes += texture.uploaded_bytes;
    for (const auto& [handle, texture] : state.render_targets) bytes += texture.uploaded_bytes;
    bytes += uint64_t{state.surface_config.width} * state.surface_config.height * surface_bytes_per_pixel;
    return bytes;
}

void record_statistics(App& app) {
    const FrameResources resources = process_memory_info(app);
    uint64_t work_us = 0;
    if (app.renderer) {
        const gpu::FrameCpuTimes& times = app.renderer->last_cpu_times();
        work_us = static_cast<uint64_t>(std::llround(std::max(0.0, (times.plan_ms + times.encode_ms) * 1000.0)));
    }
    record_frame_sample(app.frame_stats, work_us, resources.gpu_time_ns.value_or(0), resources.gpu_bytes.value_or(0),
                        resources.cpu_bytes.value_or(0));
    app.host().perf_text = frame_stats_line(app.frame_stats).text;
}

}  // namespace

void request_staged_update_restart() { g_staged_update_restart.store(true); }
bool staged_update_restart_requested() { return g_staged_update_restart.load(); }

FrameResources process_memory_info(App& app) {
    FrameResources resources;
    if (app.gpu) {
        if (app.gpu->timestamps_enabled && app.renderer) {
            const gpu::FrameTiming& timing = app.renderer->timing();
            resources.gpu_time_ns = timing.last_gpu_frame_ns;
            resources.gpu_seq = timing.gpu_samples;
        }
        resources.gpu_bytes = gpu_bytes_estimate(app);
    }
    resources.cpu_bytes = platform::working_set_bytes();
    resources.guest_mem_bytes = app.world().memory.size();
    resources.op_count = app.host().frame.ops_this_frame;
    return resources;
}

void install_decoded_textures(App& app) {
    host::HostState& host = app.host();
    if (!host.textures) return;
    if (app.gpu) host.textures->release_uploaded_pixels(std::exchange(app.gpu->uploaded_texture_handles, {}));
    const std::vector<uint32_t> replaced = host.textures->flush_async();
    if (!app.gpu) return;
    for (uint32_t handle : replaced)
        if (auto stale = gpu::take_gpu_texture(app.gpu->textures, handle)) gpu::drop_gpu_texture(std::move(*stale));
}

void run_frame(App& app, EventLoop& loop) {
    if (app.suspended) return;
    deliver_pending_invitation(app);
    pump_update_bus(app);
    tick_xr(app);

    InputState& input = app.input;
    input.replay_pointer_sample();
    write_input_block(app.world().memory.span(), input_block_source(app, frame_top_inset(app)));
    const float wheel = input.take_wheel();
    input.advance_touch_phases();

    auto updated = host::update_guest_world(app.world());
    input.release_latch();
    if (!updated) log::error(log_target, "call_update failed: {}", updated.error());

    host::HostState& host = app.host();
    if (std::exchange(host.return_to_menu_requested, false)) {
        return_to_menu(app);
        // The game's last picture is not drawn: the menu shows in this same frame.
        app.host().frame.draw_list.clear();
    }
    if (host.quit_requested) {
        loop.exit();
        return;
    }
    if (staged_update_restart_requested()) {
        log::info(log_target, "Leaving the event loop to install the staged update");
        loop.exit();
        return;
    }
    run_pending_repl_job(app);

    install_decoded_textures(app);
    update_menu(app, wheel);
    std::vector<gpu::DrawOp> ops = build_overlay(app, std::exchange(app.host().frame.draw_list, {}));

    // Textures freed during the update leave the caches only after the frame that still
    // draws them.
    std::vector<host::FreedTexture> freed;
    std::vector<uint32_t> freed_handles;
    if (app.host().textures) {
        freed = app.host().textures->take_freed_textures();
        freed_handles = app.host().textures->take_freed_handles();
    }
    // A minimised or hidden window shows nothing, so it renders nothing until it is shown again.
    if (app.gpu && app.renderer && app.host().window_visible) {
        std::vector<gpu::FreedTextureRecord> records;
        records.reserve(freed.size());
        for (const host::FreedTexture& f : freed) {
            const bool whole = uint64_t{f.slot.width} * f.slot.height * 4 <= f.slot.pixels.size();
            records.push_back({f.handle, gpu::CpuTexture{f.slot.width, f.slot.height,
                                                         whole ? std::span<const uint8_t>(f.slot.pixels)
                                                               : std::span<const uint8_t>(),
                                                         f.slot.nearest}});
        }
        render_window_frame(app, ops, records);
    }
    if (app.gpu) gpu::release_freed_gpu_resources(*app.gpu, freed_handles, {});
    freed.clear();

    record_statistics(app);
    if (app.window) app.window->request_redraw();
}

void return_to_menu(App& app) {
    nav_push(nav_stack(app), menu_location);
    unload_running_game(app);
    build_mod_selector(app);
}

}  // namespace quorvane::shell

/*
 * Runs the window's redraw as one frame step and measures what a frame cost. run_frame starts the
 * step, which calls back into this code: for the return to the menu, for the check of a staged
 * update, and near its end for the resource figures and late GPU times that feed the frame
 * statistics. The GPU state and the renderer may each be absent, so the readings test for them
 * first.
 */
#include "shell/frame.h"

#include "core/log.h"
#include "gpu/frame_end.h"
#include "gpu/gpu_state.h"
#include "gpu/render_encode.h"
#include "host/guest_world.h"
#include "platform/process_memory.h"
#include "shell/app.h"
#include "shell/frame_step.h"
#include "shell/navigation.h"
#include "shell/mod_selector.h"
#include "shell/shell_seams.h"
#include "update/update_service.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view log_target = "runtime::gpu";

// The surface counts as three images of 4 bytes a pixel (the swap chain).
constexpr uint64_t surface_bytes_per_pixel = 12;

// Needs app.gpu set, since it is dereferenced at once; the renderer is optional and its buffers
// and overlays then count as nothing.
uint64_t gpu_bytes_estimate(App& app) {
    const gpu::GpuState& state = *app.gpu;
    uint64_t bytes = 0;
    if (app.renderer) {
        bytes += app.renderer->instance_buffer_bytes() + app.renderer->glyph_buffer_bytes();
        // Four bytes a pixel, with the width widened first so that the product is formed in 64
        // bits.
        for (const auto& overlay : app.renderer->screenshot_overlays())
            bytes += uint64_t{overlay.placement.width} * overlay.placement.height * 4;
    }
    const gpu::GlyphAtlas& atlas = app.host().glyph_atlas;
    bytes += uint64_t{atlas.width} * atlas.height * 4;
    for (const auto& [handle, texture] : state.textures) bytes += texture.uploaded_bytes;
    for (const auto& [handle, texture] : state.render_targets) bytes += texture.uploaded_bytes;
    // A surface of 1920 by 1080 adds 24,883,200 bytes.
    bytes += uint64_t{state.surface_config.width} * state.surface_config.height * surface_bytes_per_pixel;
    return bytes;
}

}  // namespace

bool staged_update_restart_requested(App& app) { return app.updates().install_on_exit(); }

FrameResources process_memory_info(App& app) {
    FrameResources resources;
    if (app.gpu) {
        if (app.gpu->timestamps_enabled && app.renderer) {
            const gpu::FrameTiming& timing = app.renderer->timing();
            resources.gpu_time_ns = timing.last_gpu_frame_ns;
            resources.gpu_seq = timing.gpu_samples;
        }
        // Without a renderer the number stays 0, which the statistics take as no frame drawn.
        if (app.renderer) resources.frame = app.renderer->timing().frames;
        resources.gpu_bytes = gpu_bytes_estimate(app);
    }
    resources.cpu_bytes = platform::working_set_bytes();
    resources.guest_mem_bytes = app.world().memory.size();
    resources.op_count = app.host().frame.ops_this_frame;
    return resources;
}

// The frame step passes the last sequence number it recorded and stores each one returned, so no
// measurement is recorded twice.
std::vector<GpuTime> gpu_times_after(App& app, uint64_t seq) {
    std::vector<GpuTime> times;
    if (!app.gpu || !app.gpu->timestamps_enabled || !app.renderer) return times;
    for (const gpu::GpuFrameSample& s : gpu::gpu_samples_after(app.renderer->timing(), seq))
        times.push_back({s.frame, s.ns, s.seq});
    return times;
}

void collect_gpu_times(App& app, std::chrono::milliseconds limit) {
    if (!app.gpu || !app.gpu->timestamps_enabled || !app.renderer) return;
    // Running out of time is only logged; the caller goes on with what has been read back.
    if (!app.renderer->collect_gpu_samples(*app.gpu, limit))
        log::debug(log_target, "GPU frame times still pending after {} ms", limit.count());
}

void run_frame(App& app, EventLoop& loop) {
    // Only a returned update failure fails the step, and the window's frame logs those instead.
    auto ended = run_frame_step(app, window_frame_step);
    // ok() is tested first because a failed result holds no FrameEnd; Ran and Skipped both keep
    // the loop going.
    if (ended.ok() && *ended == FrameEnd::LeaveLoop) loop.exit();
}

void return_to_menu(App& app) {
    nav_push(nav_stack(app), menu_location);
    unload_running_game(app);
    build_mod_selector(app);
}

}  // namespace quorvane::shell

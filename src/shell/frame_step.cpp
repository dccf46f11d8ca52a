#include "shell/frame_step.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <utility>

#include "core/log.h"
#include "gpu/compute.h"
#include "gpu/custom_shaders.h"
#include "gpu/frame_end.h"
#include "gpu/gpu_state.h"
#include "gpu/gpu_upkeep.h"
#include "gpu/render_encode.h"
#include "gpu/render_targets.h"
#include "host/guest_update.h"
#include "host/guest_world.h"
#include "host/image_decode.h"
#include "host/platform_functions.h"
#include "host/shader_functions.h"
#include "shell/app.h"
#include "shell/frame.h"
#include "shell/gpu_tables.h"
#include "shell/input_block.h"
#include "shell/navigation.h"
#include "shell/repl_jobs.h"
#include "shell/overlay.h"
#include "shell/shell_seams.h"
#include "shell/xr_eye_views.h"
#include "shell/xr_state.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view log_target = "runtime";

// Preview images larger than this on either side are refused before they reach the GPU.
constexpr uint32_t max_preview_side_px = 8192;
// Below this console fraction the panel that shows the previews is closed.
constexpr float preview_console_fraction = 0.01f;
// The buzz of a menu entry the XR pointer comes onto.
constexpr float hover_pulse_intensity = 0.25f;
constexpr int32_t hover_pulse_ms = 12;
// A window's steps that draw nothing come at most this often: a display's 60 Hz.
constexpr std::chrono::microseconds undrawn_step_interval{16'667};

// The input block the guests read this frame, which the host writes before each reader's update;
// returns the wheel the menu scrolls by.
float write_frame_input(App& app, InputUse use) {
    InputState& input = app.input;
    input.held_keys.set_console_keyboard(app.console_target() > 0.5f);
    if (use == InputUse::Consume) input.replay_pointer_sample();
    app.host().input_block = encode_input_block(input_block_source(app, frame_top_inset(app)));
    if (use == InputUse::Keep) return input.wheel;
    const float wheel = input.take_wheel();
    input.advance_touch_phases();
    return wheel;
}

// The texture step: decoded textures installed, the host's record of the frame's changes taken,
// the GPU copies brought in line with it and the CPU pixels the GPU no longer needs released.
gpu::TextureChanges update_textures(App& app, gpu::FreedCopies freed) {
    host::HostState& host = app.host();
    gpu::TextureChanges changes = host.textures ? host.textures->take_frame_changes() : gpu::TextureChanges{};
    // The render targets and compute textures freed during the update leave with the textures.
    for (const host::FreedRenderTarget& t : std::exchange(host.freed_render_targets, {}))
        changes.freed_render_targets.push_back({t.handle, t.width, t.height});
    changes.freed_compute_textures = std::exchange(host.freed_compute_textures, {});
    if (!app.gpu) return changes;
    std::vector<uint32_t> uploaded = gpu::apply_texture_changes(*app.gpu, changes, freed);
    if (host.textures) host.textures->release_uploaded_pixels(uploaded);
    return changes;
}

// The XR pointer's hover record follows the games menu's hovered entry while a session runs.
void track_xr_hover(App& app) {
    if (!xr_active()) return;
    if (!app.menu || !app.menu->hovered) {
        app.xr_hover_entry.reset();
        return;
    }
    if (app.xr_hover_entry == app.menu->hovered) return;
    // A newly hovered entry buzzes the hand that points: the right one, else the left.
    const auto [left, right] = with_xr_state([](const XrState& state) {
        return std::pair<bool, bool>{state.hands[0].active != 0, state.hands[1].active != 0};
    });
    if (right) host::xr_haptic_pulse(1, hover_pulse_intensity, hover_pulse_ms);
    else if (left) host::xr_haptic_pulse(0, hover_pulse_intensity, hover_pulse_ms);
    app.xr_hover_entry = app.menu->hovered;
}

Result<void> upload_preview(gpu::GpuState& state, gpu::FrameRenderer& renderer, const host::PreviewBlit& blit) {
    if (!host::is_png(blit.png)) return Error::msg("not a png image");
    // The preview's own size rule reads the PNG header first, so it names the dimensions before
    // the decoder's (equal) side limit would.
    if (auto size = host::png_size(blit.png)) {
        const uint32_t width = size->width, height = size->height;
        if (width < 1 || height < 1 || width > max_preview_side_px || height > max_preview_side_px)
            return Error::msg("unreasonable png dimensions: {}x{}", width, height);
    }
    host::DecodedImage image = TRY(host::decode_image_rgba(blit.png));
    if (image.width < 1 || image.height < 1 || image.width > max_preview_side_px || image.height > max_preview_side_px)
        return Error::msg("unreasonable png dimensions: {}x{}", image.width, image.height);
    if (image.pixels.size() < uint64_t{image.width} * image.height * 4) return Error::msg("png decode short-read");
    return gpu::add_screenshot_overlay(state, renderer.screenshot_overlays(), image.pixels, image.width, image.height,
                                       blit.top_row, blit.max_rows, blit.max_cols);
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

// The drawing steps of a step that renders in place, or the list left for the later render.
// False when a step that renders in place drew nothing: a hidden window, a dropped frame.
bool draw_or_keep(App& app, std::vector<gpu::DrawOp> list, const gpu::TextureChanges& changes,
                  const FrameStepOptions& options) {
    if (options.render == RenderTime::Later) {
        // Undrawn, it is also the list the next submission keeps render-target blocks from.
        app.host().frame.draw_list = std::move(list);
        return true;
    }
    if (!app.gpu || !app.renderer) return false;
    if (!app.host().window_visible && options.hidden_window == HiddenWindow::SkipsRender) return false;
    // The renderer reports surface trouble itself; the next frame simply tries again.
    return render_frame_list(app, std::move(list), changes, Previews::Shown, PictureTarget::Default).ok();
}

// A window's step that drew nothing presented nothing either, so nothing paced it: the loop
// would run the guests' updates thousands of times a second. It waits for the display's next
// frame time instead; sound plays on its own thread meanwhile.
void rest_after_undrawn_step(App& app) {
    const auto now = std::chrono::steady_clock::now();
    const auto due = app.undrawn_step_due + undrawn_step_interval;
    if (now < due) {
        std::this_thread::sleep_until(due);
        app.undrawn_step_due = due;
    } else {
        app.undrawn_step_due = now;  // the first such step, or one long after the last
    }
}

// After the render: what the frame freed leaves the GPU, and the GPU's finished work is
// reclaimed, waiting (bounded) while too many frames are still queued.
void finish_gpu_work(App& app, const gpu::TextureChanges& changes, gpu::FreedCopies freed) {
    if (!app.gpu) return;
    if (freed == gpu::FreedCopies::AfterRender) gpu::release_freed_textures(*app.gpu, changes);
    if (auto settled = gpu::settle_frame_work(*app.gpu); !settled)
        log::warn(log_target, "frame GPU work: {}", settled.error());
}

void record_statistics(App& app) {
    const FrameResources resources = process_memory_info(app);
    uint64_t work_us = 0;
    uint64_t frame = 0;
    FrameStats& stats = app.frame_stats;
    if (app.renderer) {
        const gpu::FrameCpuTimes& times = app.renderer->last_cpu_times();
        work_us = static_cast<uint64_t>(std::llround(std::max(0.0, (times.plan_ms + times.encode_ms) * 1000.0)));
    }
    // A step that drew nothing leaves the renderer's count where the last one left it.
    if (resources.frame != stats.last_frame) frame = resources.frame;
    record_frame_sample(stats, work_us, 0, resources.gpu_bytes.value_or(0), resources.cpu_bytes.value_or(0),
                        std::chrono::steady_clock::now(), frame);
    // A frame's GPU time is read back frames after it was drawn; it counts for its own frame.
    for (const GpuTime& t : gpu_times_after(app, stats.gpu_seq_seen)) {
        record_gpu_sample(stats, t.frame, t.ns);
        stats.gpu_seq_seen = t.seq;
    }
    app.host().perf_text = frame_stats_line(app.frame_stats).text;
}

// A game hot-loaded during the update (a /run, a /load, the agent's loads and visual tests)
// while the games menu shows takes the screen and the keys from it: one screen at a time.
void take_screen_for_hot_loaded_game(App& app) {
    std::optional<std::string> game = std::exchange(app.host().hot_loaded_game, std::nullopt);
    if (!game || !app.menu) return;
    log::info(log_target, "selector: '{}' was loaded over the games menu; the menu closes", *game);
    nav_push(nav_stack(app), *game);
    app.menu.reset();
}

}  // namespace

Result<FrameEnd> run_frame_step(App& app, const FrameStepOptions& options) {
    if (app.suspended) return FrameEnd::Skipped;
    deliver_pending_invitation(app);
    pump_update_bus(app);
    tick_xr(app);
    // Before the guests' update, so the console's commands this frame work in the agent's mod.
    follow_agent_mod(app);
    const float wheel = write_frame_input(app, options.input);

    auto updated = host::update_guest_world(app.world());
    if (options.input == InputUse::Consume) app.input.release_latch();
    if (!updated) {
        if (options.update_failure == UpdateFailure::Returned) return std::move(updated).error();
        log::error(log_target, "call_update failed: {}", updated.error());
    }
    // A failed shell update leaves its own submission in the host state; the frame draws that.
    std::vector<gpu::DrawOp> list = updated ? std::move(*updated) : std::exchange(app.host().frame.draw_list, {});

    take_screen_for_hot_loaded_game(app);
    if (std::exchange(app.host().return_to_menu_requested, false)) {
        return_to_menu(app);
        // The game's last picture is not drawn: the menu shows in this same frame.
        list.clear();
    }
    if (options.loop_requests == LoopRequests::Honoured) {
        if (app.host().quit_requested) return FrameEnd::LeaveLoop;
        if (staged_update_restart_requested(app)) {
            log::info(log_target, "Leaving the event loop to install the staged update");
            return FrameEnd::LeaveLoop;
        }
        run_pending_repl_job(app);
    }

    const gpu::TextureChanges changes = update_textures(app, options.freed_copies);
    update_menu(app, wheel);
    if (options.input == InputUse::Consume) app.input.end_frame_keys();
    track_xr_hover(app);

    host::settle_shader_checks(app.host(), std::chrono::steady_clock::now());
    const bool drawn = draw_or_keep(app, std::move(list), changes, options);
    finish_gpu_work(app, changes, options.freed_copies);
    if (!drawn && app.window) rest_after_undrawn_step(app);

    if (options.statistics == Statistics::Recorded) {
        record_statistics(app);
        if (app.window) app.window->request_redraw();
    }
    return FrameEnd::Ran;
}

Result<void> render_frame_list(App& app, std::vector<gpu::DrawOp> list, const gpu::TextureChanges& changes,
                               Previews previews, PictureTarget target) {
    std::vector<gpu::DrawOp> ops = build_overlay(app, std::move(list));
    if (!app.gpu || !app.renderer) return Error::msg("no GPU state to render the headless frame into");
    host::HostState& host = app.host();
    gpu::GpuState& state = *app.gpu;
    // While the GPU is still on older frames (a guest's shader holding it), the frame is dropped
    // whole: what it would make or run would wait behind them. A frame read back waits for them
    // a while first.
    const std::chrono::nanoseconds wait =
        target == PictureTarget::Offscreen ? gpu::read_back_frame_wait_ms : std::chrono::nanoseconds::zero();
    if (!gpu::frame_may_start(state, wait))
        return Error::msg("frame dropped: the GPU is still drawing an earlier frame");
    // Before anything of the frame reaches the queue, where taking it would wait for the frame's
    // compute dispatches.
    if (target == PictureTarget::Default) TRY(gpu::acquire_frame_surface(state));
    if (previews == Previews::Shown) upload_previews(app);

    const HostGpuTables tables(host);
    // Textures freed during this frame are still drawn by it, from the records they left.
    gpu::upload_frame_resources(state, ops, changes, tables.textures, tables.render_targets);
    // Shaders and compute run before the render, which draws with their pipelines and results.
    // A window's dispatches go after its render instead, their results shown from the next
    // frame on: on a software rasteriser what the render makes (its buffers, the glyph atlas)
    // would wait for them, and the window's frame thread never waits for the GPU.
    gpu::build_custom_shader_pipelines(state, ops, tables.shaders);
    const bool dispatch_after_render = target == PictureTarget::Default && state.surface;
    if (!dispatch_after_render) gpu::run_compute_shaders(state, ops, tables.compute_shaders, tables.compute_textures);

    const float console = app.world().console_slide;
    const bool show_previews =
        previews == Previews::Shown && host.overlay_visible && console > preview_console_fraction;
    // One snapshot per frame: the eyes cannot change between the walk and the eye passes.
    const std::optional<gpu::XrEyeViews> eyes = xr_eye_views();
    Result<void> drawn = app.renderer->render_frame(state, ops, show_previews, host.fonts, host.glyph_atlas,
                                                    host.default_font, console, target == PictureTarget::Offscreen,
                                                    eyes ? &*eyes : nullptr);
    if (dispatch_after_render) {
        gpu::run_compute_shaders(state, ops, tables.compute_shaders, tables.compute_textures);
        gpu::extend_last_frame(state);
    }
    return drawn;
}

}  // namespace quorvane::shell

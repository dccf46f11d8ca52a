#pragma once
#include <vector>

#include "core/result.h"
#include "gpu/draw_op.h"
#include "gpu/texture_changes.h"

// One frame of the application shell, the same sequence for the window's redraw and the
// headless console's step: invitation, update channel, XR tick, input block, guest update,
// return to the menu, the event loop's requests, the agent's console job, textures, menu, XR
// hover, overlay, uploads, render, freed GPU resources, the GPU's finished work, statistics.
// What the window and the console really do differently is a FrameStepOptions field; every new
// step of a frame goes into this sequence. Frame thread only.
namespace quorvane::shell {

class App;

// The window's input events belong to the frame that shows them: pointer samples are replayed,
// the wheel and the touch edges taken, the one-frame latch released. The console's input is a
// state its commands set, seen by every step until the next command changes it.
enum class InputUse { Consume, Keep };
// A failing shell update: logged, and the frame still draws (a window keeps showing something);
// or returned at once, nothing after it running (the console replies with it).
enum class UpdateFailure { Logged, Returned };
// A guest's quit, a staged update and the agent's console jobs are the event loop's business;
// the console has its own quit command and runs scripts itself.
enum class LoopRequests { Honoured, Ignored };
// In the step (the window's redraw), or when the caller asks for the picture: the console's
// render_frame_list, with the list waiting in the host state until then.
enum class RenderTime { InStep, Later };
// A hidden or minimised window shows nothing, so its frames need no render.
enum class HiddenWindow { SkipsRender, Renders };
// The frame statistics (and with them the guests' perf text) and the next redraw request.
enum class Statistics { Recorded, Skipped };

struct FrameStepOptions {
    InputUse input;
    UpdateFailure update_failure;
    LoopRequests loop_requests;
    gpu::FreedCopies freed_copies;
    RenderTime render;
    HiddenWindow hidden_window;
    Statistics statistics;
};

// The window's redraw.
constexpr FrameStepOptions window_frame_step{InputUse::Consume,        UpdateFailure::Logged,
                                             LoopRequests::Honoured,   gpu::FreedCopies::AfterRender,
                                             RenderTime::InStep,       HiddenWindow::SkipsRender,
                                             Statistics::Recorded};
// The headless console's step: no render of the step can still name what the guests freed.
constexpr FrameStepOptions console_frame_step{InputUse::Keep,          UpdateFailure::Returned,
                                              LoopRequests::Ignored,   gpu::FreedCopies::Now,
                                              RenderTime::Later,       HiddenWindow::Renders,
                                              Statistics::Skipped};

enum class FrameEnd {
    Ran,
    Skipped,    // the app is suspended: nothing ran
    LeaveLoop,  // a guest asked to quit or a staged update waits: nothing was drawn
};

// One frame. Fails only with UpdateFailure::Returned, with the shell update's error.
Result<FrameEnd> run_frame_step(App&, const FrameStepOptions&);

// What a picture shows and where it goes.
enum class Previews { Shown, Hidden };              // the console's preview images (the window's frames)
enum class PictureTarget { Default, Offscreen };    // the window's surface when there is one, or always offscreen

// The drawing half of a step: the overlay appended to `list`, the previews, the uploads (freed
// textures the list still draws from `changes`), the custom-shader pipelines, the compute
// dispatches, the render.
// Needs a GPU state and renderer; the renderer's error is returned.
Result<void> render_frame_list(App&, std::vector<gpu::DrawOp> list, const gpu::TextureChanges& changes, Previews,
                               PictureTarget);

}  // namespace quorvane::shell

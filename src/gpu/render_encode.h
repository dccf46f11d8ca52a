#pragma once
// The frame renderer: plans a frame's draw records (render_plan.h) and encodes the plan into
// one command encoder on the GPU state's device, then submits and presents.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.h"
#include "gpu/frame_end.h"
#include "gpu/gpu_state.h"
#include "gpu/render_plan.h"

namespace quorvane::gpu {

class FontTable;
struct GlyphAtlas;
struct XrEyeViews;
class VirtualScreen;

// A screenshot decoded for the console panel.
struct ScreenshotOverlay {
    OverlayPlacement placement;
    std::shared_ptr<Texture> texture;
    std::shared_ptr<TextureView> view;
    std::shared_ptr<BindGroup> bind_group;
};

// Takes the window surface's next texture and its view for the frame about to be drawn, before
// the frame submits anything: a software rasteriser's driver makes the view wait for the queue,
// so taken after the frame's compute dispatches it would hold the frame thread for as long as
// they run. The frame's render uses them; without a window surface it does nothing. An error
// when the surface delivers no texture twice in a row.
Result<void> acquire_frame_surface(GpuState&);

// What one frame cost, for the frame statistics and benchmarks.
struct FrameCpuTimes {
    double plan_ms = 0;
    double encode_ms = 0;
};

// The renderer's own GPU resources beside the GPU state: instance buffers, the glyph atlas
// texture and the screenshot overlays. One per GPU state, frame thread only.
class FrameRenderer {
public:
    FrameRenderer();
    ~FrameRenderer();
    FrameRenderer(const FrameRenderer&) = delete;
    FrameRenderer& operator=(const FrameRenderer&) = delete;

    // One frame. An error only when the window surface delivers no texture twice in a row;
    // nothing was submitted then. `eyes` with at least one eye draws the headset frame.
    Result<void> render_frame(GpuState&, std::span<const gpu::DrawOp> ops, bool overlays_visible, FontTable& fonts,
                              GlyphAtlas& atlas, uint32_t default_font, float console_slide, bool offscreen,
                              const XrEyeViews* eyes);

    std::vector<ScreenshotOverlay>& screenshot_overlays() { return m_overlays; }
    uint32_t frame_count() const { return m_frame_count; }
    uint64_t instance_buffer_bytes() const { return m_instance_bytes; }
    uint64_t glyph_buffer_bytes() const { return m_glyph_bytes; }
    const FramePlan& last_plan() const { return m_last_plan; }
    const FrameCpuTimes& last_cpu_times() const { return m_cpu_times; }
    const FrameTiming& timing() const { return m_timing; }
    // Waits (at most `limit`) until every submitted frame's GPU time has been read back, for a
    // reader that wants the last frames' samples too; false at the limit.
    bool collect_gpu_samples(GpuState& state, std::chrono::nanoseconds limit) {
        return collect_timestamp_readbacks(state, m_timing, limit);
    }
    // The headset's virtual screen; null until a headset frame first shows flat content.
    const VirtualScreen* virtual_screen() const { return m_virtual_screen.get(); }

private:
    void upload_atlas(GpuState&, GlyphAtlas&);
    Result<void> upload_instances(GpuState&, const FramePlan&);
    Result<void> upload_uniforms(GpuState&, const FramePlan&);
    // The uploads, the passes and the submission of a planned frame.
    Result<void> encode_and_submit(GpuState&, const FramePlan&, GlyphAtlas&, bool offscreen, const VirtualScreen*,
                                   bool screen_ready);
    // After a frame Dawn refused: the instance and uniform buffers and the atlas are made again.
    void make_frame_state_anew(GpuState&);
    // The virtual screen the plan draws into, made or resized; null when it can't be made.
    VirtualScreen* prepare_virtual_screen(GpuState&, const FramePlan&);
    // One pass's batches, overlays and text.
    void encode_segment(GpuState&, const FramePlan&, const PassJob&, WGPURenderPassEncoder,
                        std::vector<Buffer>& frame_buffers);

    uint32_t m_frame_count = 0;
    Buffer m_instances;
    uint64_t m_instance_bytes = 0;
    Buffer m_glyph_instances;
    uint64_t m_glyph_bytes = 0;
    Texture m_atlas_texture;
    TextureView m_atlas_view;
    BindGroup m_atlas_bg;
    uint32_t m_atlas_width = 0;
    uint32_t m_atlas_height = 0;
    uint64_t m_atlas_version = 0;
    std::vector<ScreenshotOverlay> m_overlays;
    FramePlan m_last_plan;
    PlanWarnings m_plan_warnings;
    FrameCpuTimes m_cpu_times;
    FrameTiming m_timing;
    std::unique_ptr<VirtualScreen> m_virtual_screen;
    bool m_virtual_screen_failed = false;  // said once; the eyes are then only cleared
    uint32_t m_max_texture_side = 0;       // read from the device on the first headset frame
};

// Settings for the walk taken from the GPU state.
PlanSettings plan_settings(const GpuState&);

}  // namespace quorvane::gpu

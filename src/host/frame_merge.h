#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "gpu/draw_op.h"

// The pure steps of a frame's guest update: the frame clock, the console slide, which mod
// records a frame draws, and the merge of the mods' and the shell's records.
namespace quorvane::host {

constexpr uint64_t first_frame_delta_us = 16'667;
constexpr float console_slide_step = 0.09f;

struct FrameClock {
    bool pinned = false;
    int64_t virtual_time_us = 0;
    int64_t step_us = 0;
    uint32_t held = 0;  // frames the pinned clock stands still
    std::optional<std::chrono::steady_clock::time_point> last_frame_at;
    uint64_t frame_delta_us = 0;
};

// Advances the clock by one frame and returns the delta (also kept in `frame_delta_us`).
uint64_t advance_frame_clock(FrameClock&, std::chrono::steady_clock::time_point now);

// Moves the console slide 0.09 toward its target, never past it.
float advance_console_slide(float slide, float target);

// The mod records this frame draws, from what the mods submitted: new records replace the
// retained ones; none with a reuse request replays the retained ones; none without clears them.
std::vector<gpu::DrawOp> take_mod_records(std::vector<gpu::DrawOp> submitted, bool reuse_requested,
                                     std::vector<gpu::DrawOp>& retained);

// The mods' records, a layer break when both sides drew something, then the shell's records.
std::vector<gpu::DrawOp> merge_frame_records(std::vector<gpu::DrawOp> mods, std::vector<gpu::DrawOp> shell);

}  // namespace quorvane::host

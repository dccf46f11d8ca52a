/*
 * Computes one frame's time step, console position and record list from arguments alone, so the
 * caller owns all state, namely the clock and the retained records. Records pass through
 * take_mod_records first, and its result is what merge_frame_records puts in front of the shell's.
 */
#include "host/frame_merge.h"

#include <algorithm>
#include <cmath>

namespace quorvane::host {

uint64_t advance_frame_clock(FrameClock& clock, std::chrono::steady_clock::time_point now) {
    uint64_t delta;
    if (clock.pinned) {
        // A held or negative step gives delta 0. This branch leaves last_frame_at alone, and the
        // returned delta stays the full step even when virtual time saturates.
        delta = clock.held == 0 ? static_cast<uint64_t>(std::max<int64_t>(clock.step_us, 0)) : 0;
        // Saturate instead of wrapping: a pinned clock run for ages must not jump to 1970.
        if (delta > static_cast<uint64_t>(INT64_MAX - clock.virtual_time_us)) clock.virtual_time_us = INT64_MAX;
        else clock.virtual_time_us += static_cast<int64_t>(delta);
    } else {
        if (!clock.last_frame_at) {
            delta = first_frame_delta_us;
        } else {
            auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - *clock.last_frame_at).count();
            delta = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
        }
        clock.last_frame_at = now;
    }
    clock.frame_delta_us = delta;
    return delta;
}

float advance_console_slide(float slide, float target) {
    float next = slide;
    if (slide < target) next = std::min(slide + console_slide_step, target);
    else if (slide > target) next = std::max(slide - console_slide_step, target);
    // A NaN slide fails both comparisons and would stay NaN on every later frame, so it snaps to
    // the target.
    return std::isnan(next) ? target : next;
}

std::vector<gpu::DrawOp> take_mod_records(std::vector<gpu::DrawOp> submitted, bool reuse_requested,
                                     std::vector<gpu::DrawOp>& retained) {
    if (!submitted.empty()) {
        // Copied, not moved, because the same records are also returned for this frame.
        retained = submitted;
        return submitted;
    }
    if (reuse_requested) return retained;
    retained.clear();
    return {};
}

std::vector<gpu::DrawOp> merge_frame_records(std::vector<gpu::DrawOp> mods, std::vector<gpu::DrawOp> shell) {
    if (mods.empty()) return shell;
    if (shell.empty()) return mods;
    mods.reserve(mods.size() + 1 + shell.size());
    mods.push_back(gpu::draw::LayerBreak{.piece = true});
    std::move(shell.begin(), shell.end(), std::back_inserter(mods));
    return mods;
}

}  // namespace quorvane::host

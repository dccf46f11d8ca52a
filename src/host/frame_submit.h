#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "gpu/draw_op.h"

// What a guest's frame submission does to the frame's draw list, without the host state around
// it: the host functions frame_submit, perf_stats and perf_budget call these with their tables.
// Everything here runs on the thread that runs the guests.
namespace quorvane::host {

// The frame's draw list and the op counters the developer console reports.
struct FrameDrawState {
    // What the guests submitted, in drawing order; the frame's update takes it. Between a
    // headless step and its render it holds the step's whole list.
    std::vector<gpu::DrawOp> draw_list;
    uint32_t ops_this_frame = 0;    // records decoded since the frame began; saturates
    uint32_t ops_peak = 0;          // the largest ops_this_frame seen
};

// A frame loop that never renders would otherwise carry render-target drawing forever.
constexpr size_t max_carried_ops = 65536;

// Whether a render-target handle names a live target (non-zero, of the current generation,
// slot occupied). The host state answers from its render-target table.
using RenderTargetLive = std::function<bool(uint32_t handle)>;

// Adds n decoded records to the counters, saturating, and raises the peak.
void count_ops(FrameDrawState&, uint64_t n);

// Replaces the on-screen part of the draw list with `decoded`, keeping the undrawn blocks of
// live render targets (with the blend mode that was in force for them) in front of it.
// Returns how many old records were carried.
size_t apply_frame_submit(FrameDrawState&, std::vector<gpu::DrawOp>&& decoded, const RenderTargetLive&);

// The whole frame_submit: checks the guest range [ptr, ptr + len) against `memory` (none when
// the guest has no memory), decodes it, counts the ops and applies the carry rule. A bad range
// or a buffer that fails to decode leaves the state as it was (the decode error is logged).
void submit_guest_frame(FrameDrawState&, std::optional<std::span<const uint8_t>> memory,
                        int32_t ptr, int32_t len, const RenderTargetLive&);

// A deep copy: each Text and Mesh gets its own string and arrays.
std::vector<gpu::DrawOp> clone_draw_list(std::span<const gpu::DrawOp> list);

// perf_stats: copies at most out_cap bytes of the performance text to guest out_ptr (cut at a
// byte count) when the range fits in `memory`; returns that count even when nothing was copied,
// or 0 for a negative pointer or capacity.
int32_t perf_stats(std::string_view perf_text, std::optional<std::span<uint8_t>> memory,
                   int32_t out_ptr, int32_t out_cap);

// perf_budget: the work time of the performance text ("work:<ms>ms…") as a fraction of a
// 60 Hz frame; 0.0 when the text has no such figure.
float perf_budget(std::string_view perf_text);

}  // namespace quorvane::host

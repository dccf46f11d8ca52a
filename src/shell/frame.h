#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

// The windowed frame: one per redraw event, input to guests to GPU to statistics.
namespace quorvane::shell {

class App;
class EventLoop;

// The redraw arm of on_window_event: the frame step with the window's options, leaving the loop
// when the step asks to. Nothing fails out of it.
void run_frame(App&, EventLoop&);

// Leaves the running game for the games menu: "games" pushed on the stack (no duplicate on
// top), every mod unloaded, custom-shader pipelines pruned, own chrome cleared, menu rebuilt.
void return_to_menu(App&);

// Whether the user asked to apply the staged update (the update's install-at-exit flag): the
// window's frame then leaves the event loop so the desktop front end can swap the copy in.
bool staged_update_restart_requested(App&);

// What one frame cost in resources, for the frame statistics and the benchmark report.
struct FrameResources {
    std::optional<uint64_t> gpu_time_ns;  // the latest GPU time read back; with GPU timestamps only
    std::optional<uint64_t> gpu_seq;      // that measurement's sequence number
    uint64_t frame = 0;                   // the renderer's number of the frame drawn last
    std::optional<uint64_t> gpu_bytes;    // estimate; present when a GPU state exists
    std::optional<uint64_t> cpu_bytes;    // resident set; absent when the query fails
    uint64_t guest_mem_bytes = 0;
    uint32_t op_count = 0;
};
FrameResources process_memory_info(App&);

// One frame's GPU time. It is read back frames after the frame was drawn, so readers attribute
// it by the frame's number.
struct GpuTime {
    uint64_t frame = 0;  // FrameResources::frame when the frame had been drawn
    uint64_t ns = 0;
    uint64_t seq = 0;
};
// The GPU times read back after the one numbered `seq`, oldest first; empty without timestamps.
std::vector<GpuTime> gpu_times_after(App&, uint64_t seq);
// Waits (at most `limit`) until the GPU times of every frame drawn so far are read back.
void collect_gpu_times(App&, std::chrono::milliseconds limit);

}  // namespace quorvane::shell

#pragma once
// The end of every frame: timestamp resolve, one submission, the CPU frame time, presentation,
// and the GPU timestamp readback that completes during later frames without ever waiting.
#include <chrono>
#include <cstdint>

#include "core/result.h"
#include "gpu/gpu_objects.h"

namespace quorvane::gpu {

struct GpuState;

// What the frame statistics read.
struct FrameTiming {
    uint64_t last_cpu_frame_us = 0;  // frame target acquired → submitted, before presenting
    uint64_t last_gpu_frame_ns = 0;
    uint64_t gpu_samples = 0;
};

// The byte shared between the frame thread and the timestamp map callback.
enum class TimestampReadback : uint8_t {
    Idle = 0,       // nothing in flight; new timestamps may be written
    Requested = 1,  // mapping requested, waiting for the callback
    Mapped = 2,     // values readable
};

TimestampReadback timestamp_readback_state(const GpuState&);

// Whole microseconds from `start` to `now`; 0 when the clock went backwards.
uint64_t cpu_frame_us(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

// (t1 − t0) ticks, wrapping, at `period_ns` per tick, saturated into u64.
uint64_t gpu_frame_ns(uint64_t t0, uint64_t t1, float period_ns);

// Hands out the timestamp writes of one frame's screen passes: the first writes the start
// query at its beginning and the end query at its end, every later one only the end query, so
// the end query holds the end of the last screen pass. Nothing is written while a readback is
// in flight, without timestamp support, or before the first frames_before_warming frames have
// settled.
class FrameTimestamps {
public:
    FrameTimestamps(bool allowed, WGPUQuerySet queries);
    explicit FrameTimestamps(const GpuState&);

    // The writes for the next screen pass, valid until the next call; null when none.
    const WGPUPassTimestampWrites* next_screen_pass();
    // At least one screen pass carried writes.
    bool written() const { return m_screen_passes > 0; }

private:
    bool m_allowed = false;
    WGPUQuerySet m_queries = nullptr;
    uint32_t m_screen_passes = 0;
    WGPUPassTimestampWrites m_writes{};
};

// Takes the last frame's GPU time when its mapping has finished, polling Dawn once without
// waiting. Called as a frame starts, so the frame after a finished readback writes timestamps
// again instead of skipping one; the frame's end calls it too.
void advance_timestamp_readback(GpuState&, FrameTiming&);

enum class Present { No, Yes };

// Frames whose GPU work may be queued at once. Nothing else holds back a run that submits
// faster than the GPU draws (a headless console on a software rasteriser): its queued work, and
// the memory that carries it, would grow without limit.
constexpr size_t max_frames_in_flight = 2;
// The longest the frame step waits for the GPU to finish an older frame.
constexpr std::chrono::milliseconds frame_work_timeout{5000};

// Frame steps before the remaining quad pipelines start compiling in the background and frames
// start timing their GPU work. Releasing the device waits for compiles in flight, so a run that
// ends right after its first frame (a script, a test) would otherwise wait for pipelines it
// never drew with; and the first frames carry the compiles that make their GPU times say little.
constexpr uint64_t frames_before_warming = 2;
// Whether those frame steps have settled: pipelines warm and frames are timed from then on.
bool warming_started(const GpuState&);

// Once per frame step, whether or not it rendered: lets Dawn run its callbacks and reclaim
// finished submissions, mapped buffers and released objects, starts the next quad pipelines
// compiling in the background and lets frames write timestamps (both after the first
// frames_before_warming), then waits until at most
// max_frames_in_flight frames are queued. A wait past frame_work_timeout is an error; the frame
// it waited for is no longer tracked, so a stalled GPU costs one timeout, not one per frame.
Result<void> settle_frame_work(GpuState&);

// How long leaving waits for the GPU to finish the frames already submitted.
constexpr std::chrono::milliseconds exit_gpu_wait{4000};

// What leaving does with the device once the GPU is idle.
enum class DeviceAtExit {
    Destroy,  // the process goes on
    LetGo,    // the process ends right after: the system takes back its memory at once, where
              // destroying it unmaps it piece by piece (tens of ms on a software rasteriser)
};

// For leaving: waits up to `limit` for every tracked frame to finish. When they have not, the
// device, its queue, the surface and the instances are let go without being destroyed whatever
// `at_exit` says: Dawn's device destruction waits for the queue without a bound, and a frame of
// a million large quads keeps a software rasteriser busy for minutes. The process ends soon
// after; the system takes back what is left. Returns whether the GPU was idle.
bool settle_gpu_for_exit(GpuState&, DeviceAtExit at_exit, std::chrono::nanoseconds limit = exit_gpu_wait);

// Resolves the frame's timestamps when `timestamps` wrote any, finishes and submits the frame's
// one command encoder, records the CPU time, presents the surface texture when there is one,
// then requests the timestamps' mapping and advances the readback without blocking. The
// submission is tracked for settle_frame_work.
void finish_frame(GpuState&, CommandEncoder encoder, Present, const FrameTimestamps& timestamps, FrameTiming&);

}  // namespace quorvane::gpu

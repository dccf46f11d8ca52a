#pragma once
// The end of every frame: timestamp resolve, one submission, the CPU frame time, presentation,
// and the GPU timestamp readback that completes during later frames without ever waiting.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "gpu/gpu_objects.h"

namespace quorvane::gpu {

struct GpuState;

// One frame's GPU time, taken when its timestamps were read back: frames after the one it
// measures, when the GPU or Dawn finishes late.
struct GpuFrameSample {
    uint64_t frame = 0;  // the frame's number (FrameTiming::frames once it was submitted)
    uint64_t ns = 0;
    uint64_t seq = 0;  // 1 for the first sample taken, one more for each after it
};

// The latest samples a FrameTiming keeps for readers that attribute them to their frames.
constexpr size_t max_recent_gpu_samples = 64;

// What the frame statistics read.
struct FrameTiming {
    uint64_t last_cpu_frame_us = 0;  // frame target acquired → submitted, before presenting
    uint64_t last_gpu_frame_ns = 0;  // the latest sample's
    uint64_t gpu_samples = 0;        // samples taken so far: the latest one's seq
    uint64_t frames = 0;             // frames submitted so far: the latest one's number
    std::deque<GpuFrameSample> recent_gpu;  // oldest first, at most max_recent_gpu_samples
};

// The samples taken after the one numbered `seq`, oldest first (as far as recent_gpu reaches).
std::vector<GpuFrameSample> gpu_samples_after(const FrameTiming&, uint64_t seq);

// The byte each timestamp slot shares with its map callback.
enum class TimestampReadback : uint8_t {
    Idle = 0,       // nothing in flight; new timestamps may be written
    Requested = 1,  // mapping requested, waiting for the callback
    Mapped = 2,     // values readable
};

// The state of the readback in `slot`.
TimestampReadback timestamp_readback_state(const GpuState&, uint32_t slot);
// Idle when no slot has a readback in flight, else Requested or Mapped (the first such slot's).
TimestampReadback timestamp_readback_state(const GpuState&);

// Whole microseconds from `start` to `now`; 0 when the clock went backwards.
uint64_t cpu_frame_us(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

// (t1 − t0) ticks, wrapping, at `period_ns` per tick, saturated into u64.
uint64_t gpu_frame_ns(uint64_t t0, uint64_t t1, float period_ns);

// Hands out the timestamp writes of one frame's screen passes: the first writes the start
// query at its beginning and the end query at its end, every later one only the end query, so
// the end query holds the end of the last screen pass. Nothing is written without timestamp
// support or before the first frames_before_warming frames have settled.
class FrameTimestamps {
public:
    // Writes into the query pair of `slot`.
    FrameTimestamps(bool allowed, WGPUQuerySet queries, uint32_t slot = 0);
    // For the frame about to be encoded: takes the readbacks that finished and a free slot for
    // this frame. When every slot still waits for its mapping, a headless frame waits for the
    // oldest (at most frame_work_timeout; its frame finished on the GPU before the last settle),
    // so it goes without its sample only when Dawn stalls; a window's frame never waits and goes
    // untimed.
    FrameTimestamps(GpuState&, FrameTiming&);

    // The writes for the next screen pass, valid until the next call; null when none.
    const WGPUPassTimestampWrites* next_screen_pass();
    // At least one screen pass carried writes.
    bool written() const { return m_screen_passes > 0; }
    uint32_t slot() const { return m_slot; }

private:
    bool m_allowed = false;
    WGPUQuerySet m_queries = nullptr;
    uint32_t m_slot = 0;
    uint32_t m_screen_passes = 0;
    WGPUPassTimestampWrites m_writes{};
};

// Takes the GPU times of every readback whose mapping has finished, oldest frame first,
// polling Dawn once without waiting. The frame's end calls it too.
void advance_timestamp_readback(GpuState&, FrameTiming&);

// For readers that need every frame's sample (a benchmark's last frames): waits up to `limit`
// for the frames in flight and their readbacks, then takes them. False when some were still
// pending at the limit.
bool collect_timestamp_readbacks(GpuState&, FrameTiming&, std::chrono::nanoseconds limit);

enum class Present { No, Yes };

// Frames whose GPU work may be queued at once. Nothing else holds back a run that submits
// faster than the GPU draws (a headless console on a software rasteriser): its queued work, and
// the memory that carries it, would grow without limit.
constexpr size_t max_frames_in_flight = 2;
// The longest the frame step waits for the GPU to finish an older frame. One that outlives it
// is not waited for again: the frames after it are dropped until it is done.
constexpr std::chrono::milliseconds frame_work_timeout{2000};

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
// frames_before_warming). Headless, it then waits until at most max_frames_in_flight frames are
// queued: a wait past frame_work_timeout is an error naming the frame's guest shaders, and that
// frame is not waited for again, so a GPU held by a guest's shader costs one timeout, not one per
// frame. With a window it never waits for the GPU.
Result<void> settle_frame_work(GpuState&);

// How long a frame that is read back waits for the GPU to finish the frames before it: whoever
// reads it asked for this frame, not a later one, and a software rasteriser on a busy machine
// takes seconds a frame. A GPU held longer (a guest's shader) drops it as any other.
constexpr std::chrono::milliseconds read_back_frame_wait_ms{10'000};

// Before a frame's GPU work: takes the frames the GPU has finished, waiting up to `wait` for
// them when they would hold this one back, and presents a frame whose present waited for its
// drawing once it is drawn. False when more than frames_queued_before_start are still queued or
// a present still waits: the frame is dropped, nothing of it reaches the GPU, and a warning at
// most once a second says so (in a window, only for a frame queued past frame_work_timeout).
bool frame_may_start(GpuState&, std::chrono::nanoseconds wait = std::chrono::nanoseconds::zero());
// The frames that may still be queued when a new one starts. A window's frame thread never waits
// for the GPU, so its frames start only while fewer than max_frames_in_flight are queued (none at
// all on a software rasteriser, whose driver would wait for them in the frame's own calls);
// headless runs keep max_frames_in_flight, the frame step waiting for the oldest past that.
size_t frames_queued_before_start(const GpuState&);
// Counts the work submitted since the last frame's own submission (a window's compute
// dispatches, which go to the queue after its render) as part of that frame: it is seen finished
// only once that work is, and its warnings name the shaders that work runs.
void extend_last_frame(GpuState&);
// Names a guest shader the frame being encoded runs ("custom shader", handle), for the warnings
// of a frame the GPU holds on to.
void note_frame_shader(GpuState&, std::string_view kind, uint32_t handle);

// How long leaving waits for the GPU to finish the frames already submitted: a close is honoured
// within a second whatever the GPU still draws.
constexpr std::chrono::milliseconds exit_gpu_wait{500};

// What leaving does with the device once the GPU is idle.
enum class DeviceAtExit {
    Destroy,  // the process goes on
    LetGo,    // the process ends right after: the system takes back its memory at once, where
              // destroying it unmaps it piece by piece (tens of ms on a software rasteriser);
              // a device that presents to a window is destroyed all the same
};

// For leaving: waits up to `limit` in all for everything submitted to the queue to finish (the
// frames, tracked or not, and the uploads, readbacks and compute between them), then for the
// pipelines still compiling. When either outlives it, the device, its queue, the surface and
// the instances are let go without being destroyed whatever `at_exit` says: Dawn's device
// destruction waits for the queue and the compiles without a bound, and one frame of a heavy
// custom shader keeps a software rasteriser busy for minutes. The process ends soon after; the
// system takes back what is left. Returns whether the GPU was idle.
bool settle_gpu_for_exit(GpuState&, DeviceAtExit at_exit, std::chrono::nanoseconds limit = exit_gpu_wait);

// Whether a settle for exit let a device go while it still drew or compiled. Its threads then
// run on into the process's end, so the process must end without its static destructors, which
// free what those threads still use.
bool device_left_working();
// Says so for a thread of this layer left running in Dawn at the end (a compile it cannot stop).
void mark_device_left_working();

// Numbers the frame, resolves its timestamps into their slot when `timestamps` wrote any,
// finishes and submits the frame's one command encoder, records the CPU time, presents the
// surface texture when there is one, then requests the slot's mapping and advances the
// readbacks without blocking. The submission is tracked for settle_frame_work.
void finish_frame(GpuState&, CommandEncoder encoder, Present, const FrameTimestamps& timestamps, FrameTiming&);

}  // namespace quorvane::gpu

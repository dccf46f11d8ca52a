#include "gpu/frame_end.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "core/log.h"
#include "gpu/device.h"
#include "gpu/gpu_state.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";

constexpr uint32_t start_query = 0;
constexpr uint32_t end_query = 1;
constexpr uint32_t query_count = 2;
constexpr uint64_t timestamp_bytes = query_count * sizeof(uint64_t);

using ReadbackByte = std::shared_ptr<std::atomic<uint8_t>>;

void store(std::atomic<uint8_t>& byte, TimestampReadback s) { byte.store(static_cast<uint8_t>(s)); }

// Runs inside the device poll on the frame thread. It owns the heap copy of the shared byte it
// was given, so a GPU state dropped before the callback cannot leave it dangling.
void on_timestamps_mapped(WGPUMapAsyncStatus status, WGPUStringView, void* userdata1, void*) {
    std::unique_ptr<ReadbackByte> byte(static_cast<ReadbackByte*>(userdata1));
    store(**byte, status == WGPUMapAsyncStatus_Success ? TimestampReadback::Mapped : TimestampReadback::Idle);
}

// Frames a renderer driven without the frame step (a benchmark, a test) leaves tracked; the
// oldest beyond it stop being tracked, so the list cannot grow with the frame count.
constexpr size_t max_tracked_frames = 64;

// The frame's completion is only waited for, never called back with anything to do.
void on_frame_work_done(WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) {}

void track_submitted_frame(GpuState& state) {
    WGPUQueueWorkDoneCallbackInfo cb{};
    // Not WaitAnyOnly: Dawn keeps such an event until it is waited for, and a frame that stops
    // being tracked is never waited for. Event processing retires these either way.
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = on_frame_work_done;
    state.frames_in_flight.push_back(wgpuQueueOnSubmittedWorkDone(state.queue.get(), cb));
    while (state.frames_in_flight.size() > max_tracked_frames) state.frames_in_flight.pop_front();
}

// True when the oldest tracked frame finished within `timeout`; a timeout of zero only polls.
Result<bool> oldest_frame_done(GpuState& state, std::chrono::nanoseconds timeout) {
    WGPUFutureWaitInfo info{state.frames_in_flight.front(), 0};
    const WGPUWaitStatus status =
        wgpuInstanceWaitAny(state.wait_instance.get(), 1, &info, static_cast<uint64_t>(timeout.count()));
    if (status == WGPUWaitStatus_Success && info.completed) return true;
    if (status == WGPUWaitStatus_TimedOut) return false;
    return Error::msg("waiting for a frame's GPU work failed (status {})", static_cast<uint32_t>(status));
}

void encode_timestamp_resolve(GpuState& state, WGPUCommandEncoder encoder) {
    wgpuCommandEncoderResolveQuerySet(encoder, state.timestamp_queries.get(), start_query, query_count,
                                      state.timestamp_resolve.get(), 0);
    wgpuCommandEncoderCopyBufferToBuffer(encoder, state.timestamp_resolve.get(), 0, state.timestamp_staging.get(), 0,
                                         timestamp_bytes);
}

// Dawn turns ticks into nanoseconds with a compute pass of its own, made (compiled on this
// thread: 10-20 ms on a software rasteriser) by the first resolve it encodes. Resolving the
// unwritten queries once, as warming starts, makes it; frames write timestamps from then on. No
// readback holds the staging buffer yet, so the copy lands nowhere anyone reads.
void make_timestamp_conversion(GpuState& state) {
    CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(state.device.get(), nullptr));
    encode_timestamp_resolve(state, encoder.get());
    submit_commands(state.queue.get(), std::move(encoder));
}

void request_mapping(GpuState& state) {
    // Requested before the call: the callback's verdict must be the last word.
    store(*state.timestamp_readback, TimestampReadback::Requested);
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = on_timestamps_mapped;
    cb.userdata1 = new ReadbackByte(state.timestamp_readback);
    wgpuBufferMapAsync(state.timestamp_staging.get(), WGPUMapMode_Read, 0, static_cast<size_t>(timestamp_bytes), cb);
}

void take_mapped_timestamps(GpuState& state, FrameTiming& timing) {
    WGPUBuffer staging = state.timestamp_staging.get();
    const void* range = wgpuBufferGetSize(staging) >= timestamp_bytes
                            ? wgpuBufferGetConstMappedRange(staging, 0, static_cast<size_t>(timestamp_bytes))
                            : nullptr;
    if (range) {
        uint64_t ticks[query_count];
        std::memcpy(ticks, range, sizeof ticks);
        timing.last_gpu_frame_ns = gpu_frame_ns(ticks[start_query], ticks[end_query], state.timestamp_period_ns);
        ++timing.gpu_samples;
        log::trace(log_target, "[gpu] frame time {} ns (sample {})", timing.last_gpu_frame_ns, timing.gpu_samples);
    }
    wgpuBufferUnmap(staging);
    store(*state.timestamp_readback, TimestampReadback::Idle);
}

}  // namespace

TimestampReadback timestamp_readback_state(const GpuState& state) {
    return static_cast<TimestampReadback>(state.timestamp_readback->load());
}

uint64_t cpu_frame_us(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
    if (now < start) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - start).count());
}

uint64_t gpu_frame_ns(uint64_t t0, uint64_t t1, float period_ns) {
    const double ns = static_cast<double>(t1 - t0) * static_cast<double>(period_ns);
    if (!(ns > 0.0)) return 0;
    // 2^64 itself is the first double past the range.
    if (ns >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(ns);
}

bool warming_started(const GpuState& state) { return state.settled_frames > frames_before_warming; }

FrameTimestamps::FrameTimestamps(bool allowed, WGPUQuerySet queries)
    : m_allowed(allowed && queries != nullptr), m_queries(queries) {}

FrameTimestamps::FrameTimestamps(const GpuState& state)
    : FrameTimestamps(state.timestamps_enabled && warming_started(state) &&
                          timestamp_readback_state(state) == TimestampReadback::Idle &&
                          state.timestamp_resolve && state.timestamp_staging,
                      state.timestamp_queries.get()) {}

const WGPUPassTimestampWrites* FrameTimestamps::next_screen_pass() {
    if (!m_allowed) return nullptr;
    m_writes = {};
    m_writes.querySet = m_queries;
    m_writes.beginningOfPassWriteIndex = m_screen_passes == 0 ? start_query : WGPU_QUERY_SET_INDEX_UNDEFINED;
    m_writes.endOfPassWriteIndex = end_query;
    ++m_screen_passes;
    return &m_writes;
}

void advance_timestamp_readback(GpuState& state, FrameTiming& timing) {
    if (timestamp_readback_state(state) == TimestampReadback::Requested && state.wait_instance)
        wgpuInstanceProcessEvents(state.wait_instance.get());
    // Also when someone else's event processing ran the callback between frames.
    if (timestamp_readback_state(state) == TimestampReadback::Mapped) take_mapped_timestamps(state, timing);
}

void finish_frame(GpuState& state, CommandEncoder encoder, Present present, const FrameTimestamps& timestamps,
                  FrameTiming& timing) {
    // The staging buffer is copied into only while no readback holds it.
    const bool resolve = timestamps.written() && state.timestamp_queries && state.timestamp_resolve &&
                         state.timestamp_staging && timestamp_readback_state(state) == TimestampReadback::Idle;
    if (resolve) encode_timestamp_resolve(state, encoder.get());
    submit_commands(state.queue.get(), std::move(encoder));
    if (state.wait_instance) track_submitted_frame(state);
    // Measured before presenting: a blocking present must not count as frame work.
    timing.last_cpu_frame_us = cpu_frame_us(state.frame_clock_start, std::chrono::steady_clock::now());
    if (present == Present::Yes && state.surface) wgpuSurfacePresent(state.surface.get());

    if (resolve) request_mapping(state);
    advance_timestamp_readback(state, timing);
}

Result<void> settle_frame_work(GpuState& state) {
    if (!state.wait_instance) return ok();
    wgpuInstanceProcessEvents(state.wait_instance.get());
    const bool was_warming = warming_started(state);
    ++state.settled_frames;
    if (warming_started(state)) {
        warm_pipelines(state.quad, state.device.get(), state.wait_instance.get());
        if (!was_warming && state.timestamps_enabled) make_timestamp_conversion(state);
    }
    while (!state.frames_in_flight.empty()) {
        const bool over = state.frames_in_flight.size() > max_frames_in_flight;
        auto done = oldest_frame_done(state, over ? std::chrono::nanoseconds(frame_work_timeout)
                                                  : std::chrono::nanoseconds::zero());
        if (!done.ok() || (!*done && over)) {
            // Dropped either way: a frame that failed or outlived the wait is not waited for again.
            state.frames_in_flight.pop_front();
            if (!done.ok()) return std::move(done).error();
            return Error::msg("a frame's GPU work was still running after {} ms", frame_work_timeout.count());
        }
        if (!*done) break;
        state.frames_in_flight.pop_front();
    }
    return ok();
}

namespace {

// Pipelines still compiling run on Dawn's worker threads, which the process must not leave
// behind: its exit tears down what they use. Destroying the device waits for them; letting it
// go waits here, until `deadline`. True when none is left compiling.
bool settle_pipeline_compiles(GpuState& state, std::chrono::steady_clock::time_point deadline) {
    WGPUInstance instance = state.wait_instance.get();
    auto settle = [&](AsyncPipeline& p) {
        const auto left = std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        return !p.started() || p.settle(instance, left);
    };
    bool settled = true;
    for (AsyncPipeline& p : state.quad.pipelines) settled = settle(p) && settled;
    for (auto& [handle, pending] : state.pending_shader_pipelines)
        if (pending.pipeline) settled = settle(*pending.pipeline) && settled;
    return settled;
}

// The objects that own the device's memory and threads, released without being destroyed; the
// GPU state's other objects then only drop their references.
void let_go_of_device(GpuState& state) {
    (void)state.queue.release();
    (void)state.device.release();
    (void)state.instance.release();
    (void)state.wait_instance.release();
}

}  // namespace

bool settle_gpu_for_exit(GpuState& state, DeviceAtExit at_exit, std::chrono::nanoseconds limit) {
    if (!state.device || state.device_lost()) return true;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    if (!state.frames_in_flight.empty()) {
        // The queue finishes in submission order, so the newest frame done means all are.
        WGPUFutureWaitInfo info{state.frames_in_flight.back(), 0};
        const WGPUWaitStatus status =
            wgpuInstanceWaitAny(state.wait_instance.get(), 1, &info, static_cast<uint64_t>(limit.count()));
        state.frames_in_flight.clear();
        if (status != WGPUWaitStatus_Success || !info.completed) {
            log::warn(log_target, "the GPU is still drawing after {} ms; leaving without waiting for it",
                      std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
            (void)state.surface.release();
            let_go_of_device(state);
            return false;
        }
    }
    if (at_exit == DeviceAtExit::LetGo) {
        if (!settle_pipeline_compiles(state, deadline))
            log::warn(log_target, "a pipeline is still compiling after {} ms; leaving without waiting for it",
                      std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
        // An idle GPU takes its swap chain down at once, before the window it presents to goes.
        state.surface.reset();
        let_go_of_device(state);
    }
    return true;
}

}  // namespace quorvane::gpu

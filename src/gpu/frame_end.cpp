#include "gpu/frame_end.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/log.h"
#include "gpu/custom_shaders.h"
#include "gpu/device.h"
#include "gpu/gpu_state.h"

namespace quorvane::gpu {
namespace {

constexpr std::string_view log_target = "runtime::gpu";

using ReadbackByte = std::shared_ptr<std::atomic<uint8_t>>;

void store(std::atomic<uint8_t>& byte, TimestampReadback s) { byte.store(static_cast<uint8_t>(s)); }
TimestampReadback load(const std::atomic<uint8_t>& byte) { return static_cast<TimestampReadback>(byte.load()); }

uint32_t start_query(uint32_t slot) { return 2 * slot; }
uint32_t end_query(uint32_t slot) { return 2 * slot + 1; }
uint64_t resolve_offset(uint32_t slot) { return timestamp_resolve_stride * slot; }

// Runs inside the device poll on the frame thread. It owns the heap copy of the shared byte it
// was given, so a GPU state dropped before the callback cannot leave it dangling.
void on_timestamps_mapped(WGPUMapAsyncStatus status, WGPUStringView, void* userdata1, void*) {
    std::unique_ptr<ReadbackByte> byte(static_cast<ReadbackByte*>(userdata1));
    store(**byte, status == WGPUMapAsyncStatus_Success ? TimestampReadback::Mapped : TimestampReadback::Idle);
}

// Frames write timestamps once Dawn's conversion pass exists (make_timestamp_conversion).
bool can_time(const GpuState& state) {
    return state.timestamps_enabled && state.timestamp_queries && state.timestamp_resolve &&
           state.timestamp_conversion_made;
}

// Frames a renderer driven without the frame step (a benchmark, a test) leaves tracked; the
// oldest beyond it stop being tracked, so the list cannot grow with the frame count.
constexpr size_t max_tracked_frames = 64;

// The frame's completion is only waited for, never called back with anything to do.
void on_frame_work_done(WGPUQueueWorkDoneStatus, WGPUStringView, void*, void*) {}

void track_submitted_frame(GpuState& state, uint64_t frame) {
    WGPUQueueWorkDoneCallbackInfo cb{};
    // Not WaitAnyOnly: Dawn keeps such an event until it is waited for, and a frame that stops
    // being tracked is never waited for. Event processing retires these either way.
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = on_frame_work_done;
    FrameInFlight record;
    record.done = wgpuQueueOnSubmittedWorkDone(state.queue.get(), cb);
    record.number = frame;
    state.last_submitted_frame = frame;
    record.submitted = std::chrono::steady_clock::now();
    record.shaders = std::exchange(state.frame_shaders, {});
    record.guest_shaders = std::exchange(state.frame_guest_shaders, {});
    if (state.frames_in_flight.empty()) record.oldest_since = record.submitted;
    state.frames_in_flight.push_back(std::move(record));
    while (state.frames_in_flight.size() > max_tracked_frames) state.frames_in_flight.pop_front();
}

// True when the oldest tracked frame finished within `timeout`; a timeout of zero only polls.
Result<bool> oldest_frame_done(GpuState& state, std::chrono::nanoseconds timeout) {
    WGPUFutureWaitInfo info{state.frames_in_flight.front().done, 0};
    const WGPUWaitStatus status =
        wgpuInstanceWaitAny(state.wait_instance.get(), 1, &info, static_cast<uint64_t>(timeout.count()));
    if (status == WGPUWaitStatus_Success && info.completed) return true;
    if (status == WGPUWaitStatus_TimedOut) return false;
    return Error::msg("waiting for a frame's GPU work failed (status {})", static_cast<uint32_t>(status));
}

void encode_timestamp_resolve(GpuState& state, WGPUCommandEncoder encoder, uint32_t slot) {
    wgpuCommandEncoderResolveQuerySet(encoder, state.timestamp_queries.get(), start_query(slot), 2,
                                      state.timestamp_resolve.get(), resolve_offset(slot));
    wgpuCommandEncoderCopyBufferToBuffer(encoder, state.timestamp_resolve.get(), resolve_offset(slot),
                                         state.timestamp_slots[slot].staging.get(), 0, timestamp_pair_bytes);
}

// Dawn turns ticks into nanoseconds with a compute pass of its own, made (compiled on this
// thread: 10-20 ms on a software rasteriser) by the first resolve it encodes. Resolving the
// unwritten queries once, as warming starts, makes it; frames write timestamps from then on.
// Nothing is copied out, so no readback sees the values.
void make_timestamp_conversion(GpuState& state) {
    CommandEncoder encoder(wgpuDeviceCreateCommandEncoder(state.device.get(), nullptr));
    wgpuCommandEncoderResolveQuerySet(encoder.get(), state.timestamp_queries.get(), 0, 2,
                                      state.timestamp_resolve.get(), 0);
    submit_commands(state.queue.get(), std::move(encoder));
}

void request_mapping(TimestampSlot& slot) {
    // Requested before the call: the callback's verdict must be the last word.
    store(*slot.readback, TimestampReadback::Requested);
    slot.stalled = false;
    WGPUBufferMapCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = on_timestamps_mapped;
    cb.userdata1 = new ReadbackByte(slot.readback);
    slot.mapped = wgpuBufferMapAsync(slot.staging.get(), WGPUMapMode_Read, 0,
                                     static_cast<size_t>(timestamp_pair_bytes), cb);
}

void take_mapped_timestamps(GpuState& state, TimestampSlot& slot, FrameTiming& timing) {
    WGPUBuffer staging = slot.staging.get();
    const void* range = wgpuBufferGetSize(staging) >= timestamp_pair_bytes
                            ? wgpuBufferGetConstMappedRange(staging, 0, static_cast<size_t>(timestamp_pair_bytes))
                            : nullptr;
    if (range) {
        uint64_t ticks[2];
        std::memcpy(ticks, range, sizeof ticks);
        timing.last_gpu_frame_ns = gpu_frame_ns(ticks[0], ticks[1], state.timestamp_period_ns);
        ++timing.gpu_samples;
        timing.recent_gpu.push_back({slot.frame, timing.last_gpu_frame_ns, timing.gpu_samples});
        while (timing.recent_gpu.size() > max_recent_gpu_samples) timing.recent_gpu.pop_front();
        log::trace(log_target, "[gpu] frame {} time {} ns (sample {})", slot.frame, timing.last_gpu_frame_ns,
                   timing.gpu_samples);
    }
    wgpuBufferUnmap(staging);
    store(*slot.readback, TimestampReadback::Idle);
}

// The slot waiting longest for its mapping; null when none waits.
TimestampSlot* oldest_requested(GpuState& state) {
    TimestampSlot* oldest = nullptr;
    for (TimestampSlot& slot : state.timestamp_slots)
        if (load(*slot.readback) == TimestampReadback::Requested && (!oldest || slot.frame < oldest->frame))
            oldest = &slot;
    return oldest;
}

// Waits up to `timeout` for the slot's mapping to be reported; false at the limit or on failure.
bool wait_for_mapping(GpuState& state, TimestampSlot& slot, std::chrono::nanoseconds timeout) {
    if (!state.wait_instance) return false;
    WGPUFutureWaitInfo info{slot.mapped, 0};
    const WGPUWaitStatus status =
        wgpuInstanceWaitAny(state.wait_instance.get(), 1, &info, static_cast<uint64_t>(timeout.count()));
    return status == WGPUWaitStatus_Success && info.completed;
}

std::optional<uint32_t> free_slot(const GpuState& state) {
    for (uint32_t i = 0; i < timestamp_slot_count; ++i) {
        const TimestampSlot& slot = state.timestamp_slots[i];
        if (slot.staging && load(*slot.readback) == TimestampReadback::Idle) return i;
    }
    return std::nullopt;
}

// The guest shaders a frame runs, for a warning's end; empty when it runs none.
std::string shaders_note(const FrameInFlight& frame) {
    if (frame.shaders.empty()) return {};
    std::string note = " (it runs ";
    for (size_t i = 0; i < frame.shaders.size(); ++i) note += (i == 0 ? "" : ", ") + frame.shaders[i];
    return note + ")";
}

// The frames the GPU has finished leave the front of the list, without waiting.
Result<void> take_finished_frames(GpuState& state) {
    while (!state.frames_in_flight.empty()) {
        auto done = oldest_frame_done(state, std::chrono::nanoseconds::zero());
        if (done.ok() && !*done) break;
        state.frames_in_flight.pop_front();  // finished, or failed: not waited for again either way
        if (!done.ok()) return std::move(done).error();
    }
    retire_shaders_of_held_frame(state, std::chrono::steady_clock::now());
    return ok();
}

// Whether every queued frame finished within `timeout`; those that did leave the list.
bool all_frames_done(GpuState& state, std::chrono::nanoseconds timeout) {
    if (state.frames_in_flight.empty() || !state.wait_instance) return true;
    WGPUFutureWaitInfo info{state.frames_in_flight.back().done, 0};
    const WGPUWaitStatus status =
        wgpuInstanceWaitAny(state.wait_instance.get(), 1, &info, static_cast<uint64_t>(timeout.count()));
    if (status != WGPUWaitStatus_Success || !info.completed) return false;
    state.frames_in_flight.clear();  // the queue runs in order: the older ones are done too
    return true;
}

}  // namespace

TimestampReadback timestamp_readback_state(const GpuState& state, uint32_t slot) {
    return slot < timestamp_slot_count ? load(*state.timestamp_slots[slot].readback) : TimestampReadback::Idle;
}

TimestampReadback timestamp_readback_state(const GpuState& state) {
    for (const TimestampSlot& slot : state.timestamp_slots)
        if (const TimestampReadback s = load(*slot.readback); s != TimestampReadback::Idle) return s;
    return TimestampReadback::Idle;
}

std::vector<GpuFrameSample> gpu_samples_after(const FrameTiming& timing, uint64_t seq) {
    std::vector<GpuFrameSample> out;
    for (const GpuFrameSample& s : timing.recent_gpu)
        if (s.seq > seq) out.push_back(s);
    return out;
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

FrameTimestamps::FrameTimestamps(bool allowed, WGPUQuerySet queries, uint32_t slot)
    : m_allowed(allowed && queries != nullptr && slot < timestamp_slot_count), m_queries(queries), m_slot(slot) {}

FrameTimestamps::FrameTimestamps(GpuState& state, FrameTiming& timing) {
    advance_timestamp_readback(state, timing);
    if (!can_time(state) || !warming_started(state)) return;
    std::optional<uint32_t> slot = free_slot(state);
    // A window's frame never waits for one: it goes untimed instead.
    if (!slot && !state.surface) {
        // A mapping that outlived one wait is not waited for again: a stalled GPU costs one
        // timeout, not one per frame.
        TimestampSlot* oldest = oldest_requested(state);
        if (oldest && !oldest->stalled) {
            if (!wait_for_mapping(state, *oldest, frame_work_timeout)) {
                oldest->stalled = true;
                log::debug(log_target, "[gpu] frame {}'s timestamps are still not mapped after {} ms",
                           oldest->frame, frame_work_timeout.count());
            }
            advance_timestamp_readback(state, timing);
            slot = free_slot(state);
        }
    }
    if (!slot) return;
    m_allowed = true;
    m_queries = state.timestamp_queries.get();
    m_slot = *slot;
}

const WGPUPassTimestampWrites* FrameTimestamps::next_screen_pass() {
    if (!m_allowed) return nullptr;
    m_writes = {};
    m_writes.querySet = m_queries;
    m_writes.beginningOfPassWriteIndex = m_screen_passes == 0 ? start_query(m_slot) : WGPU_QUERY_SET_INDEX_UNDEFINED;
    m_writes.endOfPassWriteIndex = end_query(m_slot);
    ++m_screen_passes;
    return &m_writes;
}

void advance_timestamp_readback(GpuState& state, FrameTiming& timing) {
    if (timestamp_readback_state(state) == TimestampReadback::Idle) return;
    if (state.wait_instance) wgpuInstanceProcessEvents(state.wait_instance.get());
    // Oldest frame first, so the latest sample is the newest frame's. Also when someone else's
    // event processing ran the callbacks between frames.
    for (;;) {
        TimestampSlot* next = nullptr;
        for (TimestampSlot& slot : state.timestamp_slots)
            if (load(*slot.readback) == TimestampReadback::Mapped && (!next || slot.frame < next->frame)) next = &slot;
        if (!next) break;
        take_mapped_timestamps(state, *next, timing);
    }
}

void finish_frame(GpuState& state, CommandEncoder encoder, Present present, const FrameTimestamps& timestamps,
                  FrameTiming& timing) {
    const uint64_t frame = ++timing.frames;
    // The slot was free when the frame started, and nothing but this frame takes it.
    const uint32_t slot = timestamps.slot();
    const bool resolve = timestamps.written() && can_time(state) && slot < timestamp_slot_count &&
                         state.timestamp_slots[slot].staging &&
                         timestamp_readback_state(state, slot) == TimestampReadback::Idle;
    if (resolve) {
        encode_timestamp_resolve(state, encoder.get(), slot);
        state.timestamp_slots[slot].frame = frame;
    }
    submit_commands(state.queue.get(), std::move(encoder));
    if (state.wait_instance) {
        track_submitted_frame(state, frame);
    } else {
        state.frame_shaders.clear();
        state.frame_guest_shaders.clear();
    }
    // Measured before presenting: a blocking present must not count as frame work.
    timing.last_cpu_frame_us = cpu_frame_us(state.frame_clock_start, std::chrono::steady_clock::now());
    if (present == Present::Yes && state.surface) {
        // Where presenting waits for the drawing, a frame not drawn yet is presented by a later
        // frame step once it is (frame_may_start): the frame thread goes on meanwhile.
        if (!state.presents_wait_for_drawing || all_frames_done(state, std::chrono::nanoseconds::zero()))
            wgpuSurfacePresent(state.surface.get());
        else
            state.deferred_present = frame;
    }

    if (resolve) request_mapping(state.timestamp_slots[slot]);
    advance_timestamp_readback(state, timing);
}

bool collect_timestamp_readbacks(GpuState& state, FrameTiming& timing, std::chrono::nanoseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    auto left = [&] {
        return std::max(std::chrono::nanoseconds(deadline - std::chrono::steady_clock::now()),
                        std::chrono::nanoseconds::zero());
    };
    advance_timestamp_readback(state, timing);
    while (TimestampSlot* oldest = oldest_requested(state)) {
        if (!wait_for_mapping(state, *oldest, left())) return false;
        advance_timestamp_readback(state, timing);
    }
    return true;
}

void extend_last_frame(GpuState& state) {
    if (!state.wait_instance || !state.queue) return;
    WGPUQueueWorkDoneCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = on_frame_work_done;
    if (state.frames_in_flight.empty())
        state.frames_in_flight.push_back({.number = state.last_submitted_frame, .submitted = std::chrono::steady_clock::now()});
    FrameInFlight& last = state.frames_in_flight.back();
    last.done = wgpuQueueOnSubmittedWorkDone(state.queue.get(), cb);
    for (std::string& name : std::exchange(state.frame_shaders, {}))
        if (last.shaders.size() < max_named_frame_shaders &&
            std::find(last.shaders.begin(), last.shaders.end(), name) == last.shaders.end())
            last.shaders.push_back(std::move(name));
}

void note_frame_shader(GpuState& state, std::string_view kind, uint32_t handle) {
    const FrameGuestShader shader{kind == "compute shader", handle};
    if (state.frame_guest_shaders.size() < max_retired_frame_shaders &&
        std::find(state.frame_guest_shaders.begin(), state.frame_guest_shaders.end(), shader) ==
            state.frame_guest_shaders.end())
        state.frame_guest_shaders.push_back(shader);
    if (state.frame_shaders.size() >= max_named_frame_shaders) return;
    std::string name = fmt::format("{} {}", kind, handle);
    if (std::find(state.frame_shaders.begin(), state.frame_shaders.end(), name) == state.frame_shaders.end())
        state.frame_shaders.push_back(std::move(name));
}

bool frame_may_start(GpuState& state, std::chrono::nanoseconds wait) {
    if (!state.wait_instance) return true;
    if (auto taken = take_finished_frames(state); !taken) log::warn(log_target, "frame GPU work: {}", taken.error());
    const size_t queued_limit = frames_queued_before_start(state);
    if (wait > std::chrono::nanoseconds::zero() &&
        (state.frames_in_flight.size() > queued_limit || state.deferred_present))
        all_frames_done(state, wait);
    if (state.deferred_present) {
        // Drawn once no frame up to it is queued.
        const uint64_t waiting = *state.deferred_present;
        const bool drawn = state.frames_in_flight.empty() || state.frames_in_flight.front().number > waiting;
        if (drawn && state.surface) {
            state.deferred_present.reset();
            wgpuSurfacePresent(state.surface.get());
        }
    }
    if (state.frames_in_flight.size() <= queued_limit && !state.deferred_present) return true;
    state.frame_shaders.clear();
    state.frame_guest_shaders.clear();
    const FrameInFlight& oldest = state.frames_in_flight.front();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - oldest.submitted);
    // A window drops a frame or two whenever the GPU is a little behind; only a frame the GPU
    // holds on to is worth a warning.
    if ((!state.surface || ms >= frame_work_timeout) && state.warnings.frame_dropped.allow())
        log::warn(log_target, "frame dropped: the GPU is still drawing frame {}, submitted {} ms ago{}{}", oldest.number,
                  ms.count(), shaders_note(oldest), state.warnings.frame_dropped.held_back_note());
    return false;
}

size_t frames_queued_before_start(const GpuState& state) {
    if (!state.surface) return max_frames_in_flight;
    // A software rasteriser's driver waits for the queue in calls a frame makes (the surface
    // texture's view, its present): a frame starts only on an idle queue there.
    return state.presents_wait_for_drawing ? 0 : max_frames_in_flight - 1;
}

Result<void> settle_frame_work(GpuState& state) {
    if (!state.wait_instance) return ok();
    wgpuInstanceProcessEvents(state.wait_instance.get());
    ++state.settled_frames;
    TRY(take_finished_frames(state));
    if (warming_started(state)) {
        warm_pipelines(state.quad, state.device.get(), state.wait_instance.get());
        // Dawn makes its pass on this thread, and a software rasteriser makes it only once the
        // GPU is idle: made after the queued frames are done, waited for once. A GPU still on
        // them then (a guest's shader holding it) leaves the frames untimed.
        if (state.timestamps_enabled && !state.timestamp_conversion_made && state.timestamp_queries &&
            state.timestamp_resolve) {
            // A window asks again at later steps rather than wait for the GPU.
            if (all_frames_done(state, state.surface ? std::chrono::nanoseconds::zero() : frame_work_timeout)) {
                make_timestamp_conversion(state);
                state.timestamp_conversion_made = true;
            } else if (!state.surface) {
                log::debug(log_target, "[gpu] the GPU is still busy after {} ms; frames go untimed",
                           frame_work_timeout.count());
                state.timestamps_enabled = false;
            }
        }
    }
    // A window's frames never wait here: frame_may_start drops the frames that would queue past
    // the limit.
    while (!state.surface && state.frames_in_flight.size() > max_frames_in_flight) {
        FrameInFlight& oldest = state.frames_in_flight.front();
        // Waited for once: until it finishes, frames are dropped (frame_may_start) instead.
        if (oldest.outlived_wait) return ok();
        auto done = oldest_frame_done(state, frame_work_timeout);
        if (!done.ok()) {
            state.frames_in_flight.pop_front();
            return std::move(done).error();
        }
        if (!*done) {
            oldest.outlived_wait = true;
            return Error::msg("frame {}'s GPU work is still running after {} ms{}; frames are dropped until it is done",
                              oldest.number, frame_work_timeout.count(), shaders_note(oldest));
        }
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

// Whether everything submitted to the queue so far finished within `limit`. Asked afresh, not of
// the tracked frames: a frame that outlived the frame step's wait is tracked no more, and
// uploads, readbacks and compute reach the queue between frames.
bool submitted_work_done(GpuState& state, std::chrono::nanoseconds limit) {
    if (!state.wait_instance || !state.queue) return true;
    WGPUQueueWorkDoneCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_WaitAnyOnly;
    cb.callback = on_frame_work_done;
    WGPUFutureWaitInfo info{wgpuQueueOnSubmittedWorkDone(state.queue.get(), cb), 0};
    const WGPUWaitStatus status =
        wgpuInstanceWaitAny(state.wait_instance.get(), 1, &info, static_cast<uint64_t>(limit.count()));
    return status == WGPUWaitStatus_Success && info.completed;
}

// The objects that own the device's memory and threads, released without being destroyed; the
// GPU state's other objects then only drop their references.
void let_go_of_device(GpuState& state) {
    (void)state.queue.release();
    (void)state.device.release();
    (void)state.instance.release();
    (void)state.wait_instance.release();
}

std::atomic<bool> g_device_left_working{false};

}  // namespace

bool device_left_working() { return g_device_left_working.load(); }

void mark_device_left_working() { g_device_left_working.store(true); }

bool settle_gpu_for_exit(GpuState& state, DeviceAtExit at_exit, std::chrono::nanoseconds limit) {
    if (!state.device || state.device_lost()) return true;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    const bool idle = submitted_work_done(state, limit);
    state.frames_in_flight.clear();
    if (!idle) {
        log::warn(log_target, "the GPU is still drawing after {} ms; leaving without waiting for it", limit_ms);
        g_device_left_working.store(true);
        (void)state.surface.release();
        let_go_of_device(state);
        return false;
    }
    // Destroying the device would wait for a compile without a bound too: a pipeline still
    // compiling at the deadline is left to the system whichever way the device was to go.
    const bool compiled = settle_pipeline_compiles(state, deadline);
    if (!compiled) {
        log::warn(log_target, "a pipeline is still compiling after {} ms; leaving without waiting for it", limit_ms);
        g_device_left_working.store(true);
    }
    // A device with a window is destroyed all the same: Dawn takes a swap chain down only on a
    // later tick of its device, which one let go never has, and the driver's present thread
    // would go on writing the last frame into the window after it is gone (an X error that ends
    // the process). Destroying the device ends that thread first.
    const bool windowed = static_cast<bool>(state.surface);
    if ((at_exit == DeviceAtExit::LetGo && !windowed) || !compiled) {
        state.surface.reset();
        let_go_of_device(state);
    }
    return true;
}

}  // namespace quorvane::gpu

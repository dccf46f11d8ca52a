#include "gpu/frame_end.h"

#include <cmath>
#include <limits>

#include "gpu/gpu_state.h"

namespace quorvane::gpu {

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

void finish_frame(GpuState& state, CommandEncoder encoder, Present present, FrameTiming& timing) {
    CommandBuffer commands(wgpuCommandEncoderFinish(encoder.get(), nullptr));
    const WGPUCommandBuffer list[] = {commands.get()};
    wgpuQueueSubmit(state.queue.get(), 1, list);
    // Measured before presenting: a blocking present must not count as frame work.
    timing.last_cpu_frame_us = cpu_frame_us(state.frame_clock_start, std::chrono::steady_clock::now());
    if (present == Present::Yes && state.surface) wgpuSurfacePresent(state.surface.get());
}

}  // namespace quorvane::gpu

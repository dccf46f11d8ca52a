#pragma once
// The end of every frame: one submission, the CPU frame time, presentation.
#include <chrono>
#include <cstdint>

#include "gpu/gpu_objects.h"

namespace quorvane::gpu {

struct GpuState;

// What the frame statistics read.
struct FrameTiming {
    uint64_t last_cpu_frame_us = 0;  // frame target acquired → submitted, before presenting
    uint64_t last_gpu_frame_ns = 0;
    uint64_t gpu_samples = 0;
};

// Whole microseconds from `start` to `now`; 0 when the clock went backwards.
uint64_t cpu_frame_us(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now);

// (t1 − t0) ticks, wrapping, at `period_ns` per tick, saturated into u64.
uint64_t gpu_frame_ns(uint64_t t0, uint64_t t1, float period_ns);

enum class Present { No, Yes };

// Finishes and submits the frame's one command encoder, records the CPU time, then presents
// the surface texture when there is one.
void finish_frame(GpuState&, CommandEncoder encoder, Present, FrameTiming&);

}  // namespace quorvane::gpu

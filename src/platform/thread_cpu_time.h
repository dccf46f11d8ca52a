#pragma once
#include <chrono>

// How much processor time the calling thread has used, for work bounded by what it costs
// rather than by the clock: a busy machine slows the clock's count, not this one.
namespace quorvane::platform {

std::chrono::nanoseconds thread_cpu_time();

}  // namespace quorvane::platform

#include "platform/thread_cpu_time.h"

#include <time.h>

namespace quorvane::platform {

std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    // Never fails for the calling thread's own clock on Linux.
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace quorvane::platform

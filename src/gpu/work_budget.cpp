/*
 * Keeps a time allowance that has_time tops up from the steady clock and spend draws down, clamped
 * to one second's refill either side of zero.
 */
#include "gpu/work_budget.h"

#include <algorithm>

namespace quorvane::gpu {

WorkBudget::WorkBudget(std::chrono::milliseconds per_second)
    : m_per_second(per_second), m_left(per_second), m_refilled(Clock::now()) {}

bool WorkBudget::has_time() {
    const auto now = Clock::now();
    // At 200 ms per second, 500 ms gone refills 100 ms.
    const auto refill = (now - m_refilled) * m_per_second.count() / 1000;
    m_left = std::min<Clock::duration>(m_per_second, m_left + refill);
    m_refilled = now;
    return m_left > Clock::duration::zero();
}

void WorkBudget::spend(Clock::duration took) {
    m_left = std::max<Clock::duration>(-m_per_second, m_left - took);
}

}  // namespace quorvane::gpu

// Stopping a store's guest calls from outside them: the interrupt handle, and the call limit with
// the watchdog thread that enforces it.
#include <v8.h>

#include <algorithm>
#include <mutex>

#include "core/thread.h"
#include "wasm/store_impl.h"

namespace quorvane::wasm {

namespace {
// Stops the running call of a store once its deadline has passed. One thread per store that has
// a call limit; it sleeps until the earliest deadline it knows and checks again on waking, since
// the call may have ended and another begun meanwhile.
void run_watchdog(detail::InterruptState& state) {
    using Clock = detail::InterruptState::Clock;
    // A bound on each sleep, so the thread never waits without a limit even with no call running.
    constexpr auto idle_check = std::chrono::seconds(1);
    std::unique_lock lock(state.mutex);
    while (!state.stopping) {
        const auto now = Clock::now();
        if (state.running && state.deadline && now >= *state.deadline) {
            if (state.isolate) {
                state.isolate->TerminateExecution();
                state.fired = true;
                state.timed_out = true;
            }
            state.deadline.reset();
            continue;
        }
        const auto until = state.running && state.deadline ? *state.deadline : now + idle_check;
        state.watchdog_wakes = until;
        state.wake.wait_until(lock, until);
        state.watchdog_wakes = Clock::time_point::max();
    }
}
}  // namespace

Result<void> Store::set_call_limit(std::chrono::milliseconds limit) {
    if (limit.count() < 0) return Error::msg("a call limit of {} ms is negative", limit.count());
    Impl& impl = *m_impl;
    if (limit.count() > 0 && !impl.watchdog.joinable()) {
        auto state = impl.interrupt;
        impl.watchdog = TRY_CTX(core::spawn_thread("quorvane-guest-watchdog", [state] { run_watchdog(*state); }),
                                "starting the guest call watchdog");
    }
    impl.call_limit = limit;
    impl.update_plain_outer_calls();
    return ok();
}

std::chrono::milliseconds Store::call_limit() const { return m_impl->call_limit; }

CallLimit::CallLimit(Store& store, std::chrono::milliseconds limit) : m_store(store), m_saved(store.call_limit()) {
    // A failure to start the watchdog leaves the store's limit as it was; its first setter
    // already reported that.
    static_cast<void>(store.set_call_limit(limit));
}

CallLimit::~CallLimit() { static_cast<void>(m_store.set_call_limit(m_saved)); }

CallLimitPause::CallLimitPause(Store& store) : m_store(store) {
    detail::InterruptState& state = *store.impl().interrupt;
    std::lock_guard lock(state.mutex);
    if (!state.running || !state.deadline) return;
    m_left = std::max(*state.deadline - detail::InterruptState::Clock::now(), detail::InterruptState::Clock::duration{0});
    state.deadline.reset();
}

CallLimitPause::~CallLimitPause() {
    if (!m_left) return;
    detail::InterruptState& state = *m_store.impl().interrupt;
    {
        std::lock_guard lock(state.mutex);
        if (!state.running) return;
        state.deadline = detail::InterruptState::Clock::now() + *m_left;
    }
    state.wake.notify_one();
}

InterruptHandle Store::interrupt_handle() {
    m_impl->interruptible = true;
    m_impl->update_plain_outer_calls();
    return InterruptHandle(m_impl->interrupt);
}

void InterruptHandle::interrupt() const {
    std::lock_guard lock(m_state->mutex);
    if (!m_state->isolate) return;
    if (m_state->running) {
        m_state->isolate->TerminateExecution();
        m_state->fired = true;
    } else {
        m_state->pending = true;
    }
}

}  // namespace quorvane::wasm

/*
 * Turns process signals into counts on one semaphore, which an ordinary thread can wait on. The
 * handler posts once per call, and each successful wait takes one count. Waiting needs a
 * successful install first, since that is what initialises the semaphore.
 */
#include "platform/stop_signals.h"

#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <mutex>

namespace quorvane::platform {
namespace {

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

sem_t g_signals;
std::once_flag g_install_once;
int g_install_error = 0;  // written once under g_install_once

void on_stop_signal(int) {
    int saved = errno;  // sem_post may set it; the interrupted code must not see that
    sem_post(&g_signals);
    errno = saved;
}

}  // namespace

Result<void> install_stop_signal_handlers() {
    std::call_once(g_install_once, [] {
        // The semaphore comes before the handlers: a signal can arrive as soon as the first
        // sigaction returns.
        if (sem_init(&g_signals, 0, 0) != 0) {
            g_install_error = errno;
            return;
        }
        struct sigaction action {};
        action.sa_handler = on_stop_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int signal : stop_signals) {
            if (sigaction(signal, &action, nullptr) != 0) {
                g_install_error = errno;
                return;
            }
        }
    });
    // call_once does not retry a failed install, so later calls report the same stored error.
    if (g_install_error != 0) return Error::from_errno(g_install_error, "installing the stop signal handlers");
    return ok();
}

Result<bool> wait_for_stop_signal(std::chrono::milliseconds limit) {
    // sem_timedwait takes an absolute time, so retrying after EINTR does not lengthen the wait.
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
    deadline.tv_sec += secs.count();
    deadline.tv_nsec += std::chrono::duration_cast<std::chrono::nanoseconds>(limit - secs).count();
    // Nanoseconds must stay below one second: 0.7 s plus a 1500 ms limit gives 1.2 s, carried as
    // one more second and 0.2 s.
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }
    while (true) {
        if (sem_timedwait(&g_signals, &deadline) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == ETIMEDOUT) return false;
        return Error::from_errno(errno, "waiting for a stop signal");
    }
}

}  // namespace quorvane::platform

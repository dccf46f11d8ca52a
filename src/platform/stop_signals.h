#pragma once
#include <chrono>

#include "core/result.h"

// Serve mode's console control signals: SIGINT, SIGTERM and SIGHUP each count up one semaphore,
// and a thread of the caller's waits on it. The handler does nothing else, so nothing unsafe
// runs in signal context.
namespace quorvane::platform {

// Installs the handlers once per process; later calls do nothing more.
Result<void> install_stop_signal_handlers();

// Waits up to `limit` for one signal: true when one came (its count is taken), false when the
// time ran out. Errors other than an interrupted wait are returned.
Result<bool> wait_for_stop_signal(std::chrono::milliseconds limit);

}  // namespace quorvane::platform

#pragma once
#include <span>
#include <string>

#include "core/result.h"

// Serve mode: `quorvane serve [name]` hosts local HTTP services on 127.0.0.1 with no window, no
// shell module and no games, until SIGINT, SIGTERM or SIGHUP; a second signal exits with 130.
// Main thread only.
namespace quorvane::desktop {

// The whole run after logging: chooses, starts and drains the services. Success is exit status 0.
Result<void> run_serve(std::span<const std::string> args);

}  // namespace quorvane::desktop

#pragma once
#include <string>
#include <vector>

#include "core/result.h"

// Starting a program that outlives us and that we never wait for: the file manager showing a
// saved file, the new copy of the program after an update. Any thread.
namespace quorvane::platform {

// Who collects the child's exit status. A process that keeps running reaps in the background, so
// no zombie stays behind; one that exits right after may leave the child to init.
enum class Reap { Background, Never };

// Starts argv[0] (looked up on PATH when it has no "/") with argv in a session of its own, its
// standard streams on /dev/null, no descriptor of ours above 2 and default signal handling.
// Returns once the program runs; the error names it when it could not be started.
Result<void> spawn_detached(const std::vector<std::string>& argv, Reap);

}  // namespace quorvane::platform

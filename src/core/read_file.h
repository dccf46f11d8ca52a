#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace quorvane::core {

// The whole content of `path`, which must be a regular file of at most `max_bytes`. It is opened
// without blocking and checked after opening, so a FIFO, a device or a folder fails at once
// ("{} is not a regular file") instead of stalling the caller, and a file past the cap fails
// before anything is read ("{} is {} bytes; the limit is {}"). Links are followed.
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes);

}  // namespace quorvane::core

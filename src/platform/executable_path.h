#pragma once
#include <filesystem>
#include <optional>

namespace quorvane::platform {

// The running executable's path as the system names it (links resolved); none when it cannot
// be read.
std::optional<std::filesystem::path> executable_path();

}  // namespace quorvane::platform

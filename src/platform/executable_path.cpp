/*
 * Finds the running program's file by reading the /proc/self/exe link, reporting failure as an
 * empty result.
 */
#include "platform/executable_path.h"

#include <system_error>

namespace quorvane::platform {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

}  // namespace quorvane::platform

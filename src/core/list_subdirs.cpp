#include "core/list_subdirs.h"

#include <algorithm>
#include <system_error>

namespace quorvane::core {

namespace fs = std::filesystem;

std::vector<std::string> list_subdirs_sorted(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.') continue;
        // symlink_status, so a link to a folder is not taken for one: the active mod must be a
        // folder that really lives in the mods folder.
        std::error_code status_ec;
        auto status = it->symlink_status(status_ec);
        if (status_ec || !fs::is_directory(status)) continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace quorvane::core

#include "core/list_subdirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/owned.h"
#include "core/utf8.h"

namespace quorvane::core {

namespace fs = std::filesystem;

namespace {
void close_dir(DIR* dir) { ::closedir(dir); }
using Dir = Owned<DIR*, close_dir>;

// Without following a link, so a link to a folder is not taken for one: a mod must be a folder
// that really lives in the mods folder.
bool is_real_folder(DIR* dir, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISDIR(st.st_mode);
}
}  // namespace

Result<std::vector<std::string>> list_subdirs(const fs::path& folder) {
    Dir dir(::opendir(folder.c_str()));
    if (!dir) return Error::from_errno(errno, fmt::format("opening folder {}", folder.string()));
    std::vector<std::string> names;
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) break;   // the end, or a failing read: nothing more can be listed
        const std::string_view name = entry->d_name;
        if (name.empty() || name.front() == '.') continue;
        if (!is_real_folder(dir.get(), *entry) || !is_valid_utf8(name)) continue;
        names.emplace_back(name);
    }
    return names;
}

std::vector<std::string> list_subdirs_sorted(const fs::path& folder) {
    auto names = list_subdirs(folder);
    if (!names.ok()) return {};
    std::sort(names->begin(), names->end());
    return std::move(names).value();
}

}  // namespace quorvane::core

#include "core/fd.h"
#include "core/list_subdirs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "core/owned.h"
#include "core/utf8.h"

namespace quorvane::core {

namespace fs = std::filesystem;

namespace {

Result<Dir> open_folder(const fs::path& folder) {
    Dir dir(::opendir(folder.c_str()));
    if (!dir) return Error::from_errno(errno, fmt::format("opening folder {}", folder.string()));
    return dir;
}

// Calls `take` for each entry but "." and "..". A read that fails (readdir answering nothing
// with errno set) skips what it could not read and the next read goes on from where the system
// stands; only a run of failures ends the listing early.
template <typename Take>
void each_entry(DIR* dir, ReadFolderEntry read, Take&& take) {
    int failed_in_a_row = 0;
    while (true) {
        errno = 0;
        const dirent* entry = read(dir);
        if (entry == nullptr) {
            if (errno == 0 || ++failed_in_a_row >= max_failed_folder_reads_in_a_row) return;
            continue;
        }
        failed_in_a_row = 0;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        take(*entry);
    }
}

// Without following a link, so a link to a folder is not taken for one: a mod must be a folder
// that really lives in the mods folder.
bool is_real_folder(DIR* dir, const dirent& entry) {
    if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
    struct stat st {};
    if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISDIR(st.st_mode);
}
}  // namespace

Result<std::vector<std::string>> list_entry_names(const fs::path& folder, ReadFolderEntry read) {
    Dir dir = TRY(open_folder(folder));
    std::vector<std::string> names;
    each_entry(dir.get(), read, [&](const dirent& entry) { names.emplace_back(entry.d_name); });
    return names;
}

Result<std::vector<std::string>> list_subdirs(const fs::path& folder, ReadFolderEntry read) {
    Dir dir = TRY(open_folder(folder));
    std::vector<std::string> names;
    each_entry(dir.get(), read, [&](const dirent& entry) {
        const std::string_view name = entry.d_name;
        if (name.empty() || name.front() == '.') return;
        if (!is_real_folder(dir.get(), entry) || !is_valid_utf8(name)) return;
        names.emplace_back(name);
    });
    return names;
}

std::vector<std::string> list_subdirs_sorted(const fs::path& folder) {
    auto names = list_subdirs(folder);
    if (!names.ok()) return {};
    std::sort(names->begin(), names->end());
    return std::move(names).value();
}

}  // namespace quorvane::core

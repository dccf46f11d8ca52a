#include "toolchain/file_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/fd.h"
#include "core/owned.h"
#include "core/utf8.h"

namespace quorvane::toolchain {
namespace fs = std::filesystem;

namespace {
using core::Dir;

DIR* open_listing(int parent_fd, const char* name) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const int fd = parent_fd < 0 ? ::open(name, flags & ~O_NOFOLLOW) : ::openat(parent_fd, name, flags);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) ::close(fd);
    return dir;
}
}  // namespace

void collect_files(const fs::path& folder, std::vector<fs::path>& out) {
    struct Frame {
        Dir dir;
        fs::path path;
    };
    // The starting folder may be reached through a link; nothing below it is.
    DIR* first = open_listing(-1, folder.c_str());
    if (first == nullptr) return;
    std::vector<Frame> stack;
    stack.push_back(Frame{Dir(first), folder});
    while (!stack.empty()) {
        DIR* dir = stack.back().dir.get();
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            stack.pop_back();
            continue;
        }
        const std::string_view name = entry->d_name;
        if (name.empty() || name.front() == '.' || !core::is_valid_utf8(name)) continue;
        // The entry's type as the listing gives it; only a file system that leaves it out costs
        // a stat per entry.
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_LNK) continue;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) continue;
            is_dir = S_ISDIR(st.st_mode);
        }
        fs::path path = stack.back().path / entry->d_name;
        if (is_dir) {
            if (DIR* child = open_listing(::dirfd(dir), entry->d_name)) stack.push_back(Frame{Dir(child), std::move(path)});
            continue;
        }
        out.push_back(std::move(path));
    }
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // match[i][j]: pattern from i matches text from j. Row i needs rows i+1 to i+3 only, so
    // four rows roll, filled from the end of the pattern and of the text backwards.
    const size_t n = pattern.size();
    const size_t m = text.size();
    constexpr size_t rows = 4;
    const size_t width = m + 2;
    std::vector<uint8_t> match(rows * width, 0);
    auto row = [&](size_t i) { return match.data() + (i % rows) * width; };
    for (size_t j = 0; j <= m; ++j) row(n)[j] = j == m;
    for (size_t step = n; step-- > 0;) {
        const size_t i = step;
        uint8_t* here = row(i);
        const uint8_t* next = row(i + 1);
        const char p = pattern[i];
        if (p == '*' && i + 1 < n && pattern[i + 1] == '*') {
            size_t k = i + 2;
            if (k < n && pattern[k] == '/') ++k;
            const uint8_t* after = row(k);
            // Any j' >= j: the suffix OR of the row after the stars.
            here[m] = after[m];
            for (size_t j = m; j-- > 0;) here[j] = after[j] || here[j + 1];
        } else if (p == '*') {
            here[m] = next[m];
            for (size_t j = m; j-- > 0;) here[j] = next[j] || (text[j] != '/' && here[j + 1]);
        } else {
            here[m] = 0;
            for (size_t j = 0; j < m; ++j)
                here[j] = (p == '?' ? text[j] != '/' : text[j] == p) && next[j + 1];
        }
    }
    return row(0)[0] != 0;
}

void sort_paths(std::vector<fs::path>& paths) {
    std::stable_sort(paths.begin(), paths.end(),
                     [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
}

}  // namespace quorvane::toolchain

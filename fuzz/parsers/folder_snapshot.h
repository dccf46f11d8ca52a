#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <tuple>

#include "fuzz_check.h"

// What the file-writing fuzzers compare before and after an input: every path below a folder as
// it can be seen without reading it.
namespace fuzz_snapshot {

// A path's type, mode, size, inode and time. A folder's time is left out: staging folders come
// and go in the folders they stand in.
using Seen = std::tuple<mode_t, off_t, ino_t, int64_t>;

// Whether anything, a dangling link included, stands at `path`.
inline bool exists_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Everything below `root` but `except` and what it holds; nothing when there is no `root`.
inline std::map<std::string, Seen> snapshot(const std::filesystem::path& root, const std::filesystem::path& except) {
    std::map<std::string, Seen> seen;
    if (!exists_at(root)) return seen;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->path() == except) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        FUZZ_REQUIRE(::lstat(it->path().c_str(), &st) == 0, "a path listed can be read");
        const int64_t time = S_ISDIR(st.st_mode) ? 0 : int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        seen.emplace(it->path().lexically_relative(root).string(), Seen{st.st_mode, st.st_size, st.st_ino, time});
    }
    FUZZ_REQUIRE(!ec, "the tree can be listed");
    return seen;
}

}  // namespace fuzz_snapshot

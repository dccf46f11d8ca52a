#pragma once
#include <filesystem>
#include <string_view>
#include <vector>

namespace quorvane::toolchain {

// Appends every regular file below `folder` to `out` as the folder joined with the names on the
// way down, depth first (a sub-folder's files before its parent's later entries). Names starting
// with '.' are left out at every depth with all below them (.git, build caches, .env), and so
// are links, whatever they point to, and names that are not UTF-8. Never fails: what cannot be
// read is skipped, and a `folder` that is no folder adds nothing.
void collect_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out);

// True when the whole '/'-separated `text` matches the whole `pattern`, byte by byte and
// case-sensitive: '?' is one byte other than '/', '*' a run of bytes without '/', and "**" any
// run at all, a '/' right after it being optional ("**/b.ts" matches "ab.ts"). No classes or
// escapes. Time is bounded by the pattern length times the text length, whatever the pattern.
bool glob_match(std::string_view pattern, std::string_view text);

// Sorts paths by their bytes, stable, a prefix first: "B" before "a", "a" before "a/b", and
// "a-b" before "a/b" (not component by component).
void sort_paths(std::vector<std::filesystem::path>& paths);

}  // namespace quorvane::toolchain

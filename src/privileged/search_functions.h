#pragma once
#include <cstdint>

#include "privileged/calling.h"

// The shell's search over every mod's files, by path pattern and by text. Both walk the whole
// mods folder, so each path they answer starts with a mod's folder name; dot names (.git, build
// caches) and links are never walked.
namespace quorvane::privileged {

// The hits build.grep gives when the shell asks for none or fewer.
constexpr uint64_t default_shell_grep_hits = 50;

// build.glob: the matching paths in byte order, one a line, or "No files matching: {pattern}".
int64_t build_glob(PrivilegedCall&, int32_t pattern_ptr, int32_t pattern_len);
// build.grep: "{path}:{line}: {text}\n" per hit in path order, at most `max_hits` (50 when not
// above 0), or "No matches for: {pattern}". The search ends once the answer fills the result
// area, since the shell could see no more of it.
int64_t build_grep(PrivilegedCall&, int32_t pattern_ptr, int32_t pattern_len, int32_t max_hits);

}  // namespace quorvane::privileged

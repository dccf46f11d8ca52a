#pragma once
#include <cstdint>
#include <string_view>

#include "privileged/calling.h"

// The git module: the active mod's history and working files. Each call opens the mod's
// repository afresh over the mods folder's confined storage, so paths the shell gives stay
// inside the mods folder; every answer is computed before the call returns, while the frame
// waits.
namespace quorvane::privileged {

// The message a commit gets when the shell gives none but white space.
inline constexpr std::string_view default_commit_message = "agent commit";
// The commits git.log lists when the shell asks for none or fewer.
constexpr uint32_t default_log_commits = 20;

// "A  path", "M  path", "D  path" lines, or "(clean)"; "git status: {why}".
int64_t git_status(PrivilegedCall&);
// "{id7} {first line}" per commit, newest first, or "(no commits yet)"; "git log: {why}".
int64_t git_log(PrivilegedCall&, int32_t max_commits);
// The working files against the last commit as unified diff, or "(no changes)"; "git diff: {why}".
int64_t git_diff(PrivilegedCall&);
// Commits every working file: "Committed: {id7}", "(nothing to commit)" or "git commit: {why}".
int64_t git_commit(PrivilegedCall&, int32_t message_ptr, int32_t message_len);
// A working file of the active mod as text (empty when it is not UTF-8), or
// "Error: file not found: {path}" for any failure.
int64_t git_read_file(PrivilegedCall&, int32_t path_ptr, int32_t path_len);
// Writes a working file of the active mod, making its folders; a failure is only logged.
void git_write_file(PrivilegedCall&, int32_t path_ptr, int32_t path_len, int32_t content_ptr, int32_t content_len);
// The active mod's files but dot names and everything below them, in byte order, one a line;
// "list_files: {why}".
int64_t git_list_files(PrivilegedCall&);

}  // namespace quorvane::privileged

#pragma once
#include <functional>
#include <string_view>

// The names git keeps for its repositories, and what makes a folder one. The mod's own history
// lives in `<mod>/.git`; every other repository inside a mod folder (a nested clone, a submodule,
// a folder laid out as a bare repository) belongs to someone else and stays out of our commits,
// our imports and the agent's writes.
namespace quorvane::toolchain {

// True for a folder entry name git reserves for a repository and refuses in a tree: ".git" in
// any letter case, and the names that lead to it on other file systems (trailing dots or blanks,
// the short name "git~1", an alternate stream after ':', and ".git" with code points HFS+
// ignores).
bool is_git_reserved_name(std::string_view name);

// True when a component of the '/'-separated `path` is such a name.
bool names_git_folder(std::string_view path);

// Whether git takes a folder for a repository (as bare, its config and hooks in force), given
// which names the folder holds: HEAD beside objects and refs, or HEAD beside commondir, which
// lends them from elsewhere. Git also reads HEAD; any HEAD counts here.
bool is_repository_layout(const std::function<bool(std::string_view name)>& holds);

}  // namespace quorvane::toolchain

#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// How a mod or service folder names its files: the confined resolution of a relative path, the
// `package.json` build script and the choice of the entry source.
namespace quorvane::toolchain {

// `relative` inside `root`, which need not exist yet, checked by the sandbox's lexical rule
// (lexical_path_fault), an empty path and "." segments naming the folder itself. Refused: an
// absolute path ("absolute paths not allowed. All file paths must be relative to the mod root."
// plus a hint naming its file name), a ".." component ("'..' not allowed in paths: <path>"), a
// backslash ("backslashes not allowed in paths. Use '/' as the separator."), a drive letter
// ("drive letters not allowed in paths. All file paths must be relative to the mod root."),
// "paths must be valid UTF-8", "NUL bytes not allowed in paths", and a path that leads out
// through links ("resolve path within <root>: <path>", the containment error as its cause).
Result<std::filesystem::path> resolve_mod_path(const std::filesystem::path& root, std::string_view relative);

// As resolve_mod_path, for a path the agent writes: one that names git's repository folder at
// any depth (".git" or another name git keeps for it), as given or where its links lead, is
// refused with "'.git' not allowed in paths: <path>. The history changes only by commits
// (git_commit).": a config or hook written there would run at the user's next git command.
// It refuses as well a path whose folders would then make a folder of the mod one that git takes
// for a repository (HEAD beside objects and refs, or beside commondir), or that lies in one
// already: "'<path>' not allowed: it would lay out <folder> as a git repository (HEAD beside
// objects/ and refs/), whose config git would obey".
Result<std::filesystem::path> resolve_mod_write_path(const std::filesystem::path& root, std::string_view relative);
// As above for a file written with `content`, which is refused too when git would read it as a
// repository's own: a HEAD that holds a ref or an id, a file that begins "gitdir:".
Result<std::filesystem::path> resolve_mod_write_path(const std::filesystem::path& root, std::string_view relative,
                                                     std::string_view content);
// The content rule alone, for a file whose path was checked before its new content was known
// (an edit). `relative` is the path as the refusal names it.
Result<void> check_git_content(std::string_view relative, std::string_view content);

// The compiler arguments of `scripts.build` in `<folder>/package.json`: the text after "asc "
// or "npx asc ", split at runs of white space, quotes meaning nothing. Empty for a missing or
// unreadable file, invalid JSON, no such string or another program.
std::vector<std::string> parse_build_script(const std::filesystem::path& folder);

// The entry source relative to `folder`: "main.ts", else the build script's first argument when
// it is a ".ts" file that exists, else "assembly/main.ts"; nothing when none exists.
std::optional<std::string> find_entry_file(const std::filesystem::path& folder);

// Where the compiler writes the module built from `entry` (relative to `folder`), relative to
// `folder`: the output the build script of the package.json the compiler uses names ("--outFile
// x", "-o x", "--outFile=x"), that file lying in the entry's folder or the one above it inside
// `folder`; else the module beside the entry, named after its stem ("assembly/main.ts" gives
// "assembly/main.wasm"). The text may still name a path outside: callers resolve it.
std::string find_wasm_output(const std::filesystem::path& folder, std::string_view entry);

}  // namespace quorvane::toolchain

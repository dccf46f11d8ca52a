#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorvane::core {

// The absolute form of `path` with every link and every "." and ".." resolved in the part that
// exists; the parts below it that do not exist yet are appended unchanged. Walks up only while
// a part is missing (ENOENT); any other failure, such as a file where a folder should be, is the
// error. A relative path is taken from the working directory.
Result<std::filesystem::path> canonicalize_lenient(const std::filesystem::path& path);

// True when a component of `path` is "..", with '/' and '\\' both taken as separators: mods and
// stored keys are written on systems that use either, and a ".." that one of them would climb
// through is refused on every one.
bool has_parent_component(std::string_view path);

// True when `path` begins with `root` as whole components: a root "mods" does not hold "mods2".
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

// `relative` below `root`, resolved as canonicalize_lenient does. A result outside the canonical
// root, whether through a link or through ".." in a part that does not exist yet, is
// PermissionDenied "path escapes mods directory: <relative>". Other failures pass through with
// their kind. The one containment rule for paths that come from mods, models and archives.
Result<std::filesystem::path> resolve_within_root(const std::filesystem::path& root, std::string_view relative);

// A path refusal in the words that name only the path as it was given, for a model or a guest:
// a refusal of the path's form (InvalidInput, one message) whole; the containment refusal's own
// "path escapes mods directory: <relative>" from under the layers of context, which name the
// absolute root; for a folder that could not be read, `relative` and the system's reason
// ("sprites/cat.png: Permission denied").
std::string refusal_without_root(const Error& refusal, std::string_view relative);

}  // namespace quorvane::core

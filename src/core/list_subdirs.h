#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace quorvane::core {

// The names of the sub-folders of `folder` that count as mod folders, in the order the file
// system lists them: real folders only (a link to a folder is not one), names that are valid
// UTF-8 and do not start with "." (the dot folders kept beside the mods, such as saved
// conversations). An entry that cannot be read is skipped; a folder that cannot be opened is
// the error.
Result<std::vector<std::string>> list_subdirs(const std::filesystem::path& folder);

// list_subdirs sorted bytewise, an unreadable folder giving an empty list.
std::vector<std::string> list_subdirs_sorted(const std::filesystem::path& folder);

}  // namespace quorvane::core

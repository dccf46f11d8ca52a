#pragma once
#include <dirent.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace quorvane::core {

// A failing read of a folder is tried again this many times in a row before the listing ends
// with what it has: the system goes on after an entry it cannot read, but a folder that fails
// at the same place every time would never end.
constexpr int max_failed_folder_reads_in_a_row = 8;

// How a listing reads the next entry of a folder: ::readdir, or a test's stand-in for it.
using ReadFolderEntry = dirent* (*)(DIR*);

// The names in `folder`, one level, as raw bytes, in the order the file system lists them,
// without "." and "..". An entry the system fails to read is skipped and the listing goes on;
// a folder that cannot be opened is the error.
Result<std::vector<std::string>> list_entry_names(const std::filesystem::path& folder,
                                                  ReadFolderEntry read = ::readdir);

// The names of the sub-folders of `folder` that count as mod folders, in the order the file
// system lists them: real folders only (a link to a folder is not one), names that are valid
// UTF-8 and do not start with "." (the dot folders kept beside the mods, such as saved
// conversations). An entry that cannot be read is skipped; a folder that cannot be opened is
// the error.
Result<std::vector<std::string>> list_subdirs(const std::filesystem::path& folder, ReadFolderEntry read = ::readdir);

// list_subdirs sorted bytewise, an unreadable folder giving an empty list.
std::vector<std::string> list_subdirs_sorted(const std::filesystem::path& folder);

}  // namespace quorvane::core

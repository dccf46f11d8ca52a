#pragma once
#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::core {

// The names of the real sub-folders of `folder`, sorted bytewise: names starting with "." and
// symbolic links are left out. An unreadable folder gives an empty list.
std::vector<std::string> list_subdirs_sorted(const std::filesystem::path& folder);

}  // namespace quorvane::core

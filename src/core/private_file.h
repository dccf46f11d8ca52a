#pragma once
#include <filesystem>
#include <span>
#include <string_view>

#include "core/result.h"

namespace quorvane::core {

// Writes `bytes` as `name` inside `folder`, both private to this user: the folder is created
// 0700 when missing and must be a real folder that we own (a symlink or a foreign folder is
// refused); the file is opened without following a link, created 0600 and set to 0600 when it
// already existed, and truncated. For debug copies a user may read but nobody else may plant.
Result<void> write_private_file(const std::filesystem::path& folder, std::string_view name,
                                std::span<const uint8_t> bytes);

}  // namespace quorvane::core

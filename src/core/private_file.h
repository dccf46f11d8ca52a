#pragma once
#include <filesystem>
#include <span>
#include <string_view>

#include "core/atomic_file.h"
#include "core/result.h"

namespace quorvane::core {

// Makes `folder` private to this user: created 0700 when missing (its parent must exist),
// tightened to 0700 when looser. A symlink in its place or a folder of another user is refused.
Result<void> ensure_private_folder(const std::filesystem::path& folder);

// Writes `bytes` as `name` inside `folder`, both private to this user: the folder as
// ensure_private_folder leaves it; the file is opened without following a link, created 0600 and
// set to 0600 when it already existed, and truncated. For debug copies a user may read but
// nobody else may plant.
Result<void> write_private_file(const std::filesystem::path& folder, std::string_view name,
                                std::span<const uint8_t> bytes);

// Saves `bytes` as `name` inside `folder` the way save_atomic_at does, into a file that is 0600
// from its staging on, whatever mode the file it replaces had. The folder is taken as it is:
// never created or tightened here. For what must not be half-written nor read by others
// (sessions, key files).
Result<void> save_private_atomic(const std::filesystem::path& folder, std::string_view name,
                                 std::span<const uint8_t> bytes, const SaveFault& fault = {});

}  // namespace quorvane::core

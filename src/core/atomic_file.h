#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>

#include "core/result.h"

namespace quorvane::core {

// At most this many staging names are tried before a save gives up.
constexpr int max_save_staging_attempts = 16;

// Writes `bytes` to `path` so that the file holds either its old content or all of the new
// content, never a mixture: the bytes go to a staging file beside the target
// (".<name>.tmp.<pid>.<counter>"), are flushed to disk, and the staging file is then moved over
// the target. A target that exists keeps its permission bits. On failure the target is
// unchanged and the staging file is gone. The parent folders are created when missing.
// Any thread; two saves of one target each use their own staging file and the last move wins.
Result<void> save_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// The steps of a save that can fail once the staging name is chosen.
enum class SaveStep { Reserve, Permissions, Write, Sync, Rename };

// Called before each step with the staging file's path; an error it returns becomes the
// step's failure. Lets tests prove that every failure path cleans up and that a planted
// staging name is never followed.
using SaveFault = std::function<Result<void>(SaveStep, const std::filesystem::path& staging)>;
Result<void> save_atomic(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                         const SaveFault& fault);

}  // namespace quorvane::core

#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorvane::core {

// Whether a save waits for its bytes to reach the disk. Content-addressed files (repository
// objects) can skip it: a lost one is rewritten by the next save, and git does not flush them either.
enum class Flush { No, Yes };

// At most this many staging names are tried before a save gives up.
constexpr int max_save_staging_attempts = 16;

// Writes `bytes` to `path` so that the file holds either its old content or all of the new
// content, never a mixture: the bytes go to a staging file beside the target
// (".qvtmp.<pid>.<counter>", short whatever the target's name), are flushed to disk, and the staging file is then moved over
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

// The permission bits a saved file ends with: those of the file it replaces (else the umask's),
// or 0600 from the moment the staging file exists, whatever the old file had.
enum class SaveMode { KeepTarget, Private };

// Where a save failed, for callers whose file formats fix their own messages ("create {}" over
// the system's error): the step and its errno, 0 when the step failed without one.
struct SaveFailure {
    SaveStep step = SaveStep::Reserve;
    int err = 0;
};

// What a caller may fix about a save beyond its mode.
struct SaveOptions {
    // A staging name of the caller's own in the same folder instead of a generated one. It is
    // still created with O_EXCL | O_NOFOLLOW; a file left under it by an earlier crash is
    // removed first, while a folder there makes the save fail.
    std::string_view staging_name;
    SaveFailure* why = nullptr;   // filled on failure when given
};

// As save_atomic, for the entry `name` of the open folder `dir_fd`, which must exist: staging,
// replacing and the folder flush all go through the descriptor, so a folder swapped for a link
// after it was opened cannot redirect the save. An existing entry is replaced, never written
// through: a link or a second hard link keeps its old target and content. `shown_dir` only names
// the folder in messages and in the fault hook's staging path.
Result<void> save_atomic_at(int dir_fd, std::string_view name, std::span<const uint8_t> bytes, Flush flush,
                            const std::filesystem::path& shown_dir, const SaveFault& fault = {},
                            SaveMode mode = SaveMode::KeepTarget, const SaveOptions& options = {});

// The name a new file tries at attempt n, from 0 (the name asked for) on; none once the
// candidates run out.
using NameCandidates = std::function<std::optional<std::string>(int n)>;

// The usual candidates for a file named `name`: the name itself, then "{stem}_{n}.{ext}" for
// n = 2 … `last_number` ("{stem}_{n}" without an extension). Stem and extension part at the
// last dot; a name whose only dot leads it (".png") is all stem.
NameCandidates numbered_names(std::string_view name, int last_number);

// How a finished staging file takes its free name. Rename is renameat2(RENAME_NOREPLACE),
// moving to Link by itself where the file system refuses the flag; Link (a hard link under the
// new name, then the staging name removed) can be asked for directly.
enum class NoReplaceMove { Rename, Link };

// Writes `bytes` as a new file in the folder `dir`, which must exist, under the first of
// `names` that nothing (a file, a folder, a link) holds, and returns that name. No existing
// entry is ever replaced or written through, and a reader never sees half the bytes: they go
// to a flushed staging file in the folder, which then moves onto a candidate only if the name
// is still free at that instant; a name taken meanwhile moves on to the next candidate. On
// failure nothing is left behind. Any thread. The fault hook runs before the reserve, each
// write and the flush, and before every move attempt.
Result<std::string> save_new_file(const std::filesystem::path& dir, const NameCandidates& names,
                                  std::span<const uint8_t> bytes, const SaveFault& fault = {},
                                  NoReplaceMove move = NoReplaceMove::Rename);

// True for the names save_atomic gives its staging files, ".qvtmp.<pid>.<counter>", and for
// the longer ".<name>.tmp.<pid>.<counter>" that earlier saves used: a listing taken during a
// save (or after a crash) may see one, and it is never a file of anyone's own.
bool is_save_staging_name(std::string_view name);

// A staging name of this process not given before, ".qvtmp.<pid>.<counter>" as save_atomic's,
// for a file kept under it a while (a lock's content before it takes the lock's name).
std::string next_staging_name();

// The process id in a staging name that ends ".<pid>.<counter>" (save_atomic's in either form,
// and the other staging names of this program), so a sweep can leave a running process's alone.
std::optional<int> staging_name_owner(std::string_view name);

}  // namespace quorvane::core

/*
 * Puts files readable by one user into a folder, either directly or through an atomic save.
 * ensure_private_folder and write_private_file share one helper that creates, opens, checks and
 * tightens the folder; the direct write then opens its file relative to that same descriptor. The
 * atomic save skips the helper and passes the folder it opened to save_atomic_at in private mode.
 */
#include "core/fd.h"
#include "core/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/owned.h"

namespace quorvane::core {
namespace {

// The folder opened for entries, after the checks ensure_private_folder promises.
Result<Fd> open_private_folder(const std::filesystem::path& folder) {
    // EEXIST passes whatever is there; the open and the checks below decide whether it is usable.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::msg("creating {}: {}", folder.string(), std::strerror(errno));
    // O_NOFOLLOW on the folder itself: a link planted in its place is refused, not followed.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return Error::msg("opening {}: {}", folder.string(), std::strerror(errno));
    struct stat st {};
    // Asked of the descriptor, not the path, so owner and mode are those of the folder actually
    // opened, even if the path is replaced meanwhile.
    if (::fstat(dir.get(), &st) != 0) return Error::msg("reading {}: {}", folder.string(), std::strerror(errno));
    if (st.st_uid != ::geteuid()) return Error::msg("{} belongs to another user", folder.string());
    // Changes the mode only when it differs: 0755 becomes 0700, and so does a too narrow 0500.
    if ((st.st_mode & 0777) != 0700 && ::fchmod(dir.get(), 0700) != 0)
        return Error::msg("making {} private: {}", folder.string(), std::strerror(errno));
    return dir;
}

}  // namespace

Result<void> ensure_private_folder(const std::filesystem::path& folder) {
    // Only the checks and the tightening are wanted here; the opened folder is dropped.
    TRY(open_private_folder(folder));
    return ok();
}

Result<void> write_private_file(const std::filesystem::path& folder, std::string_view name,
                                std::span<const uint8_t> bytes) {
    // A slash or ".." would let openat reach outside the folder. Tested first, so a bad name fails
    // before the folder is created or changed.
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return Error::msg("{:?} is not a plain file name", name);
    Fd dir = TRY(open_private_folder(folder));

    const std::string file_name(name);
    // O_NONBLOCK: a planted FIFO fails at once instead of waiting for a reader.
    Fd file(::openat(dir.get(), file_name.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!file) return Error::msg("opening {}: {}", (folder / file_name).string(), std::strerror(errno));
    struct stat st {};
    // O_NOFOLLOW stops links but not devices or a FIFO that has a reader, so the type is checked
    // before any byte is written.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Error::msg("{} is not a regular file", (folder / file_name).string());
    // An existing file keeps its old mode through O_CREAT.
    if (::fchmod(file.get(), 0600) != 0)
        return Error::msg("making {} private: {}", (folder / file_name).string(), std::strerror(errno));
    size_t written = 0;
    while (written < bytes.size()) {
        // A write may take fewer bytes than asked: if 4096 of 10000 go through, the next turn
        // starts at 4096 with 5904 left. Empty input skips the loop and leaves an empty file.
        const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::msg("writing {}: {}", (folder / file_name).string(), std::strerror(errno));
        }
        written += static_cast<size_t>(n);
    }
    return ok();
}

Result<void> save_private_atomic(const std::filesystem::path& folder, std::string_view name,
                                 std::span<const uint8_t> bytes, const SaveFault& fault) {
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A missing folder ends here, as an error of kind NotFound.
    if (!dir) return Error::from_errno(errno, fmt::format("opening folder {}", folder.string()));
    return save_atomic_at(dir.get(), name, bytes, Flush::Yes, folder, fault, SaveMode::Private);
}

}  // namespace quorvane::core

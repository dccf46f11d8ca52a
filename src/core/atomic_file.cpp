#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "core/owned.h"

namespace quorvane::core {
namespace {

namespace fs = std::filesystem;

// Large values are written in pieces so that no single write call is asked for more than this.
constexpr size_t save_write_chunk_bytes = size_t{1} << 20;

void close_fd(int fd) { ::close(fd); }
using Fd = core::Owned<int, close_fd, -1>;

// One counter for every save of the process; the process id in the name keeps two running
// instances apart.
std::atomic<uint64_t> g_staging_counter{0};

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Error os_error(std::string_view what, const fs::path& file, int err) {
    return Error::msg("{} {}: {}", what, file.string(), errno_text(err));
}

Result<void> run_fault(const SaveFault& fault, SaveStep step, const fs::path& staging) {
    if (!fault) return ok();
    return fault(step, staging);
}

// Creates a staging file that did not exist before. O_EXCL with O_NOFOLLOW never opens what
// someone else put under the name, a symlink included: a taken name just moves on to the next.
Result<std::pair<Fd, fs::path>> reserve_staging(const fs::path& dir, const fs::path& name,
                                                const SaveFault& fault) {
    for (int attempt = 0; attempt < max_save_staging_attempts; ++attempt) {
        uint64_t counter = g_staging_counter.fetch_add(1, std::memory_order_relaxed);
        fs::path staging = dir / fmt::format(".{}.tmp.{}.{}", name.string(), ::getpid(), counter);
        TRY(run_fault(fault, SaveStep::Reserve, staging));
        int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return std::pair{Fd(fd), std::move(staging)};
        if (errno == EEXIST) continue;
        return os_error("creating staging file", staging, errno);
    }
    return Error::msg("could not reserve save staging file");
}

Result<void> write_all(int fd, std::span<const uint8_t> bytes, const fs::path& staging,
                       const SaveFault& fault) {
    size_t done = 0;
    while (done < bytes.size()) {
        TRY(run_fault(fault, SaveStep::Write, staging));
        size_t chunk = std::min(bytes.size() - done, save_write_chunk_bytes);
        ssize_t n = ::write(fd, bytes.data() + done, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("writing", staging, errno);
        }
        if (n == 0) return Error::msg("writing {}: no progress", staging.string());
        done += static_cast<size_t>(n);
    }
    // An empty value still passes through the hook, so every save has a write step.
    if (bytes.empty()) TRY(run_fault(fault, SaveStep::Write, staging));
    return ok();
}

// Steps 5 to 8 of a save: from a reserved staging file to the replaced target. The caller
// removes the staging file when this fails.
Result<void> fill_and_move(Fd& fd, const fs::path& staging, const fs::path& target,
                           std::optional<mode_t> target_mode, std::span<const uint8_t> bytes,
                           const SaveFault& fault) {
    if (target_mode) {
        TRY(run_fault(fault, SaveStep::Permissions, staging));
        if (::fchmod(fd.get(), *target_mode) != 0)
            return os_error("setting permissions of", staging, errno);
    }
    TRY(write_all(fd.get(), bytes, staging, fault));
    TRY(run_fault(fault, SaveStep::Sync, staging));
    if (::fsync(fd.get()) != 0) return os_error("flushing", staging, errno);
    // close can report a late write error (network file systems); it must not pass as success.
    if (::close(fd.release()) != 0) return os_error("closing", staging, errno);
    TRY(run_fault(fault, SaveStep::Rename, staging));
    if (::rename(staging.c_str(), target.c_str()) != 0)
        return Error::msg("moving {} over {}: {}", staging.string(), target.string(), errno_text(errno));
    return ok();
}

// Makes the rename itself durable. The new content is already in place when this runs, so a
// failure here cannot be undone and is not reported as a failed save.
void sync_directory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

Result<void> save_atomic(const fs::path& path, std::span<const uint8_t> bytes) {
    return save_atomic(path, bytes, SaveFault{});
}

Result<void> save_atomic(const fs::path& path, std::span<const uint8_t> bytes, const SaveFault& fault) {
    if (!path.has_relative_path()) return Error::msg("save path has no parent");
    fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return Error::msg("save path has no filename");
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::msg("creating folder {}: {}", dir.string(), ec.message());

    std::optional<mode_t> target_mode;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return Error::msg("save destination is not a file");
        target_mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return os_error("reading metadata of", path, errno);
    }

    auto [fd, staging] = TRY(reserve_staging(dir, name, fault));
    auto moved = fill_and_move(fd, staging, path, target_mode, bytes, fault);
    if (!moved.ok()) {
        fd.reset();
        ::unlink(staging.c_str());
        return moved;
    }
    sync_directory(dir);
    return ok();
}

}  // namespace quorvane::core

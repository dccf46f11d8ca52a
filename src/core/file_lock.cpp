#include "core/file_lock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace quorvane::core {
namespace {

// A holder keeps such locks for one file write and its flush: the first tries come soon, and
// the later ones no closer than this, so a long wait costs little.
constexpr auto first_retry_delay = std::chrono::microseconds(50);
constexpr auto longest_retry_delay = std::chrono::microseconds(2000);

}  // namespace

Result<bool> try_lock_file(int fd, FileLock kind) {
    const int operation = (kind == FileLock::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    while (::flock(fd, operation) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        return Error::from_errno(errno);
    }
    return true;
}

Result<bool> lock_file_within(int fd, FileLock kind, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(first_retry_delay);
    while (true) {
        if (TRY(try_lock_file(fd, kind))) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min(delay, deadline - now));
        delay = std::min<std::chrono::steady_clock::duration>(delay * 2, longest_retry_delay);
    }
}

void unlock_file(int fd) { (void)::flock(fd, LOCK_UN); }

}  // namespace quorvane::core

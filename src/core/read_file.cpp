#include "core/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/owned.h"

namespace quorvane::core {
namespace {

void close_fd(int fd) { ::close(fd); }
using Fd = core::Owned<int, close_fd, -1>;

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes) {
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) return Error::from_errno(errno, fmt::format("opening {}", path.string()));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Error::from_errno(errno, fmt::format("reading {}", path.string()));
    if (!S_ISREG(st.st_mode)) return Error::of(ErrorKind::InvalidInput, "{} is not a regular file", path.string());
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > max_bytes)
        return Error::of(ErrorKind::InvalidData, "{} is {} bytes; the limit is {}", path.string(), size, max_bytes);

    std::string bytes(static_cast<size_t>(size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno, fmt::format("reading {}", path.string()));
        }
        if (n == 0) break;  // it shrank while we read it
        done += static_cast<size_t>(n);
    }
    // Never more than the size checked against the cap: a file growing meanwhile is cut there.
    bytes.resize(done);
    return bytes;
}

}  // namespace quorvane::core

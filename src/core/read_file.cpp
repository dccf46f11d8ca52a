#include "core/fd.h"
#include "core/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "core/owned.h"
#include "core/utf8.h"

namespace quorvane::core {
namespace {

void note(ReadFileFailure* why, ReadFileFailure::Cause cause, int err = 0, uint64_t size = 0) {
    if (why) *why = ReadFileFailure{cause, err, size};
}

}  // namespace

Result<std::string> read_regular_file_at(int fd, std::string_view shown, uint64_t max_bytes, ReadFileFailure* why) {
    using Cause = ReadFileFailure::Cause;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        note(why, Cause::Read, errno);
        return Error::from_errno(errno, fmt::format("reading {}", shown));
    }
    if (!S_ISREG(st.st_mode)) {
        note(why, Cause::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : 0);
        return Error::of(ErrorKind::InvalidInput, "{} is not a regular file", shown);
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > max_bytes) {
        note(why, Cause::TooLarge, 0, size);
        return Error::of(ErrorKind::InvalidData, "{} is {} bytes; the limit is {}", shown, size, max_bytes);
    }

    std::string bytes;
    try {
        bytes.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        // A file within the cap may still be more than this process can hold just now.
        note(why, Cause::Read, ENOMEM);
        return Error::from_errno(ENOMEM, fmt::format("reading {}", shown));
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            note(why, Cause::Read, errno);
            return Error::from_errno(errno, fmt::format("reading {}", shown));
        }
        if (n == 0) break;  // it shrank while we read it
        done += static_cast<size_t>(n);
    }
    // Never more than the size checked against the cap: a file growing meanwhile is cut there.
    bytes.resize(done);
    return bytes;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes, ReadFileFailure* why) {
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        note(why, ReadFileFailure::Cause::Open, errno);
        return Error::from_errno(errno, fmt::format("opening {}", path.string()));
    }
    return read_regular_file_at(file.get(), path.string(), max_bytes, why);
}

Result<std::string> read_utf8_file(const std::filesystem::path& path, uint64_t max_bytes, ReadFileFailure* why) {
    std::string text = TRY(read_regular_file(path, max_bytes, why));
    if (!is_valid_utf8(text)) {
        note(why, ReadFileFailure::Cause::NotUtf8);
        return Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    }
    return text;
}

}  // namespace quorvane::core

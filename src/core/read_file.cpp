/*
 * Reads regular files under a size cap, whole or in pieces. Both ways share the check that finds
 * the size, and that size then bounds the read: later growth is ignored and shrinking ends the
 * read early. A failure is returned as an Error and, when the caller passes a ReadFileFailure,
 * also recorded there by cause. PieceReader owns its descriptor and keeps its own position in the
 * file.
 */
#include "core/fd.h"
#include "core/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "core/owned.h"
#include "core/utf8.h"

namespace quorvane::core {
namespace {

void note(ReadFileFailure* why, ReadFileFailure::Cause cause, int err = 0, uint64_t size = 0) {
    if (why) *why = ReadFileFailure{cause, err, size};
}

// The size of the open file once it is known to be a regular file within `max_bytes`.
Result<uint64_t> checked_size(int fd, std::string_view shown, uint64_t max_bytes, ReadFileFailure* why) {
    using Cause = ReadFileFailure::Cause;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        note(why, Cause::Read, errno);
        return Error::from_errno(errno, fmt::format("reading {}", shown));
    }
    // The type comes before the size, because st_size of a FIFO or device does not say how much
    // can be read.
    if (!S_ISREG(st.st_mode)) {
        note(why, Cause::NotRegular, S_ISDIR(st.st_mode) ? EISDIR : 0);
        return Error::of(ErrorKind::InvalidInput, "{} is not a regular file", shown);
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A file of exactly `max_bytes` passes.
    if (size > max_bytes) {
        note(why, Cause::TooLarge, 0, size);
        return Error::of(ErrorKind::InvalidData, "{} is {} bytes; the limit is {}", shown, size, max_bytes);
    }
    return size;
}

Result<Fd> open_for_reading(const std::filesystem::path& path, ReadFileFailure* why) {
    // O_NONBLOCK lets the open of a FIFO without a writer return, so that checked_size can refuse
    // it. O_NOCTTY keeps a terminal from becoming the process's controlling one.
    Fd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        note(why, ReadFileFailure::Cause::Open, errno);
        return Error::from_errno(errno, fmt::format("opening {}", path.string()));
    }
    return file;
}

}  // namespace

Result<std::string> read_regular_file_at(int fd, std::string_view shown, uint64_t max_bytes, ReadFileFailure* why) {
    using Cause = ReadFileFailure::Cause;
    const uint64_t size = TRY(checked_size(fd, shown, max_bytes, why));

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
        // Each call names its own offset, so a short read goes on at `done` and the caller's
        // position in `fd` does not move. If a file of 10 bytes shrinks to 6, one call gives 6,
        // the next 0, and the string is cut to 6.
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
    Fd file = TRY(open_for_reading(path, why));
    return read_regular_file_at(file.get(), path.string(), max_bytes, why);
}

Result<PieceReader> PieceReader::open(const std::filesystem::path& path, uint64_t max_bytes, ReadFileFailure* why) {
    Fd file = TRY(open_for_reading(path, why));
    const uint64_t size = TRY(checked_size(file.get(), path.string(), max_bytes, why));
    // release() passes the descriptor to the reader, whose destructor closes it from now on. Until
    // here `file` owns it, so a failed size check needs no cleanup of its own.
    return PieceReader(file.release(), path.string(), size);
}

// The -1 left in the source makes its destructor skip the close, so the descriptor is closed once.
PieceReader::PieceReader(PieceReader&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_shown(std::move(other.m_shown)), m_size(other.m_size), m_done(other.m_done) {}

PieceReader& PieceReader::operator=(PieceReader&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before it is overwritten, or it would leak.
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_shown = std::move(other.m_shown);
        m_size = other.m_size;
        m_done = other.m_done;
    }
    return *this;
}

PieceReader::~PieceReader() {
    if (m_fd >= 0) ::close(m_fd);
}

// m_done never passes m_size, as each read asks for at most the difference, so the subtraction
// cannot wrap. An empty `out` also gives 0, though the file may not be at its end.
Result<size_t> PieceReader::read(std::span<char> out, ReadFileFailure* why) {
    // Never more than the size checked against the cap: a file growing meanwhile is cut there.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), m_size - m_done));
    // Repeats only after an interruption; otherwise it returns after one pread, so a piece may be
    // shorter than `out` before the end of the file.
    while (want > 0) {
        const ssize_t n = ::pread(m_fd, out.data(), want, static_cast<off_t>(m_done));
        if (n < 0) {
            if (errno == EINTR) continue;
            note(why, ReadFileFailure::Cause::Read, errno);
            return Error::from_errno(errno, fmt::format("reading {}", m_shown));
        }
        m_done += static_cast<uint64_t>(n);
        // Marks the file as read, so later calls also return 0 even if it grows again.
        if (n == 0) m_done = m_size;  // it shrank while we read it
        return static_cast<size_t>(n);
    }
    return size_t{0};
}

Result<void> read_regular_file_pieces(const std::filesystem::path& path, uint64_t max_bytes, size_t piece_bytes,
                                      const std::function<bool(std::string_view)>& take, ReadFileFailure* why) {
    PieceReader reader = TRY(PieceReader::open(path, max_bytes, why));
    // At least one byte: with an empty buffer the first read would return 0 and look like the end
    // of the file.
    std::string piece(std::max<size_t>(piece_bytes, 1), '\0');
    while (true) {
        const size_t n = TRY(reader.read(piece, why));
        // The test for 0 comes first, so `take` never gets an empty piece. The view points into
        // `piece`, which the next read overwrites, so `take` must copy what it wants to keep.
        if (n == 0 || !take(std::string_view(piece.data(), n))) return ok();
    }
}

Result<std::string> read_utf8_file(const std::filesystem::path& path, uint64_t max_bytes, ReadFileFailure* why) {
    std::string text = TRY(read_regular_file(path, max_bytes, why));
    // Checked on the whole content, so a character split between two reads is not mistaken for a
    // broken one.
    if (!is_valid_utf8(text)) {
        note(why, ReadFileFailure::Cause::NotUtf8);
        return Error(ErrorKind::InvalidData, "stream did not contain valid UTF-8");
    }
    return text;
}

}  // namespace quorvane::core

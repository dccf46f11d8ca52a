#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quorvane::core {

// Why a whole-file read failed, for callers whose messages are fixed by the files and replies
// they serve ("Is a directory (os error 21)", "not a regular file: game/pipe").
struct ReadFileFailure {
    enum class Cause { Open, NotRegular, TooLarge, Read, NotUtf8 };
    Cause cause = Cause::Open;
    int err = 0;         // errno for Open and Read; EISDIR for a folder (NotRegular), else 0
    uint64_t size = 0;   // the file's size, for TooLarge
};

// The whole content of `path`, which must be a regular file of at most `max_bytes`. It is opened
// without blocking and checked after opening, so a FIFO, a device or a folder fails at once
// ("{} is not a regular file") instead of stalling the caller, and a file past the cap fails
// before anything is read ("{} is {} bytes; the limit is {}"). Links are followed. `why`, when
// given, is filled on failure.
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes,
                                      ReadFileFailure* why = nullptr);

// The same checks and read for a file the caller opened itself (with its own flags and
// containment checks); `shown` names it in messages. It is read from its start, whatever its
// offset, and stays open. The read stops at the size the file had when checked: what is
// appended meanwhile is not read.
Result<std::string> read_regular_file_at(int fd, std::string_view shown, uint64_t max_bytes,
                                         ReadFileFailure* why = nullptr);

// A file that is only scanned, never held whole: opened and checked as read_regular_file does,
// then read from its start in pieces, never past the size checked against the cap.
class PieceReader {
public:
    static Result<PieceReader> open(const std::filesystem::path& path, uint64_t max_bytes,
                                    ReadFileFailure* why = nullptr);
    PieceReader(PieceReader&&) noexcept;
    PieceReader& operator=(PieceReader&&) noexcept;
    ~PieceReader();
    // The next bytes, at most out.size(); 0 once the file is read.
    Result<size_t> read(std::span<char> out, ReadFileFailure* why = nullptr);

private:
    PieceReader(int fd, std::string shown, uint64_t size) : m_fd(fd), m_shown(std::move(shown)), m_size(size) {}
    int m_fd = -1;
    std::string m_shown;
    uint64_t m_size = 0;
    uint64_t m_done = 0;
};

// The content of `path` handed to `take` in order, in pieces of at most `piece_bytes`, through a
// PieceReader. `take` returning false ends the read early, which is no failure.
Result<void> read_regular_file_pieces(const std::filesystem::path& path, uint64_t max_bytes, size_t piece_bytes,
                                      const std::function<bool(std::string_view)>& take,
                                      ReadFileFailure* why = nullptr);

// read_regular_file for text: content that is not well-formed UTF-8 fails as InvalidData
// "stream did not contain valid UTF-8" (cause NotUtf8).
Result<std::string> read_utf8_file(const std::filesystem::path& path, uint64_t max_bytes,
                                   ReadFileFailure* why = nullptr);

}  // namespace quorvane::core

#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

// Zip archives in memory, over libzip: a reader over bytes the caller keeps alive (a mapped
// file, a buffer), and a writer that gives the whole archive's bytes. One thread at a time.
namespace quorvane::platform {

struct ZipEntryInfo {
    std::string name;                   // as recorded, CP437 names read as UTF-8
    bool is_dir = false;                // a name ending in "/" or a recorded folder mode
    std::optional<uint32_t> unix_mode;  // the full st_mode (type and permission bits) when recorded
    uint64_t size = 0;                  // the declared uncompressed size
};

class ZipReader {
public:
    // Reads the central directory of `bytes`, which must outlive the reader; the archive's own
    // consistency is checked. The error says what libzip found wrong.
    static Result<ZipReader> open(std::span<const uint8_t> bytes);
    ~ZipReader();
    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;

    uint64_t entry_count() const;
    Result<ZipEntryInfo> entry(uint64_t index) const;
    // Inflates entry `index` piece by piece into `sink`, at most `chunk_bytes` a piece; an error
    // the sink returns ends the read and is returned. A checksum that does not match fails, and
    // so does data inflating past the entry's declared size, before the excess reaches the sink.
    Result<void> read(uint64_t index, size_t chunk_bytes,
                      const std::function<Result<void>(std::span<const uint8_t>)>& sink) const;

private:
    struct Impl;
    explicit ZipReader(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

struct ZipWriteEntry {
    std::string name;  // UTF-8; a folder's ends in "/"
    std::vector<uint8_t> data;
    uint32_t unix_mode = 0100644;  // full st_mode; folders get 040755 whatever is given
};

// An archive of `entries` in their order: Deflate at level 6, the Unix mode recorded, every time
// the DOS epoch (1980-01-01 00:00), the UTF-8 flag on exactly the names with a byte past ASCII,
// no extra fields, so the same entries always give the same bytes.
Result<std::vector<uint8_t>> write_zip(std::span<const ZipWriteEntry> entries);

}  // namespace quorvane::platform

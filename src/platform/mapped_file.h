#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/result.h"

// A file's bytes mapped read-only, for readers that want the whole of a large file without
// copying it into memory. Any thread.
namespace quorvane::platform {

class MappedFile {
public:
    // Maps the whole of the open file `fd` (the descriptor may be closed afterwards). An empty
    // file maps as no bytes.
    static Result<MappedFile> map(int fd);
    ~MappedFile();
    MappedFile(MappedFile&&) noexcept;
    MappedFile& operator=(MappedFile&&) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const uint8_t> bytes() const { return {m_data, m_size}; }

private:
    MappedFile(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
};

}  // namespace quorvane::platform

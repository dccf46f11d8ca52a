/*
 * Owns one read-only mapping of a file; a null pointer marks an object with nothing to unmap,
 * whether empty or moved from.
 */
#include "platform/mapped_file.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quorvane::platform {

Result<MappedFile> MappedFile::map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::msg("mapping a file: {}", std::strerror(errno));
    // mmap refuses a length of zero, so an empty file has to be answered before it.
    if (st.st_size == 0) return MappedFile(nullptr, 0);
    void* data = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return Error::msg("mapping a file: {}", std::strerror(errno));
    return MappedFile(static_cast<const uint8_t*>(data), size_t(st.st_size));
}

MappedFile::~MappedFile() {
    if (m_data != nullptr) ::munmap(const_cast<uint8_t*>(m_data), m_size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this test, moving an object onto itself would unmap its bytes and leave it pointing
    // at them.
    if (this != &other) {
        if (m_data != nullptr) ::munmap(const_cast<uint8_t*>(m_data), m_size);
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

}  // namespace quorvane::platform

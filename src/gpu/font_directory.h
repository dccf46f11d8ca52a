#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// The table directory at the start of an OpenType file, read without trusting any of its
// numbers: every offset and length is checked in 64-bit arithmetic against the file.
namespace quorvane::gpu {

struct FontTableRecord {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// The first directory record tagged `tag` (four bytes, "SVG " with its space). Only the records
// that fit in the file are examined, whatever the file's first four bytes are; a later record
// with the same tag is never used.
std::optional<FontTableRecord> find_font_table(std::span<const uint8_t> file, std::string_view tag);

// The bytes of that table when it lies wholly inside the file and is at least `min_length`
// bytes long; otherwise none.
std::optional<std::span<const uint8_t>> font_table_bytes(std::span<const uint8_t> file, std::string_view tag,
                                                         uint64_t min_length);

// Big-endian reads; the caller has checked that offset + 2 (or + 4) is inside `bytes`.
inline uint16_t read_be16(std::span<const uint8_t> bytes, uint64_t offset) {
    return static_cast<uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}
inline uint32_t read_be32(std::span<const uint8_t> bytes, uint64_t offset) {
    return (uint32_t{bytes[offset]} << 24) | (uint32_t{bytes[offset + 1]} << 16) |
           (uint32_t{bytes[offset + 2]} << 8) | uint32_t{bytes[offset + 3]};
}

}  // namespace quorvane::gpu

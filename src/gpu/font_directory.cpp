/*
 * Walks an OpenType table directory by tag and hands back a table's bytes only after checking its
 * range against the file.
 */
#include "gpu/font_directory.h"

#include <algorithm>
#include <cstring>

namespace quorvane::gpu {

namespace {
constexpr uint64_t directory_header_bytes = 12;
constexpr uint64_t table_record_bytes = 16;
}  // namespace

std::optional<FontTableRecord> find_font_table(std::span<const uint8_t> file, std::string_view tag) {
    if (tag.size() != 4 || file.size() < directory_header_bytes) return std::nullopt;
    const uint64_t declared = read_be16(file, 4);
    // Whole records that fit after the header: a 60-byte file holds (60 - 12) / 16 = 3, so a
    // declared count of 9 is cut to 3.
    const uint64_t fitting = (uint64_t{file.size()} - directory_header_bytes) / table_record_bytes;
    const uint64_t count = std::min(declared, fitting);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = directory_header_bytes + table_record_bytes * i;
        if (std::memcmp(file.data() + at, tag.data(), 4) != 0) continue;
        // A record is tag, checksum, offset and length, four bytes each; the checksum at +4 is not
        // checked.
        return FontTableRecord{read_be32(file, at + 8), read_be32(file, at + 12)};
    }
    return std::nullopt;
}

std::optional<std::span<const uint8_t>> font_table_bytes(std::span<const uint8_t> file, std::string_view tag,
                                                         uint64_t min_length) {
    const auto record = find_font_table(file, tag);
    if (!record) return std::nullopt;
    // Both values are below 2^32, so the sum cannot wrap in 64 bits.
    if (record->offset + record->length > file.size() || record->length < min_length) return std::nullopt;
    return file.subspan(record->offset, record->length);
}

}  // namespace quorvane::gpu

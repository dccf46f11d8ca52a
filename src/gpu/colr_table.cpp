/*
 * Turns the COLR and CPAL tables of a font file into vectors that can be searched and sliced. The
 * parse checks that a whole run of records lies inside its table before reading it, sorts the base
 * glyphs, and gives up the entire result at the first failed check. A lookup then takes two steps:
 * find_base_glyph finds the record of a glyph, and layers_of turns that record into a slice of the
 * layers. Both results point into the ColrGlyphs they came from, so they must not outlive it or a
 * change to its vectors.
 */
#include "gpu/colr_table.h"

#include <algorithm>

#include "core/log.h"
#include "gpu/font_directory.h"

namespace quorvane::gpu {

namespace {
constexpr std::string_view log_target = "runtime::colr_table";
constexpr uint64_t colr_header_bytes = 14;
constexpr uint64_t cpal_header_bytes = 12;
constexpr uint64_t base_glyph_record_bytes = 6;
constexpr uint64_t layer_record_bytes = 4;
constexpr uint64_t colour_record_bytes = 4;

// True when `count` records of `size` bytes starting at `offset` lie inside a table of `length`
// bytes; the same as checking each record in turn, since they are contiguous.
bool records_fit(uint64_t offset, uint64_t count, uint64_t size, uint64_t length) {
    // The offsets come from 32-bit fields and the counts from 16-bit ones, so the 64-bit sum
    // cannot wrap. Two base glyph records at offset 14 need 14 + 6 * 2 = 26 bytes. With no records
    // the offset is never read from, so its value does not matter.
    return count == 0 || offset + size * count <= length;
}
}  // namespace

const ColrBaseGlyph* ColrGlyphs::find_base_glyph(uint16_t glyph) const {
    auto it = std::lower_bound(base_glyphs.begin(), base_glyphs.end(), glyph,
                               [](const ColrBaseGlyph& b, uint16_t g) { return b.glyph_id < g; });
    if (it == base_glyphs.end() || it->glyph_id != glyph) return nullptr;
    return &*it;
}

std::span<const ColrLayer> ColrGlyphs::layers_of(const ColrBaseGlyph& base) const {
    // The parse does not check layer ranges, so it is done here: first layer 3 with 2 layers ends
    // at 5 and needs at least 5 layer records.
    const uint64_t end = uint64_t{base.first_layer} + base.layer_count;
    if (end > layers.size()) return {};
    return std::span<const ColrLayer>(layers).subspan(base.first_layer, base.layer_count);
}

std::optional<ColrGlyphs> parse_colr_table(std::span<const uint8_t> font_file) {
    const auto colr = font_table_bytes(font_file, "COLR", colr_header_bytes);
    if (!colr) return std::nullopt;
    const uint16_t version = read_be16(*colr, 0);
    if (version != 0) {
        log::warn(log_target, "unsupported COLR table version {}", version);
        return std::nullopt;
    }
    const uint64_t base_count = read_be16(*colr, 2);
    const uint64_t base_offset = read_be32(*colr, 4);
    const uint64_t layer_offset = read_be32(*colr, 8);
    const uint64_t layer_count = read_be16(*colr, 12);

    ColrGlyphs glyphs;
    if (!records_fit(base_offset, base_count, base_glyph_record_bytes, colr->size())) return std::nullopt;
    glyphs.base_glyphs.reserve(base_count);
    for (uint64_t i = 0; i < base_count; ++i) {
        const uint64_t at = base_offset + base_glyph_record_bytes * i;
        glyphs.base_glyphs.push_back({read_be16(*colr, at), read_be16(*colr, at + 2), read_be16(*colr, at + 4)});
    }
    // find_base_glyph searches by halves and needs this order. The sort is stable so that, of two
    // records with the same id, the search lands on the one that came first in the file.
    std::stable_sort(glyphs.base_glyphs.begin(), glyphs.base_glyphs.end(),
                     [](const ColrBaseGlyph& a, const ColrBaseGlyph& b) { return a.glyph_id < b.glyph_id; });

    if (!records_fit(layer_offset, layer_count, layer_record_bytes, colr->size())) return std::nullopt;
    glyphs.layers.reserve(layer_count);
    for (uint64_t i = 0; i < layer_count; ++i) {
        const uint64_t at = layer_offset + layer_record_bytes * i;
        glyphs.layers.push_back({read_be16(*colr, at), read_be16(*colr, at + 2)});
    }

    // Colour layers without a palette cannot be painted: the whole record goes.
    const auto cpal = font_table_bytes(font_file, "CPAL", cpal_header_bytes);
    if (!cpal) return std::nullopt;
    const uint64_t entries = read_be16(*cpal, 2);
    const uint64_t colour_records = read_be16(*cpal, 6);
    const uint64_t array_offset = read_be32(*cpal, 8);
    // The smaller count wins: 4 entries over 3 colour records give a palette of 3. Reading starts
    // at the first colour record, and a layer's palette_index may point past the end.
    const uint64_t n = std::min(entries, colour_records);
    if (!records_fit(array_offset, n, colour_record_bytes, cpal->size())) return std::nullopt;
    glyphs.palette.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t at = array_offset + colour_record_bytes * i;
        const auto& c = *cpal;
        glyphs.palette.push_back({c[at + 2], c[at + 1], c[at], c[at + 3]});  // stored blue, green, red, alpha
    }
    return glyphs;
}

}  // namespace quorvane::gpu

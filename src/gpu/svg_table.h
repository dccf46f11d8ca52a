#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The OpenType SVG table: glyphs drawn by SVG documents instead of their outlines.
namespace quorvane::gpu {

struct SvgDocRecord {
    uint16_t first_glyph = 0;
    uint16_t last_glyph = 0;
    uint32_t doc_offset = 0;  // into SvgGlyphTable::documents
    uint32_t doc_length = 0;
};

struct SvgGlyphTable {
    // The table from its document-list offset to its end: the list, then the documents, so the
    // stored document offsets index it directly.
    std::vector<uint8_t> documents;
    std::vector<SvgDocRecord> records;  // sorted by first_glyph; equal ones keep file order
};

// A decompressed document larger than this is not drawn: the glyph falls back to its outline.
constexpr uint64_t max_svg_document_bytes = 8 * 1024 * 1024;

// Reads the "SVG " table (version 0 only) of a whole font file. A table that fails any check
// gives none; only an unsupported version is logged. Document ranges are checked at lookup.
std::optional<SvgGlyphTable> parse_svg_table(std::span<const uint8_t> font_file);

// The SVG document that draws `glyph`, gzip-compressed ones inflated. None when no record
// covers the glyph, its document lies outside the table, or it inflates past
// max_svg_document_bytes; an empty document when a compressed one is corrupt.
std::optional<std::vector<uint8_t>> svg_table_lookup(const SvgGlyphTable&, uint16_t glyph);

}  // namespace quorvane::gpu

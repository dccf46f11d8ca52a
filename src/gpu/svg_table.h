#pragma once
#include <cstdint>
#include <memory>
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
    // The document draws other glyphs too (a range of them, or another record names it as
    // well): only its element glyph<N> draws glyph N.
    bool shared = false;
};

struct SvgGlyphTable {
    // The table from its document-list offset to its end: the list, then the documents, so the
    // stored document offsets index it directly. It lies in `storage`: the font file itself
    // when the table was read from shared bytes, else a copy of the table.
    std::span<const uint8_t> documents;
    std::shared_ptr<const std::vector<uint8_t>> storage;
    std::vector<SvgDocRecord> records;  // sorted by first_glyph; equal ones keep file order
};

// A document larger than this (stored or inflated) is not drawn: the glyph falls back to its
// outline. It is also the most the SVG glyph helper takes.
constexpr uint64_t max_svg_document_bytes = 8 * 1024 * 1024;

// Reads the "SVG " table (version 0 only) of a whole font file. A table that fails any check
// gives none; only an unsupported version is logged. Document ranges are checked at lookup.
// This form copies the documents; the one over shared bytes keeps the bytes instead.
std::optional<SvgGlyphTable> parse_svg_table(std::span<const uint8_t> font_file);
std::optional<SvgGlyphTable> parse_svg_table(std::shared_ptr<const std::vector<uint8_t>> font_file);

// The record whose document draws `glyph`: the last one (in sorted order) starting at or before
// it, if it covers the glyph. None otherwise.
const SvgDocRecord* find_svg_record(const SvgGlyphTable&, uint16_t glyph);

// The SVG document that draws `glyph`, gzip-compressed ones inflated. None when no record
// covers the glyph, its document lies outside the table, or it is (or inflates to) more than
// max_svg_document_bytes; an empty document when a compressed one is corrupt.
std::optional<std::vector<uint8_t>> svg_table_lookup(const SvgGlyphTable&, uint16_t glyph);

// What the table holds beyond the font file's own bytes, for the font budget.
uint64_t svg_table_bytes(const SvgGlyphTable&);

}  // namespace quorvane::gpu

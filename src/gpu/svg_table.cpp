/*
 * Finds the SVG table in a font file, turns its document list into records sorted by glyph, and
 * fetches the document for a glyph, inflating it if it is gzip data. Both parse_svg_table
 * overloads use read_svg_records and differ only in what keeps the document bytes alive: a copy of
 * the list, or the shared font file. Record offsets count from the start of the list, which is
 * what `documents` spans. They are not checked while parsing; svg_table_lookup checks the one it
 * is about to use.
 */
#include "gpu/svg_table.h"

#include <zlib.h>

#include <algorithm>

#include "core/log.h"
#include "gpu/font_directory.h"

namespace quorvane::gpu {

namespace {
constexpr std::string_view log_target = "runtime::svg_table";
constexpr uint64_t min_font_file_bytes = 12;
constexpr uint64_t svg_header_bytes = 10;
// Two 16-bit glyph numbers, then a 32-bit offset and a 32-bit length: 2 + 2 + 4 + 4.
constexpr uint64_t doc_record_bytes = 12;
constexpr size_t inflate_chunk_bytes = 64 * 1024;

// The two failures stay apart because svg_table_lookup answers them differently: an empty document
// for Corrupt, no document for TooLarge.
enum class Inflated { Ok, Corrupt, TooLarge };

// Inflates one gzip member (RFC 1952); zlib checks its CRC-32 and length trailer. Bytes after
// the member are ignored.
Inflated gunzip(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib accept only a gzip wrapper, not a zlib one.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Inflated::Corrupt;
    // A document comes from a table whose length is a u32, so it fits in avail_in.
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    std::vector<uint8_t> chunk(inflate_chunk_bytes);
    Inflated result = Inflated::Corrupt;
    for (;;) {
        zs.next_out = chunk.data();
        zs.avail_out = static_cast<uInt>(chunk.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const size_t produced = chunk.size() - zs.avail_out;
        // Tested before the chunk is appended, so `out` never grows past the limit however far the
        // input would expand; at most one chunk is inflated in excess.
        if (uint64_t{out.size()} + produced > max_svg_document_bytes) {
            result = Inflated::TooLarge;
            break;
        }
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
        if (rc == Z_STREAM_END) {
            result = Inflated::Ok;
            break;
        }
        // Z_BUF_ERROR with no output possible means the member is cut short.
        if (rc != Z_OK || (produced == 0 && zs.avail_in == 0)) break;
    }
    // Each way out of the loop is a break, so zlib's state is released here on success and failure
    // alike.
    inflateEnd(&zs);
    // Chunks inflated before the failure are dropped, so a caller never sees part of a document.
    if (result != Inflated::Ok) out.clear();
    return result;
}
}  // namespace

namespace {
// The table's records, without its documents: `documents` is set by the caller.
std::optional<SvgGlyphTable> read_svg_records(std::span<const uint8_t> font_file, std::span<const uint8_t>& list) {
    if (font_file.size() < min_font_file_bytes) return std::nullopt;
    const auto table = font_table_bytes(font_file, "SVG ", svg_header_bytes);
    if (!table) return std::nullopt;
    const uint16_t version = read_be16(*table, 0);
    if (version != 0) {
        log::warn(log_target, "unsupported SVG table version {}", version);
        return std::nullopt;
    }
    const uint64_t list_offset = read_be32(*table, 2);
    if (list_offset >= table->size()) return std::nullopt;
    // The list is left running to the end of the table, not cut after its records, because the
    // documents are addressed from the same start.
    list = table->subspan(list_offset);
    if (list.size() < 2) return std::nullopt;
    const uint64_t count = read_be16(list, 0);
    // Checked once here so the reads in the loop stay inside the list: 3 records need 2 + 36 = 38
    // bytes. A 16-bit count cannot overflow the 64-bit sum.
    if (2 + doc_record_bytes * count > list.size()) return std::nullopt;

    SvgGlyphTable svg;
    svg.records.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = 2 + doc_record_bytes * i;
        const uint16_t first = read_be16(list, at), last = read_be16(list, at + 2);
        // The last field, `shared`, starts true for a record that covers more than one glyph; the
        // pass below also sets it where separate records name the same document.
        svg.records.push_back({first, last, read_be32(list, at + 4), read_be32(list, at + 8), first != last});
    }
    // The binary search in find_svg_record needs this order. Being stable, the sort keeps records
    // with the same first glyph in file order, and the search then settles on the last of them.
    std::stable_sort(svg.records.begin(), svg.records.end(),
                     [](const SvgDocRecord& a, const SvgDocRecord& b) { return a.first_glyph < b.first_glyph; });
    // Records that name one document between them share it.
    std::vector<SvgDocRecord*> by_document;
    // These pointers go into svg.records, which must not grow or be reordered while they are used.
    // Sorting the pointers leaves the records themselves in glyph order.
    by_document.reserve(svg.records.size());
    for (auto& r : svg.records) by_document.push_back(&r);
    std::sort(by_document.begin(), by_document.end(), [](const SvgDocRecord* a, const SvgDocRecord* b) {
        return std::pair(a->doc_offset, a->doc_length) < std::pair(b->doc_offset, b->doc_length);
    });
    // Equal offset and length pairs are now neighbours, so comparing adjacent ones is enough: of
    // (100, 50), (100, 50) and (200, 30), the first two are marked and the third keeps its value.
    for (size_t i = 1; i < by_document.size(); ++i) {
        SvgDocRecord& a = *by_document[i - 1];
        SvgDocRecord& b = *by_document[i];
        if (a.doc_offset == b.doc_offset && a.doc_length == b.doc_length) a.shared = b.shared = true;
    }
    return svg;
}
}  // namespace

// Copies the list, so the caller may free the font file afterwards.
std::optional<SvgGlyphTable> parse_svg_table(std::span<const uint8_t> font_file) {
    std::span<const uint8_t> list;
    auto svg = read_svg_records(font_file, list);
    if (!svg) return std::nullopt;
    auto copy = std::make_shared<const std::vector<uint8_t>>(list.begin(), list.end());
    // The span is taken before the move, which leaves `copy` null; the vector's bytes stay where
    // they are.
    svg->documents = *copy;
    svg->storage = std::move(copy);
    return svg;
}

// Copies no document bytes, but holds the whole font file in memory for as long as the table's
// storage pointer lives.
std::optional<SvgGlyphTable> parse_svg_table(std::shared_ptr<const std::vector<uint8_t>> font_file) {
    if (!font_file) return std::nullopt;
    std::span<const uint8_t> list;
    auto svg = read_svg_records(*font_file, list);
    if (!svg) return std::nullopt;
    svg->documents = list;
    svg->storage = std::move(font_file);
    return svg;
}

uint64_t svg_table_bytes(const SvgGlyphTable& table) {
    // Counts the memory reserved for records, used or not, and leaves out the document bytes.
    return uint64_t{table.records.capacity()} * sizeof(SvgDocRecord);
}

// The result points into table.records, so it is valid only while that vector is unchanged.
const SvgDocRecord* find_svg_record(const SvgGlyphTable& table, uint16_t glyph) {
    const auto& records = table.records;
    if (records.empty()) return nullptr;
    // The last record whose first glyph is at most `glyph`, else record 0; only that one is tried.
    size_t base = 0;
    size_t size = records.size();
    while (size > 1) {
        const size_t half = size / 2;
        // With first glyphs 5, 10 and 20, glyph 12 moves base to 1 and then stays there, since 12
        // < 20. Glyph 3 never moves it and is turned away by the range test below.
        if (glyph >= records[base + half].first_glyph) base += half;
        size -= half;
    }
    const SvgDocRecord& record = records[base];
    if (glyph < record.first_glyph || glyph > record.last_glyph) return nullptr;
    return &record;
}

std::optional<std::vector<uint8_t>> svg_table_lookup(const SvgGlyphTable& table, uint16_t glyph) {
    const SvgDocRecord* record = find_svg_record(table, glyph);
    if (!record) return std::nullopt;
    // Must come before subspan, which does not check its arguments. The 64-bit sum keeps a large
    // offset plus length from wrapping to a small number.
    if (uint64_t{record->doc_offset} + record->doc_length > table.documents.size()) return std::nullopt;
    const auto doc = table.documents.subspan(record->doc_offset, record->doc_length);
    // 1F 8B is the signature that opens gzip data; the size test keeps a shorter document from
    // being read past its end.
    if (doc.size() >= 2 && doc[0] == 0x1F && doc[1] == 0x8B) {
        std::vector<uint8_t> out;
        switch (gunzip(doc, out)) {
            case Inflated::Ok: return out;
            case Inflated::Corrupt: return std::vector<uint8_t>{};
            case Inflated::TooLarge: return std::nullopt;
        }
    }
    // Uncompressed documents meet the same limit that gunzip applies to inflated ones. The result
    // is a copy, so it does not depend on the table's storage.
    if (doc.size() > max_svg_document_bytes) return std::nullopt;
    return std::vector<uint8_t>(doc.begin(), doc.end());
}

}  // namespace quorvane::gpu

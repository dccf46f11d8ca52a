/*
 * Checks parsing of a font's SVG table and lookup of a glyph's document in it, using fonts built
 * in memory. Most tests take the same path: documents are serialised into a table, the table is
 * wrapped in a font file, the file is parsed, and glyphs are looked up in the result. Parsing must
 * succeed before any lookup, so the tests assert the parsed table before they dereference it.
 * Malformed input comes from editing or cutting the finished bytes, which leaves the rest of the
 * table valid.
 */
#include "gpu/svg_table.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "gpu/font_test_support.h"

namespace quorvane::gpu {
namespace {

using test::Bytes;
using test::make_font_file;

struct Doc {
    uint16_t first, last;
    std::vector<uint8_t> bytes;
    // Changes only the length field: the bytes written and the offsets of later documents still
    // follow the real size.
    int64_t length_delta = 0;  // added to the stored length
};

std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// An SVG table whose documents follow the record list in order.
std::vector<uint8_t> svg_table(const std::vector<Doc>& docs, uint16_t version = 0) {
    Bytes b;
    // The header takes 10 bytes, so the document list, which opens with its record count, starts
    // at offset 10.
    b.u16(version).u32(10).u32(0).u16(uint16_t(docs.size()));
    // Document offsets count from the start of the list, not of the table. With two records the
    // first is 2 + 24 = 26, which is byte 36 of the table.
    uint32_t offset = 2 + 12 * uint32_t(docs.size());
    for (const auto& d : docs) {
        b.u16(d.first).u16(d.last).u32(offset).u32(uint32_t(int64_t(d.bytes.size()) + d.length_delta));
        offset += uint32_t(d.bytes.size());
    }
    for (const auto& d : docs) b.raw(d.bytes);
    return b.data;
}

std::vector<uint8_t> font_with(const std::vector<uint8_t>& svg) { return make_font_file({{"SVG ", svg}}); }

std::vector<uint8_t> gzip(std::string_view s) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip wrapper instead of a zlib one.
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> out(deflateBound(&zs, s.size()) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    zs.avail_in = uInt(s.size());
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    // A single call must finish the stream, so the output buffer has to hold all of it from the
    // start.
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Keeps a glyph without a document (nullopt) apart from one whose document is empty (""); the
// tests rely on that difference.
std::optional<std::string> lookup(const SvgGlyphTable& table, uint16_t glyph) {
    auto doc = svg_table_lookup(table, glyph);
    if (!doc) return std::nullopt;
    return std::string(doc->begin(), doc->end());
}

TEST(SvgTableLookup, FindsEachGlyphInUnsortedRanges) {
    const auto table = parse_svg_table(
        font_with(svg_table({{10, 12, text("ten")}, {1, 3, text("one")}, {5, 5, text("five")}})));
    ASSERT_TRUE(table);
    struct Case { uint16_t glyph; std::optional<std::string> doc; };
    const Case cases[] = {{1, "one"}, {2, "one"}, {3, "one"}, {5, "five"}, {10, "ten"}, {11, "ten"}, {12, "ten"},
                          {0, std::nullopt}, {4, std::nullopt}, {6, std::nullopt}, {13, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.glyph);
        EXPECT_EQ(lookup(*table, c.glyph), c.doc);
    }
}

TEST(SvgTableLookup, OnlyTheLastRecordStartingAtOrBeforeTheGlyphIsTried) {
    const auto wide_then_narrow =
        parse_svg_table(font_with(svg_table({{5, 9, text("wide")}, {5, 5, text("narrow")}})));
    ASSERT_TRUE(wide_then_narrow);
    EXPECT_EQ(lookup(*wide_then_narrow, 7), std::nullopt);
    const auto narrow_then_wide =
        parse_svg_table(font_with(svg_table({{5, 5, text("narrow")}, {5, 9, text("wide")}})));
    ASSERT_TRUE(narrow_then_wide);
    EXPECT_EQ(lookup(*narrow_then_wide, 7), "wide");
}

TEST(SvgTableLookup, DocumentPastTheTableFindsNothing) {
    // The last record claims 5 bytes for the 4 of "last", so it ends one byte past the table. Only
    // its own glyphs lose their document.
    const auto table = parse_svg_table(font_with(svg_table({{1, 2, text("first")}, {3, 4, text("last"), 1}})));
    ASSERT_TRUE(table);
    EXPECT_EQ(lookup(*table, 3), std::nullopt);
    EXPECT_EQ(lookup(*table, 4), std::nullopt);
    EXPECT_EQ(lookup(*table, 1), "first");
}

TEST(SvgTableLookup, InflatesGzipDocuments) {
    const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><g id=\"glyph1\"/></svg>";
    auto broken = gzip(svg);
    // The record stores the halved size, so the document lies inside the table and only inflating
    // it fails.
    broken.resize(broken.size() / 2);
    const auto table = parse_svg_table(font_with(svg_table({{1, 1, gzip(svg)},
                                                            {2, 2, broken},
                                                            {3, 3, {0x1F}},
                                                            {4, 4, {}},
                                                            {5, 5, {0x1F, 0x8B, 0x00}}})));
    ASSERT_TRUE(table);
    EXPECT_EQ(lookup(*table, 1), svg);
    EXPECT_EQ(lookup(*table, 2), "");  // present but empty: the renderer cannot draw it
    EXPECT_EQ(lookup(*table, 3), "\x1f");
    EXPECT_EQ(lookup(*table, 4), "");
    EXPECT_EQ(lookup(*table, 5), "");
}

TEST(SvgTableLookup, DocumentInflatingPastTheCapHasNone) {
    // One byte over the cap gives no document at all, not a shortened one; exactly the cap is
    // still accepted.
    const std::string huge(max_svg_document_bytes + 1, ' ');
    const std::string at_cap(max_svg_document_bytes, ' ');
    const auto table = parse_svg_table(font_with(svg_table({{1, 1, gzip(huge)}, {2, 2, gzip(at_cap)}})));
    ASSERT_TRUE(table);
    EXPECT_EQ(svg_table_lookup(*table, 1), std::nullopt);
    const auto doc = svg_table_lookup(*table, 2);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->size(), max_svg_document_bytes);
}

TEST(ParseSvgTable, RefusesVersionOneWithAWarning) {
    test::LogCapture logs;
    EXPECT_FALSE(parse_svg_table(font_with(svg_table({{1, 1, text("x")}}, 1))));
    EXPECT_EQ(logs.matching("runtime::svg_table"),
              std::vector<std::string>{"WARN runtime::svg_table unsupported SVG table version 1"});
}

TEST(ParseSvgTable, MalformedTablesGiveNothingQuietly) {
    auto list_at_end = svg_table({});
    // An empty table is 12 bytes long, and byte 5 is the low byte of the big-endian list offset,
    // so this changes the offset from 10 to 12.
    list_at_end[5] = uint8_t(list_at_end.size());  // document-list offset == table length
    auto count_three_room_for_two = svg_table({{1, 1, {}}, {2, 2, {}}});
    // Byte 11 is the low byte of the record count. The documents are empty so that no bytes after
    // the two records could pass for a third.
    count_three_room_for_two[11] = 3;
    auto one_byte_list = Bytes().u16(0).u32(10).u32(0).u8(0).data;
    struct Case {
        std::string_view name;
        std::vector<uint8_t> file;
    };
    const Case cases[] = {
        {"no SVG table", make_font_file({{"CPAL", std::vector<uint8_t>(12)}})},
        {"table shorter than 10 bytes", font_with(std::vector<uint8_t>(9))},
        {"document-list offset at the table's end", font_with(list_at_end)},
        {"count of 3 with room for 2", font_with(count_three_room_for_two)},
        {"a 1-byte document list", font_with(one_byte_list)},
        {"length past the file", make_font_file({{"SVG ", svg_table({{1, 1, text("x")}}), 1}})},
        {"file shorter than 12 bytes", {'t', 'r', 'u', 'e'}},
    };
    test::LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_svg_table(c.file));
    }
    EXPECT_TRUE(logs.matching("runtime::svg_table").empty());
}

TEST(ParseSvgTable, EmptyListIsATableWithoutRecords) {
    const auto table = parse_svg_table(font_with(svg_table({})));
    ASSERT_TRUE(table);
    EXPECT_TRUE(table->records.empty());
    EXPECT_EQ(svg_table_lookup(*table, 0), std::nullopt);
}

// A file cut anywhere leaves its table directory pointing past the end: every cut is refused.
// A table cut with its directory length cut to match is read once its record list is whole,
// and then finds exactly the documents that lie wholly inside what is left.
TEST(ParseSvgTable, SurvivesEveryTruncation) {
    const auto compressed = gzip("<svg/>");
    const auto table = svg_table({{1, 2, text("<svg/>")}, {3, 3, compressed}});
    const auto file = font_with(table);
    for (size_t len = 0; len < file.size(); ++len) {
        SCOPED_TRACE(len);
        EXPECT_FALSE(parse_svg_table(std::span(file).first(len)));
    }
    // This comes to 36 bytes, so the first document ends at 42.
    constexpr size_t list_end = 10 + 2 + 2 * 12;  // header, count, two records
    const size_t first_end = list_end + 6, second_end = first_end + compressed.size();
    ASSERT_EQ(second_end, table.size());
    for (size_t len = 0; len <= table.size(); ++len) {
        SCOPED_TRACE(len);
        // The font is rebuilt around each cut, so its directory agrees with the shorter table and
        // only the table's own checks are exercised.
        const auto cut = make_font_file({{"SVG ", std::vector<uint8_t>(table.begin(), table.begin() + len)}});
        const auto parsed = parse_svg_table(cut);
        if (len < list_end) {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->records.size(), 2u);
        size_t found = 0;
        // Glyphs 0 and 4 lie outside both records and must find nothing at every length.
        for (uint16_t g = 0; g < 5; ++g) {
            const auto doc = lookup(*parsed, g);
            if (!doc) continue;
            EXPECT_EQ(*doc, "<svg/>") << "glyph " << g;
            ++found;
        }
        // The first document serves glyphs 1 and 2 and the second serves glyph 3, hence 0, 2, then
        // 3. A partly cut gzip document counts as absent here, not empty, because its stored
        // length runs past the table.
        EXPECT_EQ(found, len >= second_end ? 3u : len >= first_end ? 2u : 0u);
    }
}

}  // namespace
}  // namespace quorvane::gpu

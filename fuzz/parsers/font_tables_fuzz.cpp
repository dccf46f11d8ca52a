// Any bytes a mod ships as a font, read for its colour (COLR, CPAL) and SVG tables: every table
// that is kept holds only what it claims, and each lookup stays inside it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/log.h"
#include "fuzz_check.h"
#include "gpu/colr_table.h"
#include "gpu/font_directory.h"
#include "gpu/svg_table.h"

using namespace quorvane;
using namespace quorvane::gpu;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Runs once before the first input, so what the parsers log about malformed fonts does not
    // flood the run's output.
    log::set_filter("off");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> file(data, size);
    // Table tags are four bytes long, hence the space that fills up "SVG ".
    for (const char* tag : {"COLR", "CPAL", "SVG "}) {
        if (const auto table = font_table_bytes(file, tag, 0)) {
            // Comparing addresses requires the table to be a view into the input, not a copy; it
            // may end exactly where the file ends.
            FUZZ_REQUIRE(table->data() >= file.data() && table->data() + table->size() <= file.data() + file.size(),
                         "a table outside the file");
        }
    }
    if (const auto colr = parse_colr_table(file)) {
        // Compares ids only, so neighbours with equal ids still count as sorted.
        auto by_glyph = [](const ColrBaseGlyph& a, const ColrBaseGlyph& b) { return a.glyph_id < b.glyph_id; };
        FUZZ_REQUIRE(std::is_sorted(colr->base_glyphs.begin(), colr->base_glyphs.end(), by_glyph),
                     "base glyphs out of order");
        const ColrLayer* layers_end = colr->layers.data() + colr->layers.size();
        for (const auto& base : colr->base_glyphs) {
            const auto layers = colr->layers_of(base);
            // An empty span is exempt because its pointer need not point into the layer records.
            FUZZ_REQUIRE(layers.empty() || (layers.data() >= colr->layers.data() && layers.data() + layers.size() <= layers_end),
                         "a glyph's layers outside the layer records");
            for (const auto& layer : layers) {
                // A palette index past the palette is tolerated here, so it has to be compared
                // with the size before use.
                if (layer.palette_index < colr->palette.size()) (void)colr->palette[layer.palette_index];
            }
            const ColrBaseGlyph* found = colr->find_base_glyph(base.glyph_id);
            // With duplicate ids the lookup may return an earlier record: for ids 5, 5 the second
            // may find the first, but the first must not find the second.
            FUZZ_REQUIRE(found && found->glyph_id == base.glyph_id && found <= &base, "the lookup missed a base glyph");
        }
    }
    if (const auto svg = parse_svg_table(file)) {
        auto by_first = [](const SvgDocRecord& a, const SvgDocRecord& b) { return a.first_glyph < b.first_glyph; };
        FUZZ_REQUIRE(std::is_sorted(svg->records.begin(), svg->records.end(), by_first), "records out of order");
        auto lookup = [&](uint16_t glyph) {
            // Finding no document is a valid answer; only one that is returned has its size
            // checked.
            if (const auto document = svg_table_lookup(*svg, glyph))
                FUZZ_REQUIRE(document->size() <= max_svg_document_bytes, "a document past the limit");
        };
        // The first records only: each may name the same document, inflated up to the limit.
        for (size_t i = 0; i < std::min<size_t>(svg->records.size(), 16); ++i) {
            lookup(svg->records[i].first_glyph);
            lookup(svg->records[i].last_glyph);
        }
        // The lowest and highest 16-bit glyph ids are looked up even when there are no records.
        lookup(0);
        lookup(0xFFFF);
    }
    return 0;
}

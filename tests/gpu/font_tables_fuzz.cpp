// libFuzzer target over the COLR/CPAL and SVG table parsers and the SVG lookup, which read
// font files from mods. Built only with -DQUORVANE_FUZZ=ON under clang (see cmake/fonts.cmake).
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/log.h"
#include "gpu/colr_table.h"
#include "gpu/svg_table.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorvane::log::set_filter("off");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane::gpu;
    const std::span<const uint8_t> file(data, size);
    if (const auto colr = parse_colr_table(file)) {
        for (const auto& base : colr->base_glyphs) {
            for (const auto& layer : colr->layers_of(base)) {
                if (layer.palette_index < colr->palette.size()) (void)colr->palette[layer.palette_index];
            }
            (void)colr->find_base_glyph(base.glyph_id);
        }
    }
    if (const auto svg = parse_svg_table(file)) {
        for (const auto& record : svg->records) {
            (void)svg_table_lookup(*svg, record.first_glyph);
            (void)svg_table_lookup(*svg, record.last_glyph);
        }
        (void)svg_table_lookup(*svg, 0);
        (void)svg_table_lookup(*svg, 0xFFFF);
    }
    return 0;
}

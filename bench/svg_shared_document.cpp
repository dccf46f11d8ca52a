// 1,040 glyphs drawn by one OT-SVG document of nearly 8 MiB: how long the first frame that lays
// them out takes, from a font just loaded (the document read, made ready and sent to the glyph
// helper once, the glyphs past the second's drawing time left for later frames), and how long
// and how many frames until every glyph is drawn. Run it from the build tree, beside
// quorvane-svg-glyphs and the font fixtures.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "gpu/font_table.h"
#include "gpu/font_test_support.h"
#include "gpu/glyph_atlas.h"
#include "gpu/text_draw.h"
#include "support/test_support.h"

using namespace quorvane;
using namespace quorvane::gpu;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t first_code_point = 0x4E00;
constexpr uint32_t glyph_count = 1040;
constexpr float text_px = 24;
constexpr auto give_up_after = std::chrono::seconds(120);

}  // namespace

int main() {
    std::ifstream in(test::fixture("fonts/svg_shared_big.ttf"), std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    FontTable fonts;
    GlyphAtlas atlas;
    const uint32_t font = font_load(fonts, bytes, "svg_shared_big.ttf");
    if (font == 0) {
        std::fprintf(stderr, "the font fixture did not load (build fixtures_fonts first)\n");
        return 1;
    }
    draw::Text text;
    text.font = font;
    text.size = text_px;
    text.r = text.g = text.b = text.a = 1;
    text.text = test::utf8_run(first_code_point, glyph_count);

    const auto start = Clock::now();
    std::vector<QuadInstance> out;
    layout_text(text, Transform2x3{}, 1.0f, {&fonts, &atlas, 0}, out);
    const double first_ms = bench::ms_since(start);
    const size_t first_drawn = out.size();
    int frames = 1;
    while (out.size() < glyph_count && Clock::now() - start < give_up_after) {
        out.clear();
        layout_text(text, Transform2x3{}, 1.0f, {&fonts, &atlas, 0}, out);
        ++frames;
    }
    std::printf("svg_shared_document: %u glyphs sharing one %.1f MiB document\n", glyph_count,
                double(bytes.size()) / (1024.0 * 1024.0));
    std::printf("  first text frame      %8.1f ms  (%zu glyphs drawn in it; target under 1000 ms)\n", first_ms,
                first_drawn);
    std::printf("  every glyph drawn     %8.1f ms  over %d frames (%zu of %u)\n", bench::ms_since(start), frames,
                out.size(), glyph_count);
    return out.size() == glyph_count ? 0 : 1;
}

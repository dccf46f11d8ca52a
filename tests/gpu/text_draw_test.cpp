#include "gpu/text_draw.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>

#include "gpu/font_table.h"
#include "gpu/font_test_support.h"
#include "gpu/svg_rasterizer.h"
#include "support/test_support.h"

namespace quorvane::gpu {
namespace {

// Far past what a frame takes on any machine: a bound that catches a hang, not a speed.
constexpr auto frame_bound = std::chrono::seconds(30);

std::vector<uint8_t> read_fixture(std::string_view name) {
    std::ifstream in(test::fixture(name), std::ios::binary);
    EXPECT_TRUE(in) << name;
    return {std::istreambuf_iterator<char>(in), {}};
}

draw::Text text_record(uint32_t font, float size, std::string text) {
    draw::Text t;
    t.font = font;
    t.size = size;
    t.r = t.g = t.b = t.a = 1;
    t.text = std::move(text);
    return t;
}

// The pixels of a glyph's atlas rectangle, row by row.
std::vector<uint8_t> atlas_pixels(const GlyphAtlas& atlas, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    std::vector<uint8_t> out;
    for (uint32_t row = 0; row < h; ++row) {
        const uint8_t* at = &atlas.pixels[(size_t{y + row} * atlas.width + x) * 4];
        out.insert(out.end(), at, at + size_t{w} * 4);
    }
    return out;
}

std::vector<uint8_t> glyph_pixels(const GlyphAtlas& atlas, const GlyphRecord& rec) {
    return atlas_pixels(atlas, rec.atlas_x, rec.atlas_y, rec.atlas_w, rec.atlas_h);
}

// Whether a drawn colour glyph shows mostly one colour channel: 0 red, 1 green, 2 blue.
int main_channel(const GlyphAtlas& atlas, const GlyphRecord& rec) {
    uint64_t sum[3] = {0, 0, 0};
    const auto px = glyph_pixels(atlas, rec);
    for (size_t i = 0; i < px.size(); i += 4)
        for (int c = 0; c < 3; ++c) sum[c] += uint64_t{px[i + c]} * px[i + 3];
    return int(std::max_element(sum, sum + 3) - sum);
}

class TextDrawTest : public ::testing::Test {
protected:
    uint32_t load(std::string_view fixture) {
        const uint32_t handle = font_load(m_fonts, read_fixture(fixture));
        EXPECT_NE(handle, 0u) << fixture;
        return handle;
    }
    // One frame's layout of `text`, with the glyph made for each code point.
    std::vector<QuadInstance> frame(uint32_t font, float size, const std::string& text) {
        std::vector<QuadInstance> out;
        layout_text(text_record(font, size, text), Transform2x3{}, 1.0f, {&m_fonts, &m_atlas, 0}, out);
        return out;
    }
    // As frame, on another thread, failing the test when it has not answered within the bound.
    std::vector<QuadInstance> bounded_frame(uint32_t font, float size, const std::string& text) {
        auto done = std::async(std::launch::async, [&] { return frame(font, size, text); });
        if (done.wait_for(frame_bound) != std::future_status::ready) {
            ADD_FAILURE() << "the frame did not answer within " << frame_bound.count() << " s";
            std::abort();  // the layout still runs on that thread: nothing safe is left to do
        }
        return done.get();
    }
    const GlyphRecord* cached(uint32_t font, uint32_t code_point, float size) const {
        auto it = m_atlas.cache.find(GlyphKey{font, code_point, text_size_bucket(size, 1.0f)});
        return it == m_atlas.cache.end() ? nullptr : &it->second;
    }
    FontTable m_fonts;
    GlyphAtlas m_atlas;
};

// An SVG glyph that stops librsvg, and one that keeps it busy for a minute: both draw their
// outline, each said once, this process goes on, and the frame answers; the ordinary glyph
// beside them is drawn in colour, on a later frame when the first spent the second's time.
TEST_F(TextDrawTest, HostileSvgGlyphsDrawTheirOutlineAndTheFrameAnswers) {
    const uint32_t font = load("fonts/svg_hostile.ttf");
    test::LogCapture logs;
    ASSERT_TRUE(test::wait_until(
        [&] {
            bounded_frame(font, 64, "ABC");
            return cached(font, 'A', 64) && cached(font, 'B', 64) && cached(font, 'C', 64);
        },
        "the three glyphs made"));
    for (char c : {'A', 'B'}) {
        SCOPED_TRACE(c);
        const GlyphRecord* rec = cached(font, uint32_t(c), 64);
        EXPECT_FALSE(rec->is_colour);
        EXPECT_GT(rec->width, 40u);
        EXPECT_GT(rec->advance_width, 0.0f);
    }
    EXPECT_TRUE(cached(font, 'C', 64)->is_colour);
    EXPECT_EQ(main_channel(m_atlas, *cached(font, 'C', 64)), 2);
    const auto failures = logs.matching("cannot be drawn, its outline is drawn instead");
    ASSERT_EQ(failures.size(), 2u) << logs.all();
    // At the glyph limit the convolution runs out of time before librsvg gives up on it, and on a
    // busy machine the time of the clock may run out before the processor time: whichever, the
    // helper is what ended.
    for (const auto& failure : failures) {
        bool helper_ended = false;
        for (std::string_view why : {"quorvane-svg-glyphs stopped (signal 6 (Aborted))",
                                     "ms of processor time; the helper stopped", "ms; the helper was stopped"})
            helper_ended = helper_ended || failure.find(why) != std::string::npos;
        EXPECT_TRUE(helper_ended) << failure;
    }

    // A failed glyph costs nothing on the next frame: all three come from the cache.
    const uint64_t sent = svg_glyph_renderer().documents_sent();
    const auto again = bounded_frame(font, 64, "ABC");
    EXPECT_EQ(again.size(), 3u);
    EXPECT_EQ(svg_glyph_renderer().documents_sent(), sent);
    // Nor after the atlas forgot them: only the glyph that drew is sent again.
    recycle_glyph_atlas(m_atlas);
    ASSERT_TRUE(test::wait_until([&] { return bounded_frame(font, 64, "ABC").size() == 3; }, "the glyphs drawn again"));
    EXPECT_EQ(svg_glyph_renderer().documents_sent(), sent + 1);
    EXPECT_EQ(logs.matching("cannot be drawn").size(), 2u) << logs.all();
}

// The document shapes of real OT-SVG fonts: nanoemoji's (no viewBox, an xlink use), "viewBox"
// only in a comment, one document for three glyphs, and a viewBox of its own that fills the em.
TEST_F(TextDrawTest, OtSvgDocumentsDrawInTheirEmBox) {
    const uint32_t font = load("fonts/svg_shapes.ttf");
    test::LogCapture logs;
    ASSERT_TRUE(test::wait_until([&] { return bounded_frame(font, 96, "ABCDEF").size() == 6; }, "six glyphs drawn"));
    EXPECT_TRUE(logs.matching("WARN").empty()) << logs.all();
    struct Case {
        char glyph;
        int channel;
    };
    // The em box of the fixture: x 100..900 of 1000 units, 0..700 above the baseline; 96 px.
    for (const Case& c : {Case{'A', 0}, Case{'B', 1}, Case{'C', 0}, Case{'D', 1}, Case{'E', 2}}) {
        SCOPED_TRACE(c.glyph);
        const GlyphRecord* rec = cached(font, uint32_t(c.glyph), 96);
        ASSERT_NE(rec, nullptr);
        EXPECT_TRUE(rec->is_colour);
        EXPECT_EQ(main_channel(m_atlas, *rec), c.channel);
        EXPECT_NEAR(double(rec->xmin), 9.6, 1.0);
        EXPECT_NEAR(double(rec->width), 76.8, 1.5);
        EXPECT_NEAR(double(rec->height), 67.2, 1.5);
        EXPECT_NEAR(double(rec->ymin), 0.0, 1.0);
    }
    // A 1000-unit viewBox filled: the whole em, from the pen, ascent line to descent line.
    const GlyphRecord* full = cached(font, 'F', 96);
    ASSERT_NE(full, nullptr);
    EXPECT_NEAR(double(full->xmin), 0.0, 1.0);
    EXPECT_NEAR(double(full->width), 96.0, 1.0);
    EXPECT_NEAR(double(full->height), 96.0, 1.0);
    EXPECT_NEAR(double(full->ymin), -19.2, 1.0);
}

TEST_F(TextDrawTest, ColrLayersComposeInTheirPaletteColours) {
    const uint32_t font = load("fonts/colr.ttf");
    ASSERT_EQ(bounded_frame(font, 48, "A").size(), 1u);
    const GlyphRecord* rec = cached(font, 'A', 48);
    ASSERT_NE(rec, nullptr);
    EXPECT_TRUE(rec->is_colour);
    // "A" in red under "B" in half-transparent blue: both colours show.
    const auto px = glyph_pixels(m_atlas, *rec);
    size_t red = 0, mixed = 0;
    for (size_t i = 0; i < px.size(); i += 4) {
        if (px[i + 3] == 0) continue;
        if (px[i] > 200 && px[i + 2] < 50) ++red;
        if (px[i] > 0 && px[i + 2] > 0) ++mixed;
    }
    EXPECT_GT(red, 20u);
    EXPECT_GT(mixed, 20u);
}

// 65,535 layers each covering the em: refused from the outline boxes alone, before any is
// drawn, and the glyph shows its outline.
TEST_F(TextDrawTest, AColrGlyphOfSixtyFiveThousandLayersDrawsItsOutlineWithinBounds) {
    const uint32_t font = load("fonts/colr_layers.ttf");
    const uint64_t before = test::resident_bytes().value_or(0);
    const uint64_t peak_before = test::peak_resident_bytes().value_or(0);
    test::LogCapture logs;
    ASSERT_EQ(bounded_frame(font, 256, "A").size(), 1u);
    // A peak of this process's earlier tests may hide this one's; one above it is this one's.
    const uint64_t peak = test::peak_resident_bytes().value_or(UINT64_MAX);
    if (peak > peak_before) {
        EXPECT_LT(peak - std::min(peak, before), uint64_t{300} << 20);
    }
    const GlyphRecord* rec = cached(font, 'A', 256);
    ASSERT_NE(rec, nullptr);
    EXPECT_FALSE(rec->is_colour);
    EXPECT_GT(rec->width, 100u);
    EXPECT_EQ(logs.count("the colour glyph has 65535 layers; at most 4096 are drawn"), 1u) << logs.all();
}

// 4,096 layers of one 30,000-point outline: few pixels, but seconds of FreeType's work. The
// frame stops at the glyph's time and draws its outline, said once; the glyph is not tried
// again on the next frame.
TEST_F(TextDrawTest, AColrGlyphOfCostlyLayersDrawsItsOutlinePastItsTime) {
    const uint32_t font = load("fonts/colr_heavy.ttf");
    test::LogCapture logs;
    ASSERT_EQ(bounded_frame(font, 64, "A").size(), 1u);
    const GlyphRecord* rec = cached(font, 'A', 64);
    ASSERT_NE(rec, nullptr);
    EXPECT_FALSE(rec->is_colour);
    EXPECT_GT(rec->width, 40u);  // the em box of its own outline
    const auto failures = logs.matching("cannot be drawn, its outline is drawn instead: drawing its layers took");
    EXPECT_EQ(failures.size(), 1u) << logs.all();
    EXPECT_EQ(bounded_frame(font, 64, "A").size(), 1u);
    EXPECT_EQ(logs.matching("cannot be drawn").size(), 1u) << logs.all();
}

// 1,040 glyphs drawn by one SVG document of nearly 8 MiB: it is read and made ready once, and
// crosses to the helper once; every glyph shows its own element's colour.
TEST_F(TextDrawTest, AnSvgDocumentSharedByManyGlyphsIsReadOnce) {
    const uint32_t font = load("fonts/svg_shared_big.ttf");
    constexpr uint32_t first = 0x4E00, count = 1040;
    const std::string text = test::utf8_run(first, count);
    test::LogCapture logs;
    const uint64_t sent = svg_glyph_renderer().documents_sent();
    const uint64_t reused = svg_glyph_renderer().documents_reused();
    const std::string* ready = nullptr;
    ASSERT_TRUE(test::wait_until(
        [&] {
            const auto drawn = bounded_frame(font, 16, text).size();
            const LoadedFont* loaded = m_fonts.get(font);
            if (loaded->svg_document && loaded->svg_document->text) {
                // Made ready by the first glyph, and the same text for every one after it.
                if (!ready) ready = loaded->svg_document->text.get();
                EXPECT_EQ(loaded->svg_document->text.get(), ready);
            }
            return drawn == count;
        },
        "every glyph drawn", std::chrono::minutes(2)));
    EXPECT_TRUE(logs.matching("WARN").empty()) << logs.all();
    EXPECT_EQ(svg_glyph_renderer().documents_sent() - sent, count);
    EXPECT_EQ(svg_glyph_renderer().documents_reused() - reused, count - 1);
    // Each glyph's own element: its blue is 255, its red the glyph id's.
    const LoadedFont* loaded = m_fonts.get(font);
    for (uint32_t cp : {first, first + 517, first + count - 1}) {
        SCOPED_TRACE(cp);
        const GlyphRecord* rec = cached(font, cp, 16);
        ASSERT_NE(rec, nullptr);
        EXPECT_TRUE(rec->is_colour);
        const uint16_t gid = loaded->font->glyph_index(cp);
        const auto px = glyph_pixels(m_atlas, *rec);
        const size_t middle = (size_t{rec->atlas_h / 2} * rec->atlas_w + rec->atlas_w / 2) * 4;
        EXPECT_EQ(px[middle + 2], 255);
        EXPECT_EQ(px[middle + 3], 255);
        const uint8_t red = uint8_t(gid * 53 % 256);
        const auto linear = uint8_t(std::lround(std::pow(red / 255.0, 2.2) * 255.0));
        EXPECT_NEAR(int(px[middle]), int(linear), 1);
    }
}

// 200 glyphs of one SVG document that does not parse: the first glyph finds the document broken,
// and the others draw their outlines at once, without sending it to the helper again.
TEST_F(TextDrawTest, AnSvgDocumentThatDoesNotParseFailsEveryGlyphOfItOnce) {
    const uint32_t font = load("fonts/svg_shared_broken.ttf");
    constexpr uint32_t first = 0x4E00, count = 200;
    const std::string text = test::utf8_run(first, count);
    test::LogCapture logs;
    const uint64_t sent = svg_glyph_renderer().documents_sent();
    ASSERT_TRUE(test::wait_until([&] { return bounded_frame(font, 16, text).size() == count; }, "every glyph drawn"));
    EXPECT_EQ(svg_glyph_renderer().documents_sent() - sent, 1u);
    for (uint32_t cp : {first, first + count - 1}) {
        const GlyphRecord* rec = cached(font, cp, 16);
        ASSERT_NE(rec, nullptr);
        EXPECT_FALSE(rec->is_colour);
    }
    EXPECT_GE(logs.count("cannot be drawn, its outline is drawn instead"), 1u) << logs.all();
}

// More distinct glyphs in one frame than the largest atlas holds: the frame draws the ones that
// fit, each showing its own pixels, with one warning; the next frames draw the same ones.
TEST_F(TextDrawTest, ThreeThousandGlyphsInOneFrameShowOnlyTheirOwnPixels) {
    const uint32_t font = load("fonts/many_glyphs.ttf");
    constexpr uint32_t first = 0x4E00, count = 3000;
    constexpr float size = 48;
    FontTable reference_fonts;
    const uint32_t reference = font_load(reference_fonts, read_fixture("fonts/many_glyphs.ttf"));
    GlyphAtlas reference_atlas;
    test::LogCapture logs;

    std::vector<std::set<uint32_t>> drawn_per_frame;
    for (int frame_number = 0; frame_number < 3; ++frame_number) {
        SCOPED_TRACE(frame_number);
        std::vector<QuadInstance> out;
        std::vector<std::pair<uint32_t, size_t>> drawn;  // code point, its instance
        for (uint32_t cp = first; cp < first + count; ++cp) {
            draw::Text t = text_record(font, size, test::utf8_run(cp));
            t.x = float((cp - first) % 40) * 50;
            t.y = float((cp - first) / 40) * 50;
            if (layout_text(t, Transform2x3{}, 1.0f, {&m_fonts, &m_atlas, 0}, out) == 1)
                drawn.emplace_back(cp, out.size() - 1);
        }
        EXPECT_GT(drawn.size(), 1000u);
        EXPECT_LT(drawn.size(), size_t{count});
        std::set<uint32_t> code_points;
        size_t wrong = 0;
        for (const auto& [cp, index] : drawn) {
            code_points.insert(cp);
            const QuadInstance& q = out[index];
            const auto shown = atlas_pixels(m_atlas, uint32_t(q.uv_pos[0]), uint32_t(q.uv_pos[1]),
                                            uint32_t(q.uv_size[0]), uint32_t(q.uv_size[1]));
            const GlyphKey key{reference, cp, 4800};
            auto alone = make_glyph(reference_fonts, reference_atlas, key);
            if (!alone && reference_atlas.wants_recycle) {
                recycle_glyph_atlas(reference_atlas);
                alone = make_glyph(reference_fonts, reference_atlas, key);
            }
            ASSERT_TRUE(alone);
            if (shown != glyph_pixels(reference_atlas, *alone)) ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << "glyphs showing pixels not their own";
        drawn_per_frame.push_back(std::move(code_points));
    }
    EXPECT_EQ(drawn_per_frame[1], drawn_per_frame[0]);
    EXPECT_EQ(drawn_per_frame[2], drawn_per_frame[0]);
    // Said at most once a second, and the atlas recycled only between frames, at most once a
    // second: the three frames may take more than a second on a busy machine.
    const size_t full = logs.count("glyph atlas 2048x2048 is full: this frame draws only the glyphs that fit");
    EXPECT_GE(full, 1u) << logs.all();
    EXPECT_LE(full, 3u) << logs.all();
    EXPECT_GE(m_atlas.recycle_count, 1u);
    EXPECT_LE(m_atlas.recycle_count, 2u);
}

// A glyph that fits no more is skipped without moving the rest of the line.
TEST_F(TextDrawTest, AGlyphWithoutRoomKeepsTheLineInPlace) {
    const uint32_t font = load("fonts/many_glyphs.ttf");
    const auto both = frame(font, 48, test::utf8_run(0x4E00, 2));
    ASSERT_EQ(both.size(), 2u);
    GlyphAtlas full;
    full.width = full.height = max_glyph_atlas_px;
    full.pixels.assign(size_t{max_glyph_atlas_px} * max_glyph_atlas_px * 4, 0);
    full.used_height = max_glyph_atlas_px;
    full.shelves = {{0, max_glyph_atlas_px, max_glyph_atlas_px}};
    full.last_recycle = std::chrono::steady_clock::now();
    const GlyphKey second{font, 0x4E01, 4800};
    glyph_cache_insert(full.cache, second, m_atlas.cache.at(second));
    std::vector<QuadInstance> out;
    layout_text(text_record(font, 48, test::utf8_run(0x4E00, 2)), Transform2x3{}, 1.0f, {&m_fonts, &full, 0}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].quad_pos[0], both[1].quad_pos[0]);
    EXPECT_TRUE(full.wants_recycle);
}

}  // namespace
}  // namespace quorvane::gpu

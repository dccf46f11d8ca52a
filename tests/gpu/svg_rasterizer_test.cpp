#include "gpu/svg_rasterizer.h"

#include <cairo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/test_support.h"

namespace quorvane::gpu {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::array<uint8_t, 4> pixel(const SvgInk& ink, uint32_t x, uint32_t y) {
    const uint8_t* p = ink.rgba.data() + (uint64_t{y - ink.y} * ink.width + (x - ink.x)) * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::string base64(const std::string& in) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(in[i])) << 16;
        if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
        if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? table[v & 63] : '=';
    }
    return out;
}

// A document drawn to its ink, or the test fails with why not.
SvgInk draw(SvgGlyphRenderer& renderer, std::string_view doc, uint32_t w, uint32_t h, std::string_view element = "") {
    auto drawn = renderer.render(bytes(doc), w, h, element, 4096);
    EXPECT_TRUE(drawn.ok()) << drawn.error().to_string();
    if (!drawn.ok() || !*drawn) {
        ADD_FAILURE() << "not drawn";
        return {};
    }
    return std::move(**drawn);
}

// Limits no busy test machine reaches with an ordinary document.
SvgGlyphLimits generous() {
    return {.glyph_cpu_time = std::chrono::seconds(10), .glyph_wall_time = std::chrono::seconds(60),
            .work_per_second = std::chrono::seconds(60), .helper_start = std::chrono::seconds(60)};
}

constexpr std::string_view red_square =
    "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='4'><rect width='4' height='4' fill='#ff0000'/></svg>";

TEST(SvgGlyphRenderer, DrawsTheInkBoxInPremultipliedRgba) {
    SvgGlyphRenderer renderer(svg_glyph_helper_path(), generous());
    const std::string doc =
        "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='4'>"
        "<rect x='1' y='0' width='3' height='4' fill='#ff0000'/>"
        "<rect x='4' y='1' width='3' height='2' fill='#0000ff' fill-opacity='0.5'/></svg>";
    const SvgInk ink = draw(renderer, doc, 8, 4);
    EXPECT_EQ((std::array<uint32_t, 4>{ink.x, ink.y, ink.width, ink.height}), (std::array<uint32_t, 4>{1, 0, 6, 4}));
    EXPECT_EQ(pixel(ink, 2, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    const auto half = pixel(ink, 5, 2);
    EXPECT_EQ(half[0], 0);
    EXPECT_NEAR(half[2], 128, 1);
    EXPECT_EQ(half[2], half[3]);  // premultiplied: blue equals alpha
    EXPECT_EQ(pixel(ink, 5, 0)[3], 0);
}

TEST(SvgGlyphRenderer, FitsARootViewBoxOntoTheCanvas) {
    SvgGlyphRenderer renderer(svg_glyph_helper_path(), generous());
    const std::string doc =
        "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 10'>"
        "<rect x='0' y='0' width='20' height='10' fill='#00ff00'/></svg>";
    // Twice the viewBox on each side: the rectangle fills the whole canvas.
    const SvgInk ink = draw(renderer, doc, 40, 20);
    EXPECT_EQ((std::array<uint32_t, 4>{ink.x, ink.y, ink.width, ink.height}), (std::array<uint32_t, 4>{0, 0, 40, 20}));
}

TEST(SvgGlyphRenderer, DrawsOnlyTheNamedElementWhereTheDocumentPutsIt) {
    SvgGlyphRenderer renderer(svg_glyph_helper_path(), generous());
    const std::string doc =
        "<svg xmlns='http://www.w3.org/2000/svg' width='30' height='10'>"
        "<g id='glyph1'><rect x='0' y='0' width='10' height='10' fill='#ff0000'/></g>"
        "<g id='glyph2' transform='translate(20 0)'><rect width='10' height='10' fill='#0000ff'/></g></svg>";
    const SvgInk second = draw(renderer, doc, 30, 10, "#glyph2");
    EXPECT_EQ((std::array<uint32_t, 4>{second.x, second.y, second.width, second.height}),
              (std::array<uint32_t, 4>{20, 0, 10, 10}));
    EXPECT_EQ(pixel(second, 25, 5), (std::array<uint8_t, 4>{0, 0, 255, 255}));
    const auto missing = renderer.render(bytes(doc), 30, 10, "#glyph3", 4096);
    EXPECT_FALSE(missing.ok());
    // The document was parsed once for all three glyphs' requests, and the helper stays.
    EXPECT_EQ(renderer.helpers_started(), 1u);
    EXPECT_EQ(draw(renderer, doc, 30, 10, "#glyph1").x, 0u);
}

// A shared document crosses to the helper with its first glyph only; each glyph after it
// draws its own element from the document the helper holds, until another document comes.
TEST(SvgGlyphRenderer, ASharedDocumentIsSentOnce) {
    SvgGlyphRenderer renderer(svg_glyph_helper_path(), generous());
    const auto doc = std::make_shared<const std::string>(
        "<svg xmlns='http://www.w3.org/2000/svg' width='30' height='10'>"
        "<g id='glyph1'><rect x='0' y='0' width='10' height='10' fill='#ff0000'/></g>"
        "<g id='glyph2' transform='translate(20 0)'><rect width='10' height='10' fill='#0000ff'/></g></svg>");
    auto ink_of = [&](const SvgDocumentText& d, std::string_view element) {
        auto drawn = renderer.render(d, 30, 10, element, 4096);
        EXPECT_TRUE(drawn.ok() && *drawn) << (drawn.ok() ? "not drawn" : drawn.error().to_string());
        return drawn.ok() && *drawn ? **drawn : SvgInk{};
    };
    EXPECT_EQ(ink_of(doc, "#glyph1").x, 0u);
    EXPECT_EQ(ink_of(doc, "#glyph2").x, 20u);
    EXPECT_EQ(pixel(ink_of(doc, "#glyph2"), 25, 5), (std::array<uint8_t, 4>{0, 0, 255, 255}));
    EXPECT_EQ(renderer.documents_reused(), 2u);
    // Equal text in another document is sent as it is; then the first is sent again.
    const auto other = std::make_shared<const std::string>(*doc);
    EXPECT_EQ(ink_of(other, "#glyph1").x, 0u);
    EXPECT_EQ(ink_of(doc, "#glyph1").x, 0u);
    EXPECT_EQ(renderer.documents_reused(), 2u);
    EXPECT_EQ(renderer.documents_sent(), 5u);
    EXPECT_EQ(renderer.helpers_started(), 1u);
}

// A document that does not parse, or takes longer to read than a glyph's time, fails as a
// document: no glyph of it can draw, which the caller can tell from a glyph's own failure.
TEST(SvgGlyphRenderer, ADocumentThatCannotBeReadFailsAsADocument) {
    SvgGlyphLimits limits = generous();
    limits.glyph_cpu_time = std::chrono::milliseconds(50);
    SvgGlyphRenderer renderer(svg_glyph_helper_path(), limits);
    std::string heavy = "<svg xmlns='http://www.w3.org/2000/svg' width='30' height='10'><defs>";
    for (int i = 0; i < 150000; ++i) heavy += fmt::format("<path id='p{}' d='M0,0 L10,0 L10,10 Z'/>", i);
    heavy += "</defs><g id='glyph1'><rect width='10' height='10' fill='#ff0000'/></g></svg>";
    struct Case {
        std::string name;
        std::string doc;
        std::string_view why;
    };
    const Case cases[] = {
        {"a closing tag that closes nothing", "<svg xmlns='http://www.w3.org/2000/svg'><g id='glyph1'/></h></svg>", ""},
        {"150,000 definitions", heavy, "reading the document took more than 50 ms of processor time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto drawn = renderer.render(std::make_shared<const std::string>(c.doc), 30, 10, "#glyph1", 4096);
        ASSERT_FALSE(drawn.ok());
        EXPECT_EQ(drawn.error().kind(), ErrorKind::InvalidData) << drawn.error().to_string();
        EXPECT_NE(drawn.error().to_string().find(c.why), std::string::npos) << drawn.error().to_string();
    }
    // A glyph's element that is missing fails that glyph alone.
    const auto missing = renderer.render(bytes(red_square), 8, 4, "#glyph9", 4096);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().kind(), ErrorKind::InvalidData);
}

TEST(SvgGlyphRenderer, LoadsNoFilesOrUrls) {
    test::TempDir dir;
    const auto png = dir.path() / "secret.png";
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 4);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    ASSERT_EQ(cairo_surface_write_to_png(s, png.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
    const auto image_doc = [](const std::string& href) {
        return "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
               "width='4' height='4'><image width='4' height='4' xlink:href='" + href + "'/></svg>";
    };
    SvgGlyphRenderer renderer(svg_glyph_helper_path(), generous());
    // The same image inside the document is drawn: the refusals below are about where it comes from.
    const SvgInk inline_image = draw(renderer, image_doc("data:image/png;base64," + base64(test::read_text(png))), 4, 4);
    ASSERT_EQ(inline_image.width, 4u);
    EXPECT_EQ(pixel(inline_image, 2, 2), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    for (const std::string& href : {"file://" + png.string(), png.string(), std::string("secret.png"),
                                   std::string("http://127.0.0.1:9/x.png")}) {
        SCOPED_TRACE(href);
        const auto drawn = renderer.render(bytes(image_doc(href)), 4, 4, "", 4096);
        if (drawn.ok() && *drawn) {
            EXPECT_EQ((*drawn)->width, 0u);
        }
    }
}

TEST(SvgGlyphRenderer, RefusesBadDocumentsAndCanvases) {
    struct Case {
        std::string_view name;
        std::string doc;
        uint32_t w, h;
    };
    const std::string ok = "<svg xmlns='http://www.w3.org/2000/svg' width='2' height='2'/>";
    const Case cases[] = {
        {"not xml", "this is not svg", 4, 4},
        {"empty", "", 4, 4},
        {"unclosed", "<svg xmlns='http://www.w3.org/2000/svg'><rect", 4, 4},
        {"zero canvas", ok, 0, 4},
        {"oversized canvas", ok, max_svg_canvas_px + 1, 4},
    };
    SvgGlyphRenderer renderer(svg_glyph_helper_path(), generous());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(renderer.render(bytes(c.doc), c.w, c.h, "", 4096).ok());
    }
    // Ink past the caller's limit is refused too.
    const auto wide = renderer.render(bytes(red_square), 8, 4, "", 3);
    ASSERT_FALSE(wide.ok());
    EXPECT_NE(wide.error().to_string().find("past the largest glyph of 3"), std::string::npos) << wide.error().to_string();
}

// Documents that stop librsvg or keep it busy for a minute end only the helper: the error says
// which, and the next document draws in a new helper.
TEST(SvgGlyphRenderer, HostileDocumentsFailAloneAndTheNextOneDraws) {
    std::string kernel;
    for (int i = 0; i < 30 * 30; ++i) kernel += i ? " 1" : "1";
    struct Case {
        std::string_view name;
        std::string doc;
        std::chrono::milliseconds cpu_time;
        std::string_view says;
    };
    const Case cases[] = {
        {"convolution of order 30",
         "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='64'><filter id='f'><feConvolveMatrix order='30' "
         "kernelMatrix='" + kernel + "'/></filter><rect width='64' height='64' fill='red' filter='url(#f)'/></svg>",
         std::chrono::seconds(10), "quorvane-svg-glyphs stopped (signal 6 (Aborted)): panicked at"},
        {"turbulence of 100000 octaves",
         "<svg xmlns='http://www.w3.org/2000/svg' width='192' height='64'><filter id='f'><feTurbulence "
         "baseFrequency='0.05' numOctaves='100000'/></filter><rect width='192' height='64' filter='url(#f)'/></svg>",
         std::chrono::milliseconds(300), "drawing it took more than 300 ms of processor time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SvgGlyphLimits limits = generous();
        limits.glyph_cpu_time = c.cpu_time;
        SvgGlyphRenderer renderer(svg_glyph_helper_path(), limits);
        EXPECT_EQ(draw(renderer, red_square, 8, 4).width, 4u);
        const auto hostile = renderer.render(bytes(c.doc), 192, 64, "", 4096);
        ASSERT_FALSE(hostile.ok());
        EXPECT_NE(hostile.error().to_string().find(c.says), std::string::npos) << hostile.error().to_string();
        EXPECT_EQ(draw(renderer, red_square, 8, 4).width, 4u);
        EXPECT_EQ(renderer.helpers_started(), 2u);
    }
}

// The drawing time of a second is shared by every glyph: once spent, documents wait for it.
TEST(SvgGlyphRenderer, DocumentsPastTheTimeOfTheSecondWaitForTheNext) {
    SvgGlyphLimits limits = generous();
    limits.work_per_second = std::chrono::milliseconds(1);
    SvgGlyphRenderer renderer(svg_glyph_helper_path(), limits);
    EXPECT_EQ(draw(renderer, red_square, 8, 4).width, 4u);  // starting the helper alone spends it
    // The next document, asked for at once, waits and is not sent. Spent time refills within a
    // second, so one asked for after a busy machine held the test up that long is drawn instead,
    // spending the time again: then the one after it waits.
    ASSERT_TRUE(test::wait_until(
        [&] {
            const uint64_t sent = renderer.documents_sent();
            const auto later = renderer.render(bytes(red_square), 8, 4, "", 4096);
            EXPECT_TRUE(later.ok()) << later.error().to_string();
            if (!later.ok() || *later) return false;
            EXPECT_EQ(renderer.documents_sent(), sent);
            return true;
        },
        "a document to wait for the time of the next second"));
    std::optional<SvgInk> next;
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto drawn = renderer.render(bytes(red_square), 8, 4, "", 4096);
            if (drawn.ok() && *drawn) next = std::move(*drawn);
            return !drawn.ok() || next.has_value();
        },
        "the budget to refill"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->width, 4u);
}

TEST(SvgGlyphRenderer, AMissingHelperFailsEachDocumentWithItsPath) {
    SvgGlyphRenderer renderer("/nonexistent/quorvane-svg-glyphs", generous());
    const auto drawn = renderer.render(bytes(red_square), 8, 4, "", 4096);
    ASSERT_FALSE(drawn.ok());
    EXPECT_NE(drawn.error().to_string().find("starting /nonexistent/quorvane-svg-glyphs"), std::string::npos)
        << drawn.error().to_string();
}

}  // namespace
}  // namespace quorvane::gpu

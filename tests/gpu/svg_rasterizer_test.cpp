#include "gpu/svg_rasterizer.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quorvane::gpu {
namespace {

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::array<uint8_t, 4> pixel(const SvgCanvas& c, uint32_t x, uint32_t y) {
    const uint8_t* p = c.rgba.data() + (uint64_t{y} * c.width + x) * 4;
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

bool all_transparent(const SvgCanvas& c) {
    for (size_t i = 3; i < c.rgba.size(); i += 4)
        if (c.rgba[i] != 0) return false;
    return true;
}

TEST(RasterizeSvgDocument, DrawsRgbaWithPremultipliedAlpha) {
    const std::string doc =
        "<svg xmlns='http://www.w3.org/2000/svg' width='8' height='4'>"
        "<rect x='0' y='0' width='4' height='4' fill='#ff0000'/>"
        "<rect x='4' y='0' width='4' height='4' fill='#0000ff' fill-opacity='0.5'/></svg>";
    const auto canvas = rasterize_svg_document(bytes(doc), 8, 4);
    ASSERT_TRUE(canvas.ok()) << canvas.error().to_string();
    EXPECT_EQ(pixel(*canvas, 1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    const auto half = pixel(*canvas, 6, 2);
    EXPECT_EQ(half[0], 0);
    EXPECT_NEAR(half[2], 128, 1);
    EXPECT_EQ(half[2], half[3]);  // premultiplied: blue equals alpha
}

TEST(RasterizeSvgDocument, ViewBoxOnlyDocumentsDrawAtTheirOwnSize) {
    const std::string doc =
        "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 20 10'>"
        "<rect x='0' y='0' width='20' height='10' fill='#00ff00'/></svg>";
    const auto canvas = rasterize_svg_document(bytes(doc), 30, 10);
    ASSERT_TRUE(canvas.ok()) << canvas.error().to_string();
    EXPECT_EQ(pixel(*canvas, 19, 5)[3], 255);
    EXPECT_EQ(pixel(*canvas, 25, 5)[3], 0);
}

TEST(RasterizeSvgDocument, LoadsNoFilesOrUrls) {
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
    // The same image inside the document is drawn: the refusals below are about where it comes from.
    const auto inline_image =
        rasterize_svg_document(bytes(image_doc("data:image/png;base64," + base64(test::read_text(png)))), 4, 4);
    ASSERT_TRUE(inline_image.ok()) << inline_image.error().to_string();
    EXPECT_EQ(pixel(*inline_image, 2, 2), (std::array<uint8_t, 4>{255, 255, 255, 255}));
    for (const std::string& href : {"file://" + png.string(), png.string(), std::string("secret.png"),
                                   std::string("http://127.0.0.1:9/x.png")}) {
        SCOPED_TRACE(href);
        const auto canvas = rasterize_svg_document(bytes(image_doc(href)), 4, 4);
        if (canvas.ok()) {
            EXPECT_TRUE(all_transparent(*canvas));
        }
    }
}

TEST(RasterizeSvgDocument, RefusesBadDocumentsAndCanvases) {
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(rasterize_svg_document(bytes(c.doc), c.w, c.h).ok());
    }
}

}  // namespace
}  // namespace quorvane::gpu

#include "gpu/svg_glyph_document.h"

#include <gtest/gtest.h>

namespace quorvane::gpu {
namespace {

constexpr std::string_view xlink = R"(xmlns:xlink="http://www.w3.org/1999/xlink")";

// The root start tag of a made document: everything up to its first '>'.
std::string root_tag(const std::string& document) {
    const size_t svg = document.find("svg");
    return document.substr(0, document.find('>', svg) + 1);
}

TEST(SvgRootViewBox, IsReadFromTheRootStartTagAlone) {
    struct Case {
        std::string_view name;
        std::string_view document;
        std::optional<std::array<double, 4>> view_box;
    };
    const Case cases[] = {
        {"own", R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1000 1000"/>)",
         std::array<double, 4>{0, 0, 1000, 1000}},
        {"commas and signs", R"(<svg viewBox=" -10,+20 , 30 40 ">)", std::array<double, 4>{-10, 20, 30, 40}},
        {"single quotes", "<svg viewBox='1 2 3 4'></svg>", std::array<double, 4>{1, 2, 3, 4}},
        {"in a comment before the root", R"(<!-- viewBox="0 0 5 5" --><svg id="glyph1"></svg>)", std::nullopt},
        {"in a desc", R"(<svg><desc>viewBox="0 0 5 5"</desc></svg>)", std::nullopt},
        {"on a symbol", R"(<svg><symbol viewBox="0 0 5 5"/></svg>)", std::nullopt},
        {"past a prolog", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY e \"a>b\">]>\n"
                          "<!-- a > b --><svg viewBox=\"0 0 8 8\"/>",
         std::array<double, 4>{0, 0, 8, 8}},
        {"prefixed root", R"(<s:svg xmlns:s="http://www.w3.org/2000/svg" viewBox="0 0 2 2"/>)",
         std::array<double, 4>{0, 0, 2, 2}},
        {"zero width", R"(<svg viewBox="0 0 0 10"/>)", std::nullopt},
        {"three numbers", R"(<svg viewBox="0 0 10"/>)", std::nullopt},
        {"trailing word", R"(<svg viewBox="0 0 10 10 x"/>)", std::nullopt},
        {"root is no svg", R"(<g viewBox="0 0 10 10"/>)", std::nullopt},
        {"unclosed tag", R"(<svg viewBox="0 0 10 10")", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(svg_root_view_box(c.document), c.view_box);
    }
}

// A nanoemoji document: no viewBox, an xlink namespace, glyph coordinates in font units above
// the baseline (y negative). Its namespaces stay; the canvas is three em wide from one em
// left of the pen, the ascent line at its top.
TEST(GlyphSvgDocument, KeepsTheRootsNamespacesAndMapsFontUnitsWithoutAViewBox) {
    const std::string doc = std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" )") + std::string(xlink) +
                            R"( version="1.1" id="glyph3" width="5" height="5"><use xlink:href="#p"/></svg>)";
    const auto made = glyph_svg_document(doc, 1000, 800, 288, 96);
    ASSERT_TRUE(made);
    const std::string tag = root_tag(*made);
    EXPECT_NE(tag.find(xlink), std::string::npos) << tag;
    EXPECT_NE(tag.find(R"(xmlns="http://www.w3.org/2000/svg")"), std::string::npos) << tag;
    EXPECT_NE(tag.find(R"(version="1.1")"), std::string::npos) << tag;
    EXPECT_NE(tag.find(R"(id="glyph3")"), std::string::npos) << tag;
    EXPECT_NE(tag.find(R"(viewBox="-1000 -800 3000 1000")"), std::string::npos) << tag;
    EXPECT_NE(tag.find(R"(width="288" height="96")"), std::string::npos) << tag;
    EXPECT_EQ(tag.find(R"(width="5")"), std::string::npos) << tag;
    EXPECT_TRUE(made->ends_with(R"(<use xlink:href="#p"/></svg>)")) << *made;
}

// The root's own viewBox is fitted whole into the em and centred there; the canvas's box is
// the em's third of it widened by an em each side, in viewBox units.
TEST(GlyphSvgDocument, FitsTheRootsOwnViewBoxIntoTheEm) {
    struct Case {
        std::string_view name;
        std::string_view document;
        std::string_view view_box;
    };
    const Case cases[] = {
        {"1000 units in a 1000-unit em", R"(<svg viewBox="0 0 1000 1000"></svg>)", "-1000 0 3000 1000"},
        {"an em of 100 units", R"(<svg viewBox="0 0 100 100"></svg>)", "-100 0 300 100"},
        {"wider than high, centred vertically", R"(<svg viewBox="0 0 200 100"></svg>)", "-200 -50 600 200"},
        {"offset origin", R"(<svg viewBox="10 20 100 100"></svg>)", "-90 20 300 100"},
        {"viewBox only in a comment", R"(<svg><!-- viewBox="0 0 10 10" --></svg>)", "-1000 -800 3000 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = glyph_svg_document(c.document, 1000, 800, 288, 96);
        ASSERT_TRUE(made);
        EXPECT_NE(root_tag(*made).find("viewBox=\"" + std::string(c.view_box) + "\""), std::string::npos) << *made;
        // Only the root's viewBox is replaced; one inside the document stays as it was.
        EXPECT_EQ(made->find("viewBox=\"0 0 10 10\"") != std::string::npos, c.document.find("0 0 10 10") != std::string::npos);
    }
}

TEST(GlyphSvgDocument, DeclaresTheSvgNamespaceWhenTheRootLeavesItOut) {
    const auto bare = glyph_svg_document("<svg><rect width='5' height='5'/></svg>", 1000, 800, 30, 10);
    ASSERT_TRUE(bare);
    EXPECT_NE(root_tag(*bare).find(R"(xmlns="http://www.w3.org/2000/svg")"), std::string::npos) << *bare;
    // A prefixed root has its namespace from its prefix: none is added.
    const auto prefixed = glyph_svg_document(R"(<s:svg xmlns:s="http://www.w3.org/2000/svg"/>)", 1000, 800, 30, 10);
    ASSERT_TRUE(prefixed);
    EXPECT_EQ(prefixed->find(R"(xmlns=")"), std::string::npos) << *prefixed;
    EXPECT_TRUE(prefixed->ends_with("/>")) << *prefixed;
}

TEST(GlyphSvgDocument, KeepsTheProlog) {
    const std::string_view doc = "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY e \"]>\">]><svg>&e;</svg>";
    const auto made = glyph_svg_document(doc, 1000, 800, 30, 10);
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->starts_with("<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY e \"]>\">]><svg ")) << *made;
    EXPECT_TRUE(made->ends_with(">&e;</svg>")) << *made;
}

TEST(GlyphSvgDocument, RefusesDocumentsWhoseRootIsNoSvgElement) {
    for (std::string_view doc : {"", "text", "<g/>", "<svgx/>", "<!-- unclosed <svg/>", "<svg width=5/>",
                                 "<svg width='5'height='5'/>", "<svg"}) {
        SCOPED_TRACE(doc);
        EXPECT_FALSE(glyph_svg_document(doc, 1000, 800, 30, 10));
    }
}

}  // namespace
}  // namespace quorvane::gpu

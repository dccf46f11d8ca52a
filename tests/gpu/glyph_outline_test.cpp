/*
 * Tests how glyph outlines become lists of path commands. GlyphPathBuilder is first driven by
 * hand, then passed to FontFace::outline, which calls it for each contour and returns the bounds
 * or an error. The commands are read back through commands() to check their verbs, order and
 * values.
 */
#include "gpu/glyph_outline.h"

#include <gtest/gtest.h>

#include "gpu/builtin_fonts.h"
#include "gpu/font_table.h"

namespace quorvane::gpu {
namespace {

TEST(GlyphPathBuilder, RecordsEveryCallInOrderAsGiven) {
    GlyphPathBuilder path;
    path.move_to(1.5f, -2);
    path.line_to(3, 4);
    path.quad_to(5, 6, 7, 8);
    path.curve_to(9, 10, 11, 12, 13, 14);
    path.close();
    const auto& c = path.commands();
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0].verb, PathVerb::MoveTo);
    EXPECT_EQ(c[0].values[0], 1.5f);
    EXPECT_EQ(c[0].values[1], -2.0f);
    EXPECT_EQ(c[2].verb, PathVerb::QuadTo);
    // Values hold the control points first and the end point last, so index 3 is the end y of a
    // quadratic and index 5 that of a cubic.
    EXPECT_EQ(c[2].values[3], 8.0f);
    EXPECT_EQ(c[3].verb, PathVerb::CurveTo);
    EXPECT_EQ(c[3].values[5], 14.0f);
    EXPECT_EQ(c[4].verb, PathVerb::Close);
}

TEST(FontFaceOutline, RecordsQuadraticAndCubicOutlinesInFontUnits) {
    struct Case {
        BuiltinFont id;
        PathVerb curve;
        PathVerb absent;
    };
    // The two faces between them cover both curve kinds, and neither may mix them: a verb from the
    // other kind counts as absent and must stay at 0.
    const Case cases[] = {{BuiltinFont::Body, PathVerb::QuadTo, PathVerb::CurveTo},
                          {BuiltinFont::Mono, PathVerb::CurveTo, PathVerb::QuadTo}};
    FontTable fonts;
    const auto handles = load_builtin_fonts(fonts);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.id));
        // The enum value doubles as the index into the handles. The face belongs to the table, so
        // fonts must outlive this reference.
        const FontFace& face = *fonts.get(handles[static_cast<size_t>(c.id)])->font;
        GlyphPathBuilder path;
        const auto bounds = face.outline(face.glyph_index('O'), path);
        ASSERT_TRUE(bounds.ok()) << bounds.error().to_string();
        const auto& cmds = path.commands();
        ASSERT_FALSE(cmds.empty());
        size_t moves = 0, closes = 0, curves = 0, absent = 0;
        for (const auto& cmd : cmds) {
            // Each comparison adds 0 or 1, so one pass tallies all four counts.
            moves += cmd.verb == PathVerb::MoveTo;
            closes += cmd.verb == PathVerb::Close;
            curves += cmd.verb == c.curve;
            absent += cmd.verb == c.absent;
        }
        EXPECT_EQ(moves, 2u);  // the outer and inner contours of "O"
        EXPECT_EQ(closes, 2u);
        EXPECT_GT(curves, 0u);
        EXPECT_EQ(absent, 0u);
        EXPECT_EQ(cmds.front().verb, PathVerb::MoveTo);
        EXPECT_EQ(cmds.back().verb, PathVerb::Close);
        // Font units, not pixels: an "O" is hundreds of units tall in a 1000-unit em.
        EXPECT_GT(bounds->ymax - bounds->ymin, 400.0f);
        EXPECT_LT(bounds->ymax, 1000.0f);
    }
}

TEST(FontFaceOutline, SpaceRecordsNothing) {
    FontTable fonts;
    const FontFace& face = *fonts.get(load_builtin_fonts(fonts)[0])->font;
    GlyphPathBuilder path;
    // A glyph without contours is a success with no commands, unlike index 65535 below, which is
    // an error.
    EXPECT_TRUE(face.outline(face.glyph_index(' '), path).ok());
    EXPECT_TRUE(path.commands().empty());
    EXPECT_FALSE(face.outline(65535, path).ok());
}

}  // namespace
}  // namespace quorvane::gpu

/*
 * Pins the exact text that format_test_report builds from a TestRunResult, and the rounding done
 * by format_report_coordinate. Small builders make draw commands and whole results by hand, so no
 * module has to run. Tables pair each input with the full expected string, so a change of one
 * space or newline in the format fails a case. Finished runs are expected to open with OK and list
 * the final frame's drawing, while failed runs open with ERROR and give only the logs.
 */
#include "toolchain/test_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace quorvane::toolchain {
namespace {

// The leading 1 is the kind that the report prints as rect, and the closing 0 is the id, which
// rect lines leave out.
LegacyDrawCmd rect(float x, float y, float w, float h, uint32_t colour = 0xFF0000FF) {
    return {1, x, y, w, h, colour, 0};
}
// Kind 0 prints as sprite, with its id. The size is fixed at 8x8, so however many sprites sit at
// the default origin, the box is (0,0) to (8,8).
LegacyDrawCmd sprite(uint32_t id, float x = 0, float y = 0) { return {0, x, y, 8, 8, 0xFFFFFFFF, id}; }

// Counts from 1 so that each value equals its position: a list of one_to(25) that starts at 6
// plainly holds the last 20. A negative n must not be passed, since it becomes the vector's size.
std::vector<int32_t> one_to(int n) {
    std::vector<int32_t> v(n);
    std::iota(v.begin(), v.end(), 1);
    return v;
}

// Leaves error at its default, which the cases expect to give a report that opens with OK.
TestRunResult finished(uint32_t frames, std::vector<int32_t> logs = {}, std::vector<LegacyDrawCmd> cmds = {}) {
    TestRunResult r;
    r.frames_run = frames;
    r.log_values = std::move(logs);
    r.legacy_cmds = std::move(cmds);
    return r;
}

TestRunResult failed(uint32_t frames, std::string error, std::vector<int32_t> logs = {}) {
    // The one rect is there to be ignored: no expected ERROR report mentions it, so each failed
    // case also checks that drawing is left out.
    TestRunResult r = finished(frames, std::move(logs), {rect(1, 1, 1, 1)});
    r.error = std::move(error);
    return r;
}

// Each rect starts one unit right of the one before, so a missing or reordered line shows.
std::vector<LegacyDrawCmd> rects(int n) {
    std::vector<LegacyDrawCmd> v;
    for (int i = 0; i < n; ++i) v.push_back(rect(static_cast<float>(i), 0, 10, 10));
    return v;
}

TEST(FormatTestReport, ReadsAsEachCaseSays) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Holds 50 lines, x from 0 to 49, although the case draws 60 rects: the list stops there and
    // adds "+10 more". The box still covers the unlisted ones: the last starts at 59 and is 10
    // wide, so the right edge is 69, not 59.
    std::string sixty_lines;
    for (int i = 0; i < 50; ++i) sixty_lines += fmt::format("  rect: ({},0) 10x10 #FF0000FF\n", i);
    struct Case {
        std::string_view what;
        TestRunResult result;
        std::string report;
    };
    // A failed run adds the last 20 log values only when the first 20 left some out, so exactly 20
    // values give one list. Ids 7 and 127 are labelled non-printable, are not counted as glyphs,
    // and one of them is enough to drop the note that all sprites are text. The box's far corner
    // is position plus size: kind 5 at (1,2) sized 3x4 ends at (4,6). When every x is NaN the box
    // line goes, but the commands are still listed.
    const Case cases[] = {
        {"600 frames, nothing logged or drawn", finished(600),
         "OK: ran 600 frames, 0 log calls, 0 framework ops, 0 old draw cmds (0 rects, 0 font glyphs)\n"},
        {"25 values in a finished run", finished(10, one_to(25)),
         "OK: ran 10 frames, 25 log calls, 0 framework ops, 0 old draw cmds (0 rects, 0 font glyphs)\n"
         "Logs (first 20): [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20] ... +5 more\n"},
        {"25 values in a failed run", failed(3, "mod_update at frame 3: wasm trap: unreachable", one_to(25)),
         "ERROR after 3 frames: mod_update at frame 3: wasm trap: unreachable\n"
         "Logs (first 20): [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20] ... +5 more\n"
         "Logs (last 20): [6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25]\n"},
        {"exactly 20 values in a failed run", failed(0, "mod_init: x", one_to(20)),
         "ERROR after 0 frames: mod_init: x\n"
         "Logs (first 20): [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20]\n"},
        {"negative values", finished(1, {-12, 0, 7}),
         "OK: ran 1 frames, 3 log calls, 0 framework ops, 0 old draw cmds (0 rects, 0 font glyphs)\n"
         "Logs (first 20): [-12, 0, 7]\n"},
        {"three glyph sprites give the note", finished(1, {}, {sprite(72), sprite(105), sprite(33)}),
         "OK: ran 1 frames, 0 log calls, 0 framework ops, 3 old draw cmds (0 rects, 3 font glyphs)\n"
         "NOTE: All sprites are font glyphs (text). There are no graphical sprites.\n"
         "Draw commands on final frame:\n"
         "  sprite: (0,0) 8x8 #FFFFFFFF id=72 (FONT CHAR 'H')\n"
         "  sprite: (0,0) 8x8 #FFFFFFFF id=105 (FONT CHAR 'i')\n"
         "  sprite: (0,0) 8x8 #FFFFFFFF id=33 (FONT CHAR '!')\n"
         "Bounding box: (0,0) to (8,8) [screen is 1280x800]\n"},
        {"a fourth sprite of id 7 removes the note", finished(1, {}, {sprite(72), sprite(105), sprite(33), sprite(7)}),
         "OK: ran 1 frames, 0 log calls, 0 framework ops, 4 old draw cmds (0 rects, 3 font glyphs)\n"
         "Draw commands on final frame:\n"
         "  sprite: (0,0) 8x8 #FFFFFFFF id=72 (FONT CHAR 'H')\n"
         "  sprite: (0,0) 8x8 #FFFFFFFF id=105 (FONT CHAR 'i')\n"
         "  sprite: (0,0) 8x8 #FFFFFFFF id=33 (FONT CHAR '!')\n"
         "  sprite: (0,0) 8x8 #FFFFFFFF id=7 (font char, non-printable)\n"
         "Bounding box: (0,0) to (8,8) [screen is 1280x800]\n"},
        {"no sprites, no note", finished(1, {}, {rect(10.4f, 20.6f, 100, 50)}),
         "OK: ran 1 frames, 0 log calls, 0 framework ops, 1 old draw cmds (1 rects, 0 font glyphs)\n"
         "Draw commands on final frame:\n"
         "  rect: (10,21) 100x50 #FF0000FF\n"
         "Bounding box: (10,21) to (110,71) [screen is 1280x800]\n"},
        {"ids 32 and 127", finished(1, {}, {sprite(32), sprite(127)}),
         "OK: ran 1 frames, 0 log calls, 0 framework ops, 2 old draw cmds (0 rects, 1 font glyphs)\n"
         "Draw commands on final frame:\n"
         "  sprite: (0,0) 8x8 #FFFFFFFF id=32 (FONT CHAR ' ')\n"
         "  sprite: (0,0) 8x8 #FFFFFFFF id=127 (font char, non-printable)\n"
         "Bounding box: (0,0) to (8,8) [screen is 1280x800]\n"},
        {"60 commands print 50 lines", finished(1, {}, rects(60)),
         "OK: ran 1 frames, 0 log calls, 0 framework ops, 60 old draw cmds (60 rects, 0 font glyphs)\n"
         "Draw commands on final frame:\n" +
             sixty_lines + "  ... +10 more\nBounding box: (0,0) to (69,10) [screen is 1280x800]\n"},
        {"kind 5 prints as ?", finished(1, {}, {{5, 1, 2, 3, 4, 255, 9}}),
         "OK: ran 1 frames, 0 log calls, 0 framework ops, 1 old draw cmds (0 rects, 0 font glyphs)\n"
         "Draw commands on final frame:\n"
         "  ?: (1,2) 3x4 #000000FF\n"
         "Bounding box: (1,2) to (4,6) [screen is 1280x800]\n"},
        {"a corner at -0", finished(1, {}, {rect(-0.3f, 0, 0.4f, 0.4f)}),
         "OK: ran 1 frames, 0 log calls, 0 framework ops, 1 old draw cmds (1 rects, 0 font glyphs)\n"
         "Draw commands on final frame:\n"
         "  rect: (-0,0) 0x0 #FF0000FF\n"
         "Bounding box: (-0,0) to (0,0) [screen is 1280x800]\n"},
        {"every x NaN: no box", finished(1, {}, {rect(nan, 1, 2, 3), rect(nan, 4, 5, 6)}),
         "OK: ran 1 frames, 0 log calls, 0 framework ops, 2 old draw cmds (2 rects, 0 font glyphs)\n"
         "Draw commands on final frame:\n"
         "  rect: (NaN,1) 2x3 #FF0000FF\n"
         "  rect: (NaN,4) 5x6 #FF0000FF\n"},
        {"an error report ignores what was drawn", failed(2, "instantiate failed: x"),
         "ERROR after 2 frames: instantiate failed: x\n"},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message. EXPECT_EQ lets the remaining cases run after a
        // mismatch.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(format_test_report(c.result), c.report);
    }
}

TEST(FormatTestReport, CountsFrameworkOps) {
    TestRunResult r = finished(5);
    // Default-made ops are enough, because the report is expected to give only their number, apart
    // from the old draw commands.
    r.frame_ops.resize(3);
    EXPECT_EQ(format_test_report(r),
              "OK: ran 5 frames, 0 log calls, 3 framework ops, 0 old draw cmds (0 rects, 0 font glyphs)\n");
}

TEST(FormatReportCoordinate, RoundsHalvesToEven) {
    struct Case {
        float value;
        std::string_view text;
    };
    // A tie goes to the even neighbour: 0.5 gives 0 and 2.5 gives 2, where rounding halves away
    // from zero would give 1 and 3. A negative value that rounds to zero keeps its sign, so -0.3
    // reads -0. 16777216 is 2 to the 24th and must print in full digits, with no exponent.
    const Case cases[] = {{0.5f, "0"},
                          {1.5f, "2"},
                          {2.5f, "2"},
                          {-0.3f, "-0"},
                          {-0.5f, "-0"},
                          {-1.5f, "-2"},
                          {10.4f, "10"},
                          {20.6f, "21"},
                          {std::numeric_limits<float>::infinity(), "inf"},
                          {-std::numeric_limits<float>::infinity(), "-inf"},
                          {std::numeric_limits<float>::quiet_NaN(), "NaN"},
                          {16777216.0f, "16777216"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(format_report_coordinate(c.value), c.text);
    }
}

}  // namespace
}  // namespace quorvane::toolchain

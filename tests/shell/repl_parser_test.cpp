/*
 * Pins down how console text turns into typed commands, and what becomes of bad input. The main
 * test walks a table, parses each line through one() and compares the resulting variant with the
 * expected one. Smaller tests cover cutting a script into lines, the conversion of head angles,
 * and the clock spec parser with its bare messages. Bad input has two outcomes, depending on the
 * command: an Invalid that carries a message, or a quiet fallback value.
 */
#include "shell/repl_parser.h"

#include <cmath>

#include "support/test_support.h"

namespace quorvane::shell {
namespace {

using namespace repl;

// Gives the message without the "[err] " prefix, since an Invalid holds only the bare text. The
// word runs up to the first space and a tab does not end it, so "tick\t5" is reported whole as one
// unknown word.
std::string unknown(std::string_view word) {
    return fmt::format("unknown command '{}' (a typo used to be a silent no-op; it is not any more)", word);
}

// For lines that must yield exactly one command. Any other count fails the test at once, so a row
// cannot pass by accident.
ReplCommand one(std::string_view line) {
    auto cmds = parse_repl_lines(line);
    if (cmds.size() != 1) {
        ADD_FAILURE() << "expected one command from '" << line << "', got " << cmds.size();
        // Only lets the caller carry on with a valid value. The failure is already recorded, so
        // even a row that expects Quit still fails.
        return Quit{};
    }
    return cmds[0];
}

// Numeric arguments differ in how they treat bad values, and the rows fix each choice. "tick x"
// falls back to 1 while "frames x" is refused. "key 100" is hex for 256, too big for a byte, and
// gives 0, as does "press 300". "settle-assets" is clamped to 1..10000, so 0 becomes 1 and 99999
// becomes 10000. "mouse 10" lacks its y and drops both coordinates, but "mouse 10 abc" keeps the
// 10 and zeroes only y.
TEST(ParseReplLines, CommandTable) {
    struct Case {
        std::string_view line;
        // Equality covers the fields too, so a row checks the parsed values as well as the kind of
        // command.
        ReplCommand expected;
    };
    // Step and epoch, both in microseconds. A bare "clock" uses both, while "clock 20000" replaces
    // the step and keeps this epoch. "clock off" yields an empty Clock, which is not the same as
    // the default.
    const core::ClockSpec default_clock{16'667, 1'767'225'600'000'000};
    // Letter case matters by command: "platform OFF" and "fixed_aspect YES" are accepted, but
    // "Tick 5" and "touch-device On" are not. Storage keys are refused for a ".." part, an empty
    // part or a leading slash, with backslashes counted as separators, while "./a" passes. Touch
    // phases are numbered in the order start, move, end, cancel, so cancel is 3, and an id may
    // fill all 64 unsigned bits. Hand poses may leave out trailing values, which become 0;
    // triggers must lie in 0..1 and thumbsticks in -1..1.
    const Case cases[] = {
        {"  tick   5  ", Tick{5}},
        {"tick\t5", Invalid{unknown("tick\t5")}},
        {"Tick 5", Invalid{unknown("Tick")}},
        {"abcdefghijklmnop", Invalid{unknown("abcdefghijklmnop")}},
        {"tick x", Tick{1}},
        {"tick 0", Tick{0}},
        {"tick", Tick{1}},
        {"frames x", Invalid{"frames: 'x' is not a frame count"}},
        {"frames", Frames{1}},
        {"frames 3", Frames{3}},
        {"sleep", Sleep{100}},
        {"sleep 250", Sleep{250}},
        {"settle-assets 0", SettleAssets{1}},
        {"settle-assets 99999", SettleAssets{10000}},
        {"settle_assets", SettleAssets{600}},
        {"key 1b", Key{27}},
        {"key FF", Key{255}},
        {"key +0f", Key{15}},
        {"key 100", Key{0}},
        {"key zz", Key{0}},
        {"delete", Key{127}},
        {"press 65", Press{65}},
        {"press 300", Press{0}},
        {"press -1", Press{0}},
        {"left", Press{2}},
        {"right", Press{3}},
        {"home", Press{53}},
        {"end", Press{54}},
        {"insert", Press{55}},
        {"keydown 7", KeyDown{7}},
        {"keyup +7", KeyUp{7}},
        {"type héllo", Type{"héllo"}},
        {"type", Type{""}},
        {"mouse 10", Mouse{0, 0}},
        {"mouse 10 abc", Mouse{10, 0}},
        {"mouse 10 20.26 99", Mouse{10, 20.26f}},
        {"click 1 2", Click{1, 2}},
        {"mousedown 1e1 -2", MouseDown{10, -2}},
        {"mouseup +3 4", MouseUp{3, 4}},
        {"wheel -48", Wheel{-48}},
        {"wheel nope", Wheel{0}},
        {"touch start 1 10 20", Touch{0, 1, 10, 20}},
        {"touch cancel 18446744073709551615 0 0", Touch{3, 18446744073709551615ull, 0, 0}},
        {"touch start 1 10", Invalid{"touch: phase id x y"}},
        {"touch tap 1 10 20", Invalid{"touch: start/move/end/cancel"}},
        {"touch move -1 10 20", Invalid{"touch: invalid coordinates/id"}},
        {"navigate snake", Navigate{"snake"}},
        {"url quorvane://x?y", Url{"quorvane://x?y"}},
        {"location", Location{}},
        {"tilde", Tilde{}},
        {"show", Show{}},
        {"line 4", Line{4}},
        {"state", State{}},
        {"screenshot", Screenshot{}},
        {"screenshot shot.png", Screenshot{"shot.png"}},
        {"raw_screenshot a b.png", RawScreenshot{"a b.png"}},
        {"clock", Clock{default_clock}},
        {"clock off", Clock{}},
        {"clock 20000 0", Clock{core::ClockSpec{20000, 0}}},
        {"clock 20000", Clock{core::ClockSpec{20000, 1'767'225'600'000'000}}},
        {"clock 5:-7", Clock{core::ClockSpec{5, -7}}},
        {"clock :5", Invalid{"clock: step '' is not an integer number of microseconds"}},
        {"clock 1:2:3", Invalid{"clock: too many ':' separated fields in '1:2:3'"}},
        {"clock 0", Invalid{"clock: step must be positive, got 0"}},
        {"clock 1 x", Invalid{"clock: epoch 'x' is not an integer number of microseconds"}},
        {"clock 1 2 3", Invalid{"clock: expected `clock [step_us [epoch_us]]` or `clock off`"}},
        {"size 1920X1080", Size{1920, 1080}},
        {"size 1920 x 1080", Size{1920, 1080}},
        {"size 1920 1080", Size{0, 0}},
        {"size ax5", Size{0, 5}},
        {"dpi 0", Invalid{"dpi: expected a scale in (0, 8], got '0'"}},
        {"dpi 8.5", Invalid{"dpi: expected a scale in (0, 8], got '8.5'"}},
        {"dpi 8", Dpi{8}},
        {"dpi nan", Invalid{"dpi: expected a scale in (0, 8], got 'nan'"}},
        {"letterbox 10203040", Letterbox{"10203040"}},
        {"fixed-aspect maybe", FixedAspect{false}},
        {"fixed-aspect", FixedAspect{true}},
        {"fixed_aspect YES", FixedAspect{true}},
        {"fullscreen", FixedAspect{false}},
        {"storage a/../b 1", Invalid{"storage: 'a/../b' is not a usable storage key"}},
        {"storage a//b 1", Invalid{"storage: 'a//b' is not a usable storage key"}},
        {"storage /a 1", Invalid{"storage: '/a' is not a usable storage key"}},
        {"storage a\\..\\b 1", Invalid{"storage: 'a\\..\\b' is not a usable storage key"}},
        {"storage ./a 1", Storage{"./a", "1"}},
        {"storage k", Invalid{"storage: expected `storage <key> <value>`"}},
        {"storage k  ", Invalid{"storage: expected `storage <key> <value>`"}},
        {"storage", Invalid{"storage: expected `storage <key> <value>`"}},
        {"storage k  two words ", Storage{"k", "two words"}},
        {"safe-area", SafeArea{}},
        {"safe_area off", SafeArea{}},
        {"safe-area 1 2 3 4", SafeArea{std::array<float, 4>{1, 2, 3, 4}}},
        {"safe-area 1 2 -0 4", SafeArea{std::array<float, 4>{1, 2, 0, 4}}},
        {"safe-area 1 -2 3 4", Invalid{"safe-area: '-2' is not a non-negative number of logical points"}},
        {"safe-area 1 inf 3 4", Invalid{"safe-area: 'inf' is not a non-negative number of logical points"}},
        {"safe-area 1 2", Invalid{"safe-area: expected 4 insets `<top> <right> <bottom> <left>` or `off`, got 2"}},
        {"platform OFF", Platform{}},
        {"platform +2", Platform{2}},
        {"platform 4", Invalid{"platform: expected 0 (desktop), 1 (web), 2 (iOS), 3 (Android) or `off`, got '4'"}},
        {"platform", Invalid{"platform: expected 0 (desktop), 1 (web), 2 (iOS), 3 (Android) or `off`, got ''"}},
        {"touch-device on", TouchDevice{true}},
        {"touch_device false", TouchDevice{false}},
        {"touch-device On", Invalid{"touch-device: expected 0 or 1, got 'On'"}},
        {"prof", Invalid{"prof: expected 0 or 1, got ''"}},
        {"prof 1", Prof{true}},
        {"ops", Ops{false}},
        {"ops 0", Ops{true}},
        {"ops reset", Ops{true}},
        {"ops 1", Invalid{"ops: expected no argument or `reset`, got '1'"}},
        {"fuel", Fuel{FuelReport{}}},
        {"fuel reset", Fuel{FuelReset{}}},
        {"fuel dump f.json", Fuel{FuelDump{"f.json"}}},
        {"fuel dump", Invalid{"fuel: expected no argument, `reset` or `dump <path>`, got 'dump'"}},
        {"fuel reset now", Invalid{"fuel: expected no argument, `reset` or `dump <path>`, got 'reset now'"}},
        {"xr off", Xr{XrOff{}}},
        {"xr on", Xr{XrOn{2048, 1024}}},
        {"xr on 640 480", Xr{XrOn{640, 480}}},
        {"xr on 1 1", Invalid{"xr on: '1 1' is not a usable surface size"}},
        {"xr", Invalid{"xr: expected `on [w h]`, `off`, `head <x> <y> <z> <yaw> <pitch>` or `hand <l|r> ...`"}},
        {"xr on 2", Invalid{"xr: expected `on [w h]`, `off`, `head <x> <y> <z> <yaw> <pitch>` or `hand <l|r> ...`"}},
        {"xr head 0 1.6", Invalid{"xr head: expected `<x> <y> <z> <yaw> <pitch>`, got 2 values"}},
        {"xr head 0 1.6 0 x 0", Invalid{"xr head: 'x' is not a number"}},
        {"xr hand x 0 0 0 0 0", Invalid{"xr hand: 'x' is neither l nor r"}},
        {"xr hand left off", Xr{XrHand{0, std::nullopt}}},
        {"xr hand r 0 1 0 0 0 0.7", Xr{XrHand{1, XrHandPose{XrPose{0, 1, 0, 0, 0}, 0.7f, 0, 0, 0, 0}}}},
        {"xr hand r 0 1 0 0 0 1.5", Invalid{"xr hand: '1.5' is not an axis value in 0..1"}},
        {"xr hand r 0 1 0 0 0 0 0 x", Invalid{"xr hand: 'x' is not a button mask"}},
        {"xr hand r 0 1 0 0 0 0 0 3 -1 2", Invalid{"xr hand: '2' is not a thumbstick value in -1..1"}},
        {"xr hand l 1 2 3 0 0 0.5 0.25 3 -1 1", Xr{XrHand{0, XrHandPose{XrPose{1, 2, 3, 0, 0}, 0.5f, 0.25f, 3, -1, 1}}}},
        {"q", Quit{}},
        {"quit", Quit{}},
        {"exit now", Quit{}},
        {"enter", Enter{}},
        {"esc", Esc{}},
        {"backspace", Backspace{}},
        {"tab", Tab{}},
        {"up", Up{}},
        {"down", Down{}},
    };
    for (const auto& c : cases) {
        // Adds the input line to any failure below; without it a failed row could not be told from
        // its neighbours.
        SCOPED_TRACE(std::string(c.line));
        auto got = one(c.line);
        // The comparison that follows would also catch a wrong kind, but this one shows whether
        // the kind or just a field is off.
        EXPECT_EQ(got.index(), c.expected.index());
        EXPECT_TRUE(got == c.expected);
        auto* inv = std::get_if<Invalid>(&got);
        auto* want = std::get_if<Invalid>(&c.expected);
        // Both pointers are null unless the variant holds an Invalid, so the messages are compared
        // only when both sides have one. The string comparison then prints the two texts, which
        // the plain true/false check cannot do.
        if (inv && want) {
            EXPECT_EQ(inv->message, want->message);
        }
    }
}

// The script mixes CRLF and LF, a comment, an empty line, a line of spaces and a last line with no
// ending. Only the three real commands may come out, in their order.
TEST(ParseReplLines, CutsScriptsIntoLines) {
    auto cmds = parse_repl_lines("# comment\r\n\ntick 2\r\n   \nframes 3\nq");
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_TRUE(cmds[0] == ReplCommand(Tick{2}));
    EXPECT_TRUE(cmds[1] == ReplCommand(Frames{3}));
    EXPECT_TRUE(cmds[2] == ReplCommand(Quit{}));
    EXPECT_TRUE(parse_repl_lines("").empty());
    // An empty optional means there is nothing to run, unlike an Invalid, which is a command that
    // reports an error.
    EXPECT_FALSE(parse_repl_command("# tick 5").has_value());
    // U+3000 is the ideographic space, so trimming must know Unicode white space and not just
    // ASCII.
    EXPECT_FALSE(parse_repl_command(" \u3000 ").has_value());
}

// Angles are typed in degrees and stored in radians: 90 * pi / 180 = 1.5707963. The position is
// passed through unscaled, so y stays 1.6.
TEST(ParseReplLines, XrHeadConvertsDegrees) {
    auto cmd = one("xr head 0 1.6 0 90 0");
    auto* xr = std::get_if<Xr>(&cmd);
    ASSERT_NE(xr, nullptr);
    auto* head = std::get_if<XrHead>(&xr->command);
    ASSERT_NE(head, nullptr);
    // The tolerance allows for float rounding in the conversion.
    EXPECT_NEAR(head->pose.yaw, 1.5707963f, 1e-6);
    EXPECT_FLOAT_EQ(head->pose.y, 1.6f);
}

// Calls the spec parser directly, so the messages lack the "clock: " prefix that the console
// command puts before them.
TEST(ParseClockSpec, ErrorsAndDefaults) {
    // An empty error marks a row that must succeed. In rows with an error the spec is not looked
    // at.
    struct Case { std::string_view text; std::string_view error; core::ClockSpec spec; };
    // The limits are those of a signed 64-bit integer. 9223372036854775808 is one above its
    // maximum, so it is reported as not an integer, while the lowest value is still accepted as an
    // epoch. Negative epochs are allowed; a step must be above zero.
    const Case cases[] = {
        {"", "expected <step_us>[:<epoch_us>]", {}},
        {"  16667 ", "", {16667, 1'767'225'600'000'000}},
        {"1 : 2", "", {1, 2}},
        {"1:2:3", "too many ':' separated fields in '1:2:3'", {}},
        {"abc", "step 'abc' is not an integer number of microseconds", {}},
        {"-5", "step must be positive, got -5", {}},
        {"9223372036854775808", "step '9223372036854775808' is not an integer number of microseconds", {}},
        {"5:x", "epoch 'x' is not an integer number of microseconds", {}},
        {"5:-9223372036854775808", "", {5, INT64_MIN}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto r = core::parse_clock_spec(c.text);
        if (c.error.empty()) {
            // Must stop the test on failure, because the next line dereferences the result.
            ASSERT_TRUE(r.ok()) << r.error().to_string();
            EXPECT_EQ(*r, c.spec);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

}  // namespace
}  // namespace quorvane::shell

/*
 * Runs the console's display commands against an App in a temporary folder, comparing the exact
 * reply and then the App, host or file state behind it. A text line goes through
 * parse_repl_command first, while a repl struct skips the parser and takes its values straight to
 * the command's own checks. run_display_command returns an empty result for a command it doesn't
 * handle, and the fixture turns that into a marker string. The last two tests call the report and
 * number formatters without an App.
 */
#include "shell/console_display.h"

#include <cmath>

#include "host/guest_world.h"
#include "shell/console_frames.h"
#include "shell/shell_seams.h"
#include "shell/shell_test_app.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so settings, samples and storage entries don't
// carry over from one to the next.
class ConsoleDisplay : public ::testing::Test {
protected:
    void SetUp() override { m_app = TRY_OR_FAIL(test_app::make_app(m_dir)); }

    std::string run(const ReplCommand& command, ReplJobLimits* job = nullptr) {
        auto reply = run_display_command(*m_app, command, job);
        return reply ? reply->text : "<not a display command>";
    }
    // Only for lines known to parse, since the parser's optional is dereferenced without a check.
    std::string run(std::string_view line) { return run(*parse_repl_command(line)); }

    // Declared before m_app so that it is destroyed after it: members go in reverse order, and the
    // App is built on this folder.
    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
};

TEST_F(ConsoleDisplay, SizeRefusesAZeroOrOversizedDimension) {
    EXPECT_EQ(run(repl::Size{0, 600}), "[err] size 0x600: dimensions must be positive");
    EXPECT_EQ(run(repl::Size{800, 0}), "[err] size 800x0: dimensions must be positive");
    // 8193 is one past the limit and pins the boundary. The reply repeats the refused numbers as
    // they were given, and no GPU state appears for a refused size.
    EXPECT_EQ(run(repl::Size{8193, 600}), "[err] size 8193x600: at most 8192 pixels a side");
    EXPECT_EQ(run(repl::Size{800, 100000}), "[err] size 800x100000: at most 8192 pixels a side");
    EXPECT_FALSE(m_app->gpu);
}

TEST_F(ConsoleDisplay, DpiAndFixedAspectWithoutAGpuStateChangeNothing) {
    const uint32_t width = m_app->host().window_width;
    EXPECT_EQ(run("dpi 1.5"), "[ok] dpi 1.5");
    EXPECT_EQ(run("dpi 2"), "[ok] dpi 2");
    EXPECT_EQ(run("fixed-aspect on"), "[ok] fixed-aspect on");
    EXPECT_EQ(run("fixed-aspect off"), "[ok] fixed-aspect off");
    EXPECT_FALSE(m_app->gpu);
    EXPECT_EQ(m_app->host().window_width, width);
    EXPECT_EQ(run(repl::Dpi{0.0f}), "[err] dpi: expected a positive scale, got 0");
    // NaN compares false with every number, so a test for "zero or less" alone would let it
    // through; the check has to accept only values that are really positive.
    EXPECT_EQ(run(repl::Dpi{std::nanf("")}), "[err] dpi: expected a positive scale, got NaN");
}

TEST_F(ConsoleDisplay, LetterboxReadsSixOrEightHexDigits) {
    struct Case {
        std::string_view text;
        std::optional<std::array<float, 4>> color;
    };
    // Leading '#' signs and surrounding spaces are dropped, then only the length decides between a
    // colour and nullopt: six or eight bytes pass, while 5, 7 and 0 fail. Each pair is a channel
    // over 255, so 10 gives 16/255, and alpha is 1 when absent. An unreadable pair becomes 0 in a
    // colour channel and 1 in alpha. "+f" counts as unreadable, so signs aren't taken. Three
    // two-byte characters make six bytes and therefore pass as black.
    const Case cases[] = {
        {"#102030", std::array<float, 4>{16 / 255.0f, 32 / 255.0f, 48 / 255.0f, 1.0f}},
        {"##10203040", std::array<float, 4>{16 / 255.0f, 32 / 255.0f, 48 / 255.0f, 64 / 255.0f}},
        {"  ff0000 ", std::array<float, 4>{1.0f, 0.0f, 0.0f, 1.0f}},
        {"zz0000", std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}},
        {"000000zz", std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}},
        {"+f0000", std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}},
        {"12345", std::nullopt},
        {"#1234567", std::nullopt},
        {"", std::nullopt},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_letterbox_color(c.text), c.color);
    }
}

TEST_F(ConsoleDisplay, LetterboxStoresTheColourForALaterGpuState) {
    EXPECT_EQ(run(repl::Letterbox{"#102030"}), "[ok] letterbox #102030");
    ASSERT_TRUE(m_app->settings().letterbox_color);
    // Index 2 is blue, and hex 30 is 48. The same value is checked again after the bad text,
    // because a refused colour must leave the stored one in place.
    EXPECT_FLOAT_EQ((*m_app->settings().letterbox_color)[2], 48 / 255.0f);
    EXPECT_EQ(run(repl::Letterbox{"12345"}), "[err] letterbox: bad hex '12345'");
    EXPECT_FLOAT_EQ((*m_app->settings().letterbox_color)[2], 48 / 255.0f);
}

TEST_F(ConsoleDisplay, StorageWritesAnEntryUnderTheStorageRoot) {
    const fs::path root = m_app->host().storage_root;
    // Writing a/b also makes a folder named a, which is why the last write in this test, to the
    // entry "a", finds something that isn't a file.
    const fs::path entry = root / "a" / "b";
    // The reply counts bytes, not characters: the accented letter takes two in UTF-8, so five
    // characters make 6 bytes.
    EXPECT_EQ(run(repl::Storage{"a/b", "héllo"}), fmt::format("[ok] storage a/b = 6 bytes ({})", entry.string()));
    EXPECT_EQ(test::read_text(entry), "héllo");
    // This name would resolve to a file beside the storage root, so the test looks there too and
    // not just at the reply.
    const std::string refused = run(repl::Storage{"../x", "1"});
    EXPECT_TRUE(refused.starts_with("[err] storage ../x: ")) << refused;
    EXPECT_FALSE(fs::exists(root.parent_path() / "x"));
    // A failed write quotes one message, which holds its reason.
    EXPECT_EQ(run(repl::Storage{"a", "1"}),
              fmt::format("[err] storage a: saving storage entry {}: save destination is not a file", (root / "a").string()));
}

TEST_F(ConsoleDisplay, EnvironmentCommandsSetWhatTheGuestsSee) {
    // Without arguments the command reports the current insets. The four values are in the order
    // top, right, bottom, left.
    EXPECT_EQ(run("safe-area"), "[ok] safe-area top=0 right=0 bottom=0 left=0");
    EXPECT_EQ(run("safe-area 10 0 5.5 0"), "[ok] safe-area top=10 right=0 bottom=5.5 left=0");
    EXPECT_FLOAT_EQ(m_app->safe_area.top, 10.0f);
    EXPECT_FLOAT_EQ(m_app->safe_area.bottom, 5.5f);
    EXPECT_EQ(run("safe-area off"), "[ok] safe-area top=0 right=0 bottom=0 left=0");
    EXPECT_FLOAT_EQ(m_app->safe_area.top, 0.0f);

    EXPECT_EQ(run("platform 2"), "[ok] platform override = 2");
    // The override is optional, so "off" empties it instead of storing a number that a guest could
    // take for a platform.
    EXPECT_EQ(m_app->host().platform_override, std::optional<uint32_t>(2));
    EXPECT_EQ(run("platform off"), "[ok] platform override cleared");
    EXPECT_FALSE(m_app->host().platform_override);

    EXPECT_EQ(run("touch-device 1"), "[ok] touch-device 1");
    EXPECT_TRUE(m_app->input.touch_seen);
    EXPECT_EQ(run("touch-device 0"), "[ok] touch-device 0");
    EXPECT_FALSE(m_app->input.touch_seen);
}

TEST_F(ConsoleDisplay, TheHeadsetCommandsWithoutASession) {
    EXPECT_EQ(run("xr head 0 1.6 0 90 0"), "[err] xr head: no session — `xr on` first");
    EXPECT_EQ(run(repl::Xr{repl::XrOn{8193, 1024}}), "[err] xr on: 8193x1024: at most 8192 pixels a side");
    EXPECT_EQ(run(repl::Xr{repl::XrOn{2048, 9000}}), "[err] xr on: 2048x9000: at most 8192 pixels a side");
    // A hand can be posed before any session exists, unlike the head above, which is refused.
    // Turning the session off when none is running also succeeds.
    EXPECT_EQ(run("xr hand r 0 1 -1 0 0 0.8"), "[ok] xr hand right (not pointing at the screen)");
    EXPECT_EQ(run("xr hand l off"), "[ok] xr hand left off");
    EXPECT_EQ(run("xr off"), "[ok] xr off");
    EXPECT_FALSE(xr_active());
    EXPECT_FALSE(m_app->gpu);
}

TEST_F(ConsoleDisplay, ProfWritesTheProfilerEntryAndWarnsOfAPinnedClock) {
    const fs::path entry = m_app->host().storage_root / "glasswarden.glass_profile";
    const std::string tail = " — takes effect for duels created after this point; the report arrives on the guest "
                             "log every 120 frames";
    // The entry is written whether or not the clock is pinned; pinning only adds the warning to
    // the end of the reply.
    m_app->host().clock_pinned = false;
    EXPECT_EQ(run("prof on"), "[ok] prof 1" + tail);
    EXPECT_EQ(test::read_text(entry), "1");
    m_app->host().clock_pinned = true;
    EXPECT_EQ(run("prof off"), "[ok] prof 0" + tail +
                                   " — WARNING: the virtual clock is pinned, so every slot will report 0.0us. Run "
                                   "`clock off` before profiling.");
    EXPECT_EQ(test::read_text(entry), "0");
}

TEST_F(ConsoleDisplay, OpsNamesTheHeadroomTheCliffOrTheCap) {
    struct Case {
        uint32_t peak;
        std::string note;
    };
    const std::string over = "OVER the 2047-op text/mesh cliff — every string and mesh past it was dropped";
    // Headroom is 2047 minus the peak, so 2046 leaves 1. A peak of exactly 2047 already counts as
    // over, and at 8192 the cap message replaces the cliff message.
    const Case cases[] = {{0, "2047 ops of headroom to the cliff"},
                          {2046, "1 ops of headroom to the cliff"},
                          {2047, over},
                          {2100, over},
                          {8191, over},
                          {8192, "AT the 8192-op cap — ops were DROPPED"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peak);
        m_app->host().frame.ops_this_frame = 7;
        m_app->host().frame.ops_peak = c.peak;
        EXPECT_EQ(run("ops"), fmt::format("[ok] ops last=7 peak={} cap=8192 cliff=2047 — {}", c.peak, c.note));
    }
    // Reset clears only the peak and then reports, so the reply already shows peak=0 while last
    // stays 7.
    EXPECT_EQ(run("ops reset"), "[ok] ops last=7 peak=0 cap=8192 cliff=2047 — 2047 ops of headroom to the cliff");
    EXPECT_EQ(m_app->host().frame.ops_peak, 0u);
}

TEST_F(ConsoleDisplay, FuelWithoutMeteringIsRefused) {
    // An empty optional means the guest isn't metered. That differs from a present but empty list,
    // which reports updates=0.
    m_app->host().fuel_samples.reset();
    for (std::string_view line : {"fuel", "fuel reset", "fuel dump out.txt"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(run(line), "[err] fuel: the guest is not metered; run with QUORVANE_GUEST_FUEL=1");
    }
}

TEST_F(ConsoleDisplay, FuelReportsDumpsAndResets) {
    m_app->host().fuel_samples = std::vector<uint64_t>{5, 1, 3};
    EXPECT_EQ(run("fuel"), "[ok] fuel updates=3 max=5 p99=3 p50=3 total=9");
    // Percentiles need sorted values, but the stored samples must keep the order they were
    // recorded in, because the dump below writes them in that order.
    EXPECT_EQ((*m_app->host().fuel_samples), (std::vector<uint64_t>{5, 1, 3}));

    const fs::path dump = m_dir.path() / "fuel.txt";
    EXPECT_EQ(run(repl::Fuel{repl::FuelDump{dump.string()}}),
              fmt::format("[ok] fuel dump {} 3 updates; fuel updates=3 max=5 p99=3 p50=3 total=9", dump.string()));
    EXPECT_EQ(test::read_text(dump), "5\n1\n3\n");

    // A folder in the way: the dump fails and the samples stay.
    fs::create_directories(m_dir.path() / "taken");
    const std::string failed = run(repl::Fuel{repl::FuelDump{(m_dir.path() / "taken").string()}});
    EXPECT_TRUE(failed.starts_with(fmt::format("[err] fuel dump {}: ", (m_dir.path() / "taken").string()))) << failed;
    EXPECT_EQ(m_app->host().fuel_samples->size(), 3u);

    // Reset empties the list and keeps the optional set, so the next report says updates=0 and not
    // that metering is off.
    EXPECT_EQ(run("fuel reset"), "[ok] fuel reset");
    EXPECT_EQ(run("fuel"), "[ok] fuel updates=0");
}

TEST_F(ConsoleDisplay, AScriptDumpsFuelOnlyInsideItsOutputFolder) {
    m_app->host().fuel_samples = std::vector<uint64_t>{2};
    // The previous test passes no job and dumps to an absolute path. With a job, the name has to
    // be relative and is resolved inside output_dir.
    ReplJobLimits job;
    job.output_dir = m_dir.path() / "out";
    EXPECT_EQ(run(repl::Fuel{repl::FuelDump{"../fuel.txt"}}, &job),
              "[err] fuel dump ../fuel.txt: '../fuel.txt' is not a relative name inside the script's output folder");
    // "../fuel.txt" seen from the out folder is this path, one level up.
    EXPECT_FALSE(fs::exists(m_dir.path() / "fuel.txt"));
    const fs::path inside = job.output_dir / "fuel.txt";
    EXPECT_EQ(run(repl::Fuel{repl::FuelDump{"fuel.txt"}}, &job),
              fmt::format("[ok] fuel dump {} 1 updates; fuel updates=1 max=2 p99=2 p50=2 total=2", inside.string()));
    EXPECT_EQ(test::read_text(inside), "2\n");
}

TEST_F(ConsoleDisplay, NotItsCommandsAreLeftAlone) {
    // These lines parse but belong to other handlers. The result has to be empty, since an error
    // text would count as an answer to the command.
    for (std::string_view line : {"tick 1", "show", "enter", "q"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(run_display_command(*m_app, *parse_repl_command(line), nullptr));
    }
}

TEST(FuelReport, TakesPercentilesByTruncatedIndex) {
    struct Case {
        std::vector<uint64_t> samples;
        std::string_view report;
    };
    // A percentile reads the sorted samples at (count - 1) * p / 100, rounded down. For 1, 3, 5
    // the p99 index is 1.98, cut to 1, which gives 3 and not the maximum. For 1 to 4 the indexes
    // are 2 and 1, giving 3 and 2. The total stops at the largest 64-bit value instead of wrapping
    // round, as the last case shows.
    const Case cases[] = {
        {{}, "fuel updates=0"},
        {{7}, "fuel updates=1 max=7 p99=7 p50=7 total=7"},
        {{5, 1, 3}, "fuel updates=3 max=5 p99=3 p50=3 total=9"},
        {{4, 3, 2, 1}, "fuel updates=4 max=4 p99=3 p50=2 total=10"},
        {{UINT64_MAX, 5}, "fuel updates=2 max=18446744073709551615 p99=5 p50=5 total=18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        EXPECT_EQ(format_fuel_report(c.samples), c.report);
    }
    std::vector<uint64_t> hundred_and_one(101);
    // Each value equals its sorted index, so the report shows directly which index was read: 99
    // and 50 out of 0 to 100.
    for (uint64_t i = 0; i < 101; ++i) hundred_and_one[i] = i;
    EXPECT_EQ(format_fuel_report(hundred_and_one), "fuel updates=101 max=100 p99=99 p50=50 total=5050");
    EXPECT_EQ(join_numbers(std::vector<uint64_t>{5, 1, 3}), "5\n1\n3\n");
    // Each number ends with its own newline, so an empty list gives no text at all, not a blank
    // line.
    EXPECT_EQ(join_numbers({}), "");
}

TEST(FormatShortest, PrintsTheShortestPlainDecimal) {
    struct Case {
        float value;
        std::string_view text;
    };
    // The digits are the fewest that read back as the same float, written out with zeros and no
    // exponent. The float nearest 123456789 is 123456792, and 123456790 is enough to identify it,
    // so that is what gets printed.
    const Case cases[] = {{0.0f, "0"},       {10.0f, "10"},          {5.5f, "5.5"},
                          {0.1f, "0.1"},     {-2.25f, "-2.25"},      {16.67f, "16.67"},
                          {1e20f, "100000000000000000000"},          {1e-7f, "0.0000001"},
                          {1.5e-6f, "0.0000015"}, {123456789.0f, "123456790"},
                          {INFINITY, "inf"}, {-INFINITY, "-inf"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_shortest(c.value), c.text);
    }
}

}  // namespace
}  // namespace quorvane::shell

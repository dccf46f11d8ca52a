/*
 * Drives the console's frame, clock, sleep, text-grid and screenshot commands as typed lines and
 * compares the exact reply text with what the app did. Each line is parsed and offered first to
 * run_frame_command, then to run_display_command. The effect is read back from two places: the
 * host's clock fields, and an update counter that the guest keeps in its own memory. The guest's
 * mods have to be initialised before a command runs. The later tests pass a ReplJobLimits, which
 * carries a script's frame budget, its slice end and its output folder from one command to the
 * next.
 */
#include "shell/console_frames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "gpu/readback.h"
#include "host/guest_world.h"
#include "host/texture_table.h"
#include "shell/console_display.h"
#include "shell/shell_test_app.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

constexpr int64_t epoch_us = 1'000'000;
// Guest memory addresses, which must agree with the grid_shell.wasm fixture: a 32-bit update
// counter, then the flag that makes its update fail.
constexpr uint64_t update_count_address = 0x2000;
constexpr uint64_t trap_flag_address = 0x2004;

// One console line through the two executors of this module pair.
std::string run(App& app, std::string_view line, ReplJobLimits* job = nullptr) {
    // An empty result means there was no command on the line. The two marker strings returned here
    // start with neither [ok] nor [err], so a line that nobody handles cannot match an expected
    // reply.
    auto command = parse_repl_command(line);
    if (!command) return "<blank>";
    // An empty optional means that the command is not one of this executor's, so the line moves on
    // to the next. An error is still a reply and ends the search.
    if (auto reply = run_frame_command(app, *command, job)) return reply->text;
    if (auto reply = run_display_command(app, *command, job)) return reply->text;
    return "<not a frame or display command>";
}

uint32_t updates(App& app) {
    uint32_t n = 0;
    // WebAssembly memory is little-endian, so byte i supplies bits 8*i and up: bytes 06 00 00 00
    // give 6. The cast comes before the shift so that the top byte is shifted as an unsigned
    // value.
    for (int i = 0; i < 4; ++i) n |= uint32_t{test_app::guest_byte(app, update_count_address + i)} << (8 * i);
    return n;
}

// Puts the app on simulated time that moves by step_us a frame, starting at epoch_us with no hold
// in place. Calling it again rewinds the clock but leaves the guest's update counter as it was.
void pin_clock(App& app, int64_t step_us) {
    host::HostState& host = app.host();
    host.clock_pinned = true;
    host.clock_step_us = step_us;
    host.virtual_time_us = epoch_us;
    host.clock_held = 0;
}

class ConsoleFrames : public ::testing::Test {
protected:
    // The counter still reads 0 once the mods are initialised, so tests can compare it directly
    // with the number of frames they ran.
    void SetUp() override {
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/grid_shell.wasm"));
        ASSERT_OK(host::init_all_mods(m_app->world()));
    }
    // Declared before m_app because members are destroyed in reverse order: the app goes first,
    // while its folder still exists.
    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
};

TEST_F(ConsoleFrames, TickAdvancesAPinnedClockAndFramesHoldsIt) {
    pin_clock(*m_app, 16'667);
    EXPECT_EQ(run(*m_app, "tick 3"), "[ok] tick 3 frames");
    // Three steps of 16,667 us make 50,001 us.
    EXPECT_EQ(m_app->host().virtual_time_us, epoch_us + 50'001);
    EXPECT_EQ(updates(*m_app), 3u);

    EXPECT_EQ(run(*m_app, "frames 3"), "[ok] frames 3 (clock held)");
    // The guest was updated three more times, but the time stayed where tick left it. The hold is
    // a count, and it has to be back at 0 when the command ends, or later frames would stay
    // frozen.
    EXPECT_EQ(m_app->host().virtual_time_us, epoch_us + 50'001);
    EXPECT_EQ(updates(*m_app), 6u);
    EXPECT_EQ(m_app->host().clock_held, 0u);

    // Zero frames is a valid request: it answers ok and runs no update.
    EXPECT_EQ(run(*m_app, "tick 0"), "[ok] tick 0 frames");
    EXPECT_EQ(updates(*m_app), 6u);
}

// The clock is not pinned here, yet the reply is the same and the hold must still be balanced.
TEST_F(ConsoleFrames, FramesUnderWallTimeStillSaysTheClockIsHeld) {
    EXPECT_EQ(run(*m_app, "frames 2"), "[ok] frames 2 (clock held)");
    EXPECT_EQ(m_app->host().clock_held, 0u);
    EXPECT_EQ(updates(*m_app), 2u);
}

// With nothing loading, settling takes two frames, since one quiet frame is not enough. The clock
// is held meanwhile, so waiting for assets costs no simulated time.
TEST_F(ConsoleFrames, SettleAssetsNeedsTwoQuietFrames) {
    pin_clock(*m_app, 16'667);
    EXPECT_EQ(run(*m_app, "settle-assets"), "[ok] settle-assets 2 frames (0 pending, 0 ready)");
    EXPECT_EQ(updates(*m_app), 2u);
    EXPECT_EQ(m_app->host().virtual_time_us, epoch_us);
    EXPECT_EQ(m_app->host().clock_held, 0u);

    // The argument caps the frames. One frame cannot hold two quiet ones, so the command times out
    // even with nothing pending. That frame did run, which takes the counter from 2 to 3.
    EXPECT_EQ(run(*m_app, "settle-assets 1"), "[err] settle-assets timed out after 1 frames (0 pending, 0 ready)");
    EXPECT_EQ(updates(*m_app), 3u);
    EXPECT_EQ(m_app->host().clock_held, 0u);
}

TEST_F(ConsoleFrames, SettleAssetsWaitsForADecodeInFlight) {
    // Four bytes for each of 8 x 4 pixels, 128 in all.
    std::vector<uint8_t> pixels(8 * 4 * 4, 200);
    const std::vector<uint8_t> png = gpu::encode_png_rgba(8, 4, pixels);
    test::write_text(m_dir.path() / "mods" / "pic.png", std::string(png.begin(), png.end()));
    const uint32_t handle = m_app->host().textures->load_file("pic.png");
    ASSERT_NE(handle, 0u);

    const std::string reply = run(*m_app, "settle-assets");
    // How many frames the decode takes depends on timing, so the test checks the text on both
    // sides of the number and leaves the number open.
    EXPECT_TRUE(reply.starts_with("[ok] settle-assets ")) << reply;
    EXPECT_TRUE(reply.ends_with(" frames (0 pending, 0 ready)")) << reply;
    EXPECT_EQ(m_app->host().textures->info(handle), (std::pair<uint32_t, uint32_t>{8, 4}));
    EXPECT_EQ(m_app->host().textures->pending(), 0u);
}

TEST_F(ConsoleFrames, AFailedGuestUpdateEndsTheCommandAndReleasesTheHold) {
    pin_clock(*m_app, 16'667);
    // Set once and never cleared by the test, so the update fails again for each of the three
    // commands below.
    test_app::poke(*m_app, trap_flag_address, 1);
    struct Case {
        std::string_view line;
        std::string_view prefix;
    };
    const Case cases[] = {{"tick 3", "[err] tick: "},
                          {"frames 3", "[err] frames: "},
                          {"settle-assets", "[err] settle-assets update: "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string reply = run(*m_app, c.line);
        EXPECT_TRUE(reply.starts_with(c.prefix)) << reply;
        // The reply must go on after the prefix with some account of the failure.
        EXPECT_GT(reply.size(), c.prefix.size());
        // The error path has to give the hold back too. One left over from frames would also spoil
        // the next case.
        EXPECT_EQ(m_app->host().clock_held, 0u);
    }
}

TEST_F(ConsoleFrames, ClockPinsAndFrees) {
    EXPECT_EQ(run(*m_app, "clock 20000 5"), "[ok] clock pinned: 20000us per simulation frame from 5us");
    EXPECT_TRUE(m_app->host().clock_pinned);
    EXPECT_EQ(run(*m_app, "state"), "[ok] cols=4 rows=3 cursor=(2,1) clock=step=20000us now=5us safe-area=[0,0,0,0]");
    EXPECT_EQ(run(*m_app, "tick 1"), "[ok] tick 1 frames");
    // The start of 5 us plus one step of 20,000 us.
    EXPECT_EQ(m_app->host().virtual_time_us, 20'005);

    EXPECT_EQ(run(*m_app, "clock off"), "[ok] clock off (wall time)");
    EXPECT_FALSE(m_app->host().clock_pinned);
    EXPECT_TRUE(m_app->host().last_frame_at.has_value());
    EXPECT_EQ(run(*m_app, "state"), "[ok] cols=4 rows=3 cursor=(2,1) clock=wall safe-area=[0,0,0,0]");
}

TEST_F(ConsoleFrames, SleepReplies) { EXPECT_EQ(run(*m_app, "sleep 1"), "[ok] sleep 1 ms"); }

// run_frame_command must return an empty optional for commands that belong elsewhere. The helper
// run() relies on this to reach run_display_command.
TEST_F(ConsoleFrames, NotItsCommandsAreLeftAlone) {
    for (std::string_view line : {"size 640 360", "enter", "q", "ops"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(run_frame_command(*m_app, *parse_repl_command(line), nullptr));
    }
}

// Lets each test choose its own guest module, because the shape of the grid comes from the guest.
class ConsoleTextGrid : public ::testing::Test {
protected:
    std::unique_ptr<App> make(std::string_view fixture) {
        auto app = TRY_OR_FAIL(test_app::make_app(m_dir, fixture));
        EXPECT_OK(host::init_all_mods(app->world()));
        return app;
    }
    test::TempDir m_dir;
};

TEST_F(ConsoleTextGrid, ShowPrintsEveryRowWithPrintableAsciiOnly) {
    auto app = make("shell/grid_shell.wasm");
    // Rows are padded to the full four columns between the bars, so trailing blanks count in the
    // comparison.
    EXPECT_EQ(run(*app, "show"),
              "[ok] [text 4x3 cursor=(2,1)]\n"
              " 0 |Hi!~|\n"
              " 1 |a   |\n"
              " 2 |xyz |\n");
    EXPECT_EQ(run(*app, "line 0"), "[ok]  0 |Hi!~|");
    EXPECT_EQ(run(*app, "line 2"), "[ok]  2 |xyz |");
    // The upper bound in the message is exclusive: three rows are numbered 0 to 2.
    EXPECT_EQ(run(*app, "line 3"), "[err] row 3 out of range (0..3)");
    app->safe_area = SafeAreaInsets{10.0f, 0.0f, 5.5f, 0.0f};
    EXPECT_EQ(run(*app, "state"), "[ok] cols=4 rows=3 cursor=(2,1) clock=wall safe-area=[10,0,5.5,0]");
}

// The grid is cut to 100 columns by 80 rows, whatever larger size the guest's header gives. Row 79
// is therefore the last one, and it is Z followed by 99 blanks.
TEST_F(ConsoleTextGrid, AnOversizedHeaderIsClamped) {
    auto app = make("shell/grid_oversized.wasm");
    EXPECT_EQ(run(*app, "line 80"), "[err] row 80 out of range (0..80)");
    EXPECT_EQ(run(*app, "line 79"), "[ok] 79 |Z" + std::string(99, ' ') + "|");
    const std::string shown = run(*app, "show");
    EXPECT_TRUE(shown.starts_with("[ok] [text 100x80 cursor=(0,0)]\n 0 |")) << shown.substr(0, 80);
    // One line for the header and one for each of the 80 rows.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 81);
    EXPECT_TRUE(shown.ends_with("|\n"));
}

// An absent grid counts as 0x0: show still prints its header line, and row 0 is already out of
// range.
TEST_F(ConsoleTextGrid, AGuestWithoutMemoryHasAnEmptyGrid) {
    auto app = make("shell/grid_absent.wasm");
    EXPECT_EQ(run(*app, "show"), "[ok] [text 0x0 cursor=(0,0)]\n");
    EXPECT_EQ(run(*app, "line 0"), "[err] row 0 out of range (0..0)");
}

class ConsoleJob : public ConsoleFrames {
protected:
    ReplJobLimits job_with(uint64_t frames) {
        ReplJobLimits job;
        job.output_dir = m_dir.path() / "out";
        job.frames_left = frames;
        return job;
    }
};

// tick and frames are checked against the budget before they start and are refused whole, not cut
// short. From 5, tick 3 leaves 2, frames 3 is refused, and settling uses up the last 2. The
// refused commands cost nothing, so the guest saw 3 + 2 = 5 updates.
TEST_F(ConsoleJob, FramesComeOutOfTheBatchBudget) {
    ReplJobLimits job = job_with(5);
    EXPECT_EQ(run(*m_app, "tick 6", &job), "[err] tick: 6 frames exceed the 5 frames left to this script");
    EXPECT_EQ(updates(*m_app), 0u);
    EXPECT_EQ(run(*m_app, "tick 3", &job), "[ok] tick 3 frames");
    EXPECT_EQ(job.frames_left, 2u);
    EXPECT_EQ(run(*m_app, "frames 3", &job), "[err] frames: 3 frames exceed the 2 frames left to this script");
    EXPECT_EQ(run(*m_app, "settle-assets", &job), "[ok] settle-assets 2 frames (0 pending, 0 ready)");
    EXPECT_EQ(job.frames_left, 0u);
    EXPECT_EQ(run(*m_app, "tick 1", &job), "[err] tick: 1 frames exceed the 0 frames left to this script");
    EXPECT_EQ(updates(*m_app), 5u);
}

// settle-assets cannot know its length beforehand, so it starts and then fails when the budget is
// gone. The hold must be released on this path as well.
TEST_F(ConsoleJob, SettlingStopsWhenTheBudgetRunsOut) {
    pin_clock(*m_app, 16'667);
    ReplJobLimits job = job_with(1);
    EXPECT_EQ(run(*m_app, "settle-assets", &job),
              "[err] settle-assets: the script's frame budget ran out after 1 frames (0 pending, 0 ready)");
    EXPECT_EQ(updates(*m_app), 1u);
    EXPECT_EQ(m_app->host().clock_held, 0u);
}

// In the window a script runs a slice a frame. A command that meets the slice's end with work
// left pauses, and run again goes on where it stopped: the same reply, frames and clock as run
// whole, and a held clock stays held across the pause.
TEST_F(ConsoleJob, ACommandPausedAtTheSliceEndGoesOnWhereItStopped) {
    struct Case {
        std::string line;
        std::string reply;
        uint32_t frames;
        int64_t advanced_us;  // of the pinned clock
    };
    const Case cases[] = {
        {"tick 3", "[ok] tick 3 frames", 3, 50'001},
        {"frames 3", "[ok] frames 3 (clock held)", 3, 0},
        {"settle-assets", "[ok] settle-assets 2 frames (0 pending, 0 ready)", 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        pin_clock(*m_app, 16'667);
        // The counter runs on across the cases, so each case measures a difference.
        const uint32_t updates_before = updates(*m_app);
        ReplJobLimits job = job_with(100);
        job.slice_end = std::chrono::steady_clock::now();  // every slice is over at once: a frame each
        uint32_t slices = 0;
        std::string reply;
        do {
            // The caller clears the flag before each run. Otherwise a command that finished would
            // still look paused and the loop would go on.
            job.paused = false;
            reply = run(*m_app, c.line, &job);
            ++slices;
            // tick lets the clock move and takes no hold, so the check covers the two commands
            // that do.
            if (job.paused && c.advanced_us == 0) {
                EXPECT_EQ(m_app->host().clock_held, 1u);
            }
        } while (job.paused && slices < 100);
        EXPECT_EQ(reply, c.reply);
        // The run that does the last frame also gives the final reply, so tick 3 takes three
        // slices, not four.
        EXPECT_EQ(slices, c.frames);
        EXPECT_EQ(updates(*m_app) - updates_before, c.frames);
        EXPECT_EQ(job.frames_left, 100u - c.frames);
        EXPECT_EQ(m_app->host().virtual_time_us, epoch_us + c.advanced_us);
        EXPECT_EQ(m_app->host().clock_held, 0u);
    }
}

// A sleep in a sliced script never holds the frame: each run looks whether it is over.
TEST_F(ConsoleJob, ASlicedSleepPausesUntilItsTimeHasPassed) {
    ReplJobLimits job = job_with(10);
    job.slice_end = std::chrono::steady_clock::now();
    const auto start = std::chrono::steady_clock::now();
    uint32_t slices = 0;
    std::string reply;
    do {
        job.paused = false;
        reply = run(*m_app, "sleep 50", &job);
        ++slices;
    } while (job.paused);
    EXPECT_EQ(reply, "[ok] sleep 50 ms");
    EXPECT_GT(slices, 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    // Finished progress has to be cleared, or the next command in the job would be taken for the
    // rest of this one.
    EXPECT_FALSE(job.progress.started);
    EXPECT_EQ(updates(*m_app), 0u);
}

TEST_F(ConsoleJob, SleepIsCapped) {
    ReplJobLimits job = job_with(10);
    EXPECT_EQ(run(*m_app, "sleep 30001", &job), "[err] sleep 30001 ms: a script may sleep at most 30000 ms");
    EXPECT_EQ(run(*m_app, "sleep 0", &job), "[ok] sleep 0 ms");
}

// The path is checked first, so a refused screenshot costs neither a guest update nor any of the
// budget.
TEST_F(ConsoleJob, ScreenshotPathsOutsideTheOutputFolderAreRefusedBeforeAnyFrame) {
    ReplJobLimits job = job_with(100);
    EXPECT_EQ(run(*m_app, "screenshot /tmp/a.png", &job),
              "[err] screenshot write failed: '/tmp/a.png' is not a relative name inside the script's output folder");
    EXPECT_EQ(run(*m_app, "raw-screenshot ../a.png", &job),
              "[err] raw-screenshot write failed: '../a.png' is not a relative name inside the script's output "
              "folder");
    EXPECT_EQ(updates(*m_app), 0u);
    EXPECT_EQ(job.frames_left, 100u);
}

TEST(ConsoleOutputPath, KeepsScriptFilesInsideTheOutputFolder) {
    test::TempDir dir;
    ReplJobLimits job;
    job.output_dir = dir.path() / "out";
    fs::create_directories(job.output_dir / "real");
    fs::create_directories(dir.path() / "elsewhere");
    // A link inside the folder that leads out of it. The path link/shot.png has no suspicious text
    // in it, so refusing it takes a look at the file system.
    ASSERT_EQ(::symlink((dir.path() / "elsewhere").c_str(), (job.output_dir / "link").c_str()), 0);
    struct Case {
        std::string_view typed;
        std::optional<fs::path> expected;  // empty: refused
    };
    // A leading ./ is dropped, and folders that do not exist yet are accepted. Any .. is refused,
    // even in real/../shot.png, which would end up inside.
    const Case cases[] = {
        {"shot.png", job.output_dir / "shot.png"},
        {"./shot.png", job.output_dir / "shot.png"},
        {"real/shot.png", job.output_dir / "real" / "shot.png"},
        {"new/deeper/shot.png", job.output_dir / "new" / "deeper" / "shot.png"},
        {"../shot.png", std::nullopt},
        {"real/../../shot.png", std::nullopt},
        {"real/../shot.png", std::nullopt},
        {"/tmp/shot.png", std::nullopt},
        {"", std::nullopt},
        {"link/shot.png", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        auto path = console_output_path(&job, c.typed);
        EXPECT_EQ(path.ok(), c.expected.has_value());
        if (path.ok() && c.expected) {
            EXPECT_EQ(*path, *c.expected);
        }
    }
    // Without a job the path is the user's own and comes back as typed, with its .. still in
    // place.
    EXPECT_EQ(*console_output_path(nullptr, "/tmp/x/../shot.png"), fs::path("/tmp/x/../shot.png"));
    // A job whose output folder was never set refuses even a plain name.
    ReplJobLimits no_folder;
    EXPECT_FALSE(console_output_path(&no_folder, "shot.png").ok());
}

TEST(ConsoleOutputFile, ReplacesASymbolicLinkInsteadOfFollowingIt) {
    test::TempDir dir;
    const fs::path victim = dir.path() / "victim.txt";
    const fs::path link = dir.path() / "dump.txt";
    test::write_text(victim, "keep me");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    const std::string text = "5\n";
    ASSERT_OK(write_console_file(link, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}));
    // is_symlink looks at the entry itself, so this shows that the link was replaced by a regular
    // file and not written through.
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(test::read_text(link), "5\n");
    EXPECT_EQ(test::read_text(victim), "keep me");
}

}  // namespace
}  // namespace quorvane::shell

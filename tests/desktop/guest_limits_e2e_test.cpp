#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/console_session.h"
#include "desktop/exe_folder.h"
#include "host/image_decode.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view short_limit_ms = "300";
constexpr std::string_view limit_trap = "wasm trap: guest call exceeded 300 ms";

size_t count_of(std::string_view text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The headless console over a shell that draws every frame, with one runaway mod in the mods
// folder, under a short call limit so a stopped call costs little.
class RunawayGuest : public ::testing::Test {
protected:
    void SetUp() override { m_folder.add_shell("desktop/headless_shell.wasm"); }
    void add_mod(const std::string& name, std::string_view fixture_name, const fs::path& rel) {
        fs::create_directories((m_folder.path() / "mods" / name / rel).parent_path());
        fs::copy_file(test::fixture(fixture_name), m_folder.path() / "mods" / name / rel);
    }
    core::Output run(std::string input, std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("QUORVANE_GUEST_CALL_LIMIT_MS", std::string(short_limit_ms));
        return m_folder.run({"--headless"}, std::move(input), std::move(env));
    }
    // Log lines go to the log file; stderr has only what the console prints itself.
    std::string log_text() const { return test::read_text(m_folder.home() / "quorvane" / "logs" / "quorvane.log"); }
    test::ExeFolder m_folder;
};

TEST_F(RunawayGuest, AnEndlessModUpdateIsStoppedEveryFrameAndTheConsoleGoesOn) {
    add_mod("spin", "desktop/mod_update_loops.wasm", "spin.wasm");
    core::Output out = run("tick 3\nstate\nq\n", {{"QUORVANE_AUTOLOAD", "spin/spin.wasm"}});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_NE(out.out.find("[ok] tick 3 frames\n[ok] cols="), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("[ok] bye\n"), std::string::npos) << out.out;
    // One line per frame: the first frame before the ready line, then the three ticks.
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, fmt::format("mod 'spin' mod_update failed: {}", limit_trap)), 4u) << log;
}

TEST_F(RunawayGuest, AnEndlessModInitIsAStartUpErrorNamingTheLimit) {
    add_mod("spin", "desktop/mod_init_loops.wasm", "spin.wasm");
    core::Output out = run("q\n", {{"QUORVANE_AUTOLOAD", "spin/spin.wasm"}});
    EXPECT_EQ(out.status.code, 1) << out.err;
    EXPECT_NE(out.err.find(fmt::format("Error: mod_init failed for 'spin'\n\nCaused by:\n    {}\n", limit_trap)), std::string::npos)
        << out.err;
}

TEST_F(RunawayGuest, AGameWhoseInitNeverEndsLeavesTheGamesMenuShowing) {
    add_mod("spin", "desktop/mod_init_loops.wasm", "build/spin.wasm");
    core::Output out = run("navigate spin\ntick 1\nstate\nq\n");
    EXPECT_EQ(out.status.code, 0) << out.err;
    // The console quotes the outermost message; the log line names the limit beneath it.
    EXPECT_NE(out.out.find("[err] navigate: could not open 'spin': mod_init failed for 'spin'; "
                           "location=games\n[ok] tick 1 frames\n[ok] cols="),
              std::string::npos)
        << out.out;
    EXPECT_NE(out.err.find(fmt::format("could not open 'spin': mod_init failed for 'spin': {}", limit_trap)),
              std::string::npos)
        << out.err;
}

// Dawn refuses a pass whose clear colour is not finite, and with it the whole frame; the colour
// is made finite first, so the frame and its screenshot still show what the shell drew.
TEST(NonFiniteColours, ANanClearColourStillGivesTheFrame) {
    test::ExeFolder folder;
    folder.add_shell("desktop/shell_nan_clear.wasm");
    const auto autoload = folder.add_quiet_game();
    const fs::path shot = folder.path() / "shot.png";
    core::Output out =
        folder.run({"--headless"}, fmt::format("tick 2\nscreenshot {}\nq\n", shot.string()), {autoload});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_NE(out.out.find("[ok] screenshot saved to " + shot.string()), std::string::npos) << out.out;
    auto image = host::decode_image_rgba(test::read_bytes(shot));
    ASSERT_TRUE(image.ok()) << image.error().to_string();
    auto pixel = [&](uint32_t x, uint32_t y) {
        const uint8_t* p = image->pixels.data() + (uint64_t(y) * image->width + x) * 4;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    // The square in red; the clear's NaN red became 0 and its infinite green full green.
    EXPECT_EQ(pixel(10, 10), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(pixel(image->width / 2, image->height / 2), (std::array<int, 3>{0, 255, 0}));
    const std::string log = test::read_text(folder.home() / "quorvane" / "logs" / "quorvane.log");
    EXPECT_EQ(log.find("GPU validation error"), std::string::npos) << log;
}

// The log of a headless run of `shell` (beside a quiet game) that `drive` steps, then quits
// with status 0.
std::string log_of_run(std::string_view shell, const std::function<void(test::ConsoleSession&)>& drive) {
    test::ExeFolder folder;
    folder.add_shell(shell);
    const auto autoload = folder.add_quiet_game();
    test::ConsoleSession console(folder, {autoload});
    EXPECT_TRUE(console.running());
    drive(console);
    const std::optional<core::ExitStatus> status = console.quit();
    EXPECT_TRUE(status && status->success()) << (status ? status->to_string() : "no exit status");
    return console.log_text();
}

// A game that logs fifty thousand lines an update: the log file gets a few of them a second, after
// a first burst, and says how many it held back; the console answers all along.
TEST(GuestLogLines, AModLoggingInALoopAddsAFewLinesASecond) {
    test::ExeFolder folder;
    folder.add_shell("desktop/headless_shell.wasm");
    fs::create_directories(folder.path() / "mods" / "flood");
    fs::copy_file(test::fixture("desktop/log_flood_game.wasm"), folder.path() / "mods" / "flood" / "flood.wasm");
    const auto began = std::chrono::steady_clock::now();
    test::ConsoleSession console(folder, {{"QUORVANE_AUTOLOAD", "flood/flood.wasm"}});
    ASSERT_TRUE(console.running());
    size_t updates = 0;
    // Frames until a second has turned over in the middle of the flood.
    test::wait_until(
        [&] {
            EXPECT_EQ(console.command("tick 2"), "[ok] tick 2 frames");
            updates += 2;
            return console.log_text().find("more like it held back)") != std::string::npos;
        },
        "a line that says how many were held back", test::ExeFolder::run_limit);
    const std::optional<core::ExitStatus> status = console.quit();
    EXPECT_TRUE(status && status->success());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::string log = console.log_text();
    const size_t lines = count_of(log, "INFO runtime::wasm_imports] [wasm] ");
    // 50,000 lines an update were asked for; twenty at once and five a second after that were written.
    EXPECT_LE(lines, static_cast<size_t>(20 + 5 * (seconds + 1))) << updates << " updates in " << seconds << " s";
    EXPECT_GE(lines, 20u);
    EXPECT_LT(log.size(), size_t{1} << 20);
}

// A frame of a million screen-sized quads would hold a software rasteriser, and the main thread
// with it, for minutes: past the fill budget the rest of the frame is skipped, so the console
// answers and leaving is quick. The safety nets are far above what the frame now costs. A
// screenshot reads a frame back, waiting seconds for the GPU where a busy machine needs them; a
// frame without the budget would still hold it after those, and the exit after its half second.
TEST(FillBudget, AFrameOfAMillionScreenSizedQuadsAnswersAndLeaves) {
    const std::string log = log_of_run("desktop/shell_huge_frame.wasm", [](test::ConsoleSession& console) {
        EXPECT_EQ(console.command("tick 1"), "[ok] tick 1 frames");
        EXPECT_TRUE(console.command("screenshot frame.png").starts_with("[ok]"));
    });
    // 64 quads of 1280 × 800 fill the budget; the 65th crosses it and still draws.
    EXPECT_NE(log.find("pixels, past its fill budget of 65536000 (64 times the frame's pixels); "),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("the GPU is still drawing"), std::string::npos) << log;
}

// Leaving waits a bounded time for a frame still drawing, then goes without it: Dawn's device
// destruction would wait for the queue, here for minutes of a heavy custom shader. The frame
// steps meanwhile retire the shader that holds the GPU, once.
TEST(LeavingWhileTheGpuDraws, AFrameOfAHeavyShaderDoesNotHoldUpTheExit) {
    const std::string log = log_of_run("desktop/shell_heavy_shader.wasm", [](test::ConsoleSession& console) {
        // The frame that has the pipeline ready draws the quad with it.
        EXPECT_TRUE(console.step_until_logged("tick 1", "shader pipeline: created successfully for handle"));
        EXPECT_TRUE(console.step_until_logged("tick 1", "that runs it still holds the GPU after 2000 ms; its draws are "
                                                        "skipped from now on"));
    });
    EXPECT_EQ(test::ConsoleSession::occurrences(log, " is retired: "), 1u) << log;
    EXPECT_NE(log.find("the GPU is still drawing after 500 ms; leaving without waiting for it"), std::string::npos)
        << log;
}

bool has_staging_file(const fs::path& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().starts_with(".qvsave.")) return true;
    return false;
}

// A process killed in the middle of a save leaves its staging file; the next start removes it,
// and the entry keeps its whole old value, never part of the new one.
TEST(KilledDuringASave, TheNextStartLeavesNoStagingFile) {
    test::ExeFolder folder;
    folder.add_shell("desktop/shell_saves_big.wasm");
    const auto autoload = folder.add_quiet_game();
    const fs::path storage = folder.path() / "mods" / "storage";
    // A first run saves the entry whole, so the killed save replaces a value.
    core::Output first = folder.run({"--headless"}, "tick 1\nq\n", {autoload});
    ASSERT_EQ(first.status.code, 0) << first.err;
    ASSERT_EQ(fs::file_size(storage / "big"), 0x2000000u);
    bool caught = false;
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        core::Command command = folder.command({"--headless"});
        command.set_env(autoload.first, autoload.second);
        auto child = core::Subprocess::start(command);
        ASSERT_TRUE(child.ok()) << child.error().to_string();
        ASSERT_TRUE(child->write_stdin("tick 100000\n", std::chrono::seconds(5)).ok());
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!has_staging_file(storage) && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        child->kill();
        ASSERT_TRUE(child->wait(std::chrono::seconds(10)).ok());
        caught = has_staging_file(storage);  // the save may have finished between the look and the kill
    }
    ASSERT_TRUE(caught) << "no save was under way when the process was killed";
    ASSERT_TRUE(fs::exists(storage / "big")) << "the kill lost the saved entry";
    EXPECT_EQ(fs::file_size(storage / "big"), 0x2000000u);

    core::Output out = folder.run({"--headless"}, "q\n", {autoload});
    EXPECT_EQ(out.status.code, 0) << out.err;
    // The first frame saves again and finishes before "bye", so only the entry is left.
    EXPECT_FALSE(has_staging_file(storage));
    EXPECT_EQ(fs::file_size(storage / "big"), 0x2000000u);
}

}  // namespace
}  // namespace quorvane

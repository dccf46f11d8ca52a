/*
 * Runs a first instance with a real window on a private X server, covers that window with another
 * program's, then starts the same install again. The later starts must exit cleanly, hand over
 * their code and bring the first window back on top. The first instance runs in the background, so
 * its progress is followed by polling its log file and screen pixels. Each step waits for the one
 * before it to show, since a later check proves nothing otherwise.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/subprocess.h"
#include "desktop/exe_folder.h"
#include "host/image_decode.h"
#include "support/xvfb_server.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// The product's window on an X server of the test's own, and later starts of the same install.
class InvitationsOnOwnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        // The server exists only from here on, hence the optional. Every program the test starts
        // gets its name as `DISPLAY`.
        m_display.emplace(TRY_OR_FAIL(test::XvfbServer::start("1600x1000x24")));
        m_folder.add_shell("shell/window_rect.wasm");
        // `display_name` is also the window title by which `xwininfo` finds the window later.
        test::write_text(m_folder.path() / "quorvane.toml",
                         "standalone = true\napp_id = pellwick\ndisplay_name = Tovandry Vadiv\n"
                         "autoload = game/main.wasm\n");
        fs::create_directories(runtime_dir());
        ::chmod(runtime_dir().c_str(), 0700);
    }

    fs::path runtime_dir() const { return m_folder.path() / "run"; }
    // First and later starts share these folders; this is how a later one meets the first one's
    // lock and socket.
    Env env() const {
        return {{"XDG_RUNTIME_DIR", runtime_dir().string()},
                {"XDG_DATA_HOME", (m_folder.path() / "share").string()},
                {"XDG_CONFIG_HOME", (m_folder.path() / "config").string()},
                {"XDG_CURRENT_DESKTOP", ""},
                {"QUORVANE_STANDALONE_DATA_DIR", (m_folder.path() / "data").string()}};
    }

    // Returns while the process is still running; the caller keeps the handle to signal it and
    // wait for its end.
    Result<core::Subprocess> start_first() {
        core::Command command;
        command.program = (m_folder.path() / "quorvane").string();
        command.cwd = m_folder.path();
        command.set_env("HOME", m_folder.home().string());
        // Settings inherited from the session running the tests could change the start.
        // `WAYLAND_DISPLAY` or `SDL_VIDEODRIVER`, for instance, could lead SDL away from the
        // test's X server.
        for (const char* name : {"LOCALAPPDATA", "QUORVANE_AUTOLOAD", "QUORVANE_OPENXR", "QUORVANE_VIRTUAL_CLOCK",
                                 "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"})
            command.remove_env(name);
        command.set_env("DISPLAY", m_display->name());
        for (auto& [name, value] : env()) command.set_env(name, value);
        return core::Subprocess::start(command, core::StdinMode::Null);
    }

    // A later start, with a HOME of its own so that its log file leaves the first one's alone.
    core::Output run_second(std::vector<std::string> args) {
        // The first instance's log is read from its own HOME throughout the test, so later starts
        // must not write there.
        fs::create_directories(m_folder.path() / "home2");
        Env all = env();
        all.emplace_back("DISPLAY", m_display->name());
        return test::run_exe(m_folder.path() / "quorvane", m_folder.path(), m_folder.path() / "home2", std::move(args),
                             std::string(), all);
    }

    std::string log_text() const { return test::read_text(m_folder.home() / "quorvane" / "logs" / "quorvane.log"); }
    size_t log_count(std::string_view text) const {
        const std::string log = log_text();
        size_t count = 0;
        // Reads the log afresh on each call and counts from its beginning, so counts are totals
        // for the log, not news since the last call.
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
        return count;
    }
    // Polls the first instance's log until `text` shows up `times` times or the time is over.
    bool wait_for_log(std::string_view text, size_t times = 1) const {
        // A monotonic clock keeps the limit right if the system time changes. Because counts are
        // totals, waiting for a second occurrence needs `times` = 2; with 1 the earlier message
        // would satisfy it at once.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < until) {
            if (log_count(text) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    core::Command x_command(std::string program, std::vector<std::string> args) const {
        core::Command command;
        command.program = std::move(program);
        command.args = std::move(args);
        command.set_env("DISPLAY", m_display->name());
        return command;
    }
    // Runs an X client against our server and returns its stdout.
    std::string x_client(std::string program, std::vector<std::string> args) const {
        return m_display->client_output(std::move(program), std::move(args));
    }

    struct Rgb {
        int r = 0, g = 0, b = 0;
    };
    // Reads the screen until the pixel at (x, y) passes `wanted` (the screen changes only as
    // frames are presented), or gives the last colour seen.
    template <typename Wanted>
    Rgb wait_for_pixel(int x, int y, Wanted wanted) const {
        // Starts black, which passes neither the red nor the green test, so a run without one
        // readable screenshot counts as a failure. Callers apply `wanted` to the result again,
        // since running out of attempts returns the last colour as well.
        Rgb seen;
        for (int attempt = 0; attempt < 60; ++attempt) {
            const std::string png = x_client("import", {"-window", "root", "png:-"});
            auto image = host::decode_image_rgba(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
            // Negative coordinates are ruled out before the casts to unsigned. An unreadable image
            // or a point outside it uses up an attempt and the next screenshot is tried.
            if (!image.ok() || x < 0 || y < 0 || uint32_t(x) >= image->width || uint32_t(y) >= image->height) continue;
            // Pixels are stored row by row with four bytes each; the alpha byte is left out.
            const size_t at = (size_t(y) * image->width + size_t(x)) * 4;
            seen = {image->pixels[at], image->pixels[at + 1], image->pixels[at + 2]};
            if (wanted(seen)) break;
        }
        return seen;
    }

    std::optional<test::XvfbServer> m_display;
    test::ExeFolder m_folder;
};

TEST_F(InvitationsOnOwnDisplay, ALaterStartHandsOverItsCodeAndShowsTheRunningWindow) {
    constexpr std::string_view shown = "another instance asked to show the window";
    auto first = TRY_OR_FAIL(start_first());
    // The window must be up before `xwininfo` can find it and before a later start can ask for it.
    ASSERT_TRUE(wait_for_log("initial resize (desktop)")) << log_text();
    EXPECT_EQ(log_count("Registered Tovandry Vadiv invitation links for this user"), 1u) << log_text();

    // Cover the running window with another one, so that only a raise shows it again.
    const std::string info = x_client("xwininfo", {"-name", "Tovandry Vadiv"});
    auto field = [&](std::string_view key) {
        const size_t at = info.find(key);
        // `atoi` skips the blanks after the key and stops at the first character that is no digit,
        // so `Width: 1280` gives 1280. A missing key gives -1, which the assertion below catches
        // for all four values.
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
    };
    const int left = field("Absolute upper-left X:");
    const int top = field("Absolute upper-left Y:");
    const int width = field("Width:");
    const int height = field("Height:");
    ASSERT_TRUE(left >= 0 && top >= 0 && width > 0 && height > 0) << info;
    // This is the centre of the rectangle: 200 + 400 / 2 = 400 across and 150 + 300 / 2 = 300
    // down, well away from its edges.
    const int x = left + 400;  // inside the shell's red rectangle at (200, 150), 400 x 300
    const int y = top + 300;
    auto red = [](Rgb c) { return c.r > 200 && c.g < 60 && c.b < 60; };
    // ImageMagick's `green` is (0, 128, 0), so the limit for the green channel is lower than the
    // one for red.
    auto green = [](Rgb c) { return c.g > 100 && c.r < 60 && c.b < 60; };
    ASSERT_TRUE(red(wait_for_pixel(x, y, red)));
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height);
    // The cover has the running window's size and position, given as width x height + left + top.
    // Its process handle stays in scope for the rest of the test.
    auto cover = TRY_OR_FAIL(core::Subprocess::start(
        x_command("display", {"-geometry", geometry + "+" + std::to_string(left) + "+" + std::to_string(top), "-size",
                              geometry, "xc:green"}),
        core::StdinMode::Null));
    // Green has to be seen first: without proof that the window was covered, red afterwards would
    // not show that it was raised.
    ASSERT_TRUE(green(wait_for_pixel(x, y, green)));

    core::Output second = run_second({"rodorovoderiz://join?xy7"});
    EXPECT_EQ(second.status.code, 0) << second.err;
    EXPECT_EQ(second.err.find("Registered Tovandry"), std::string::npos) << second.err;
    EXPECT_EQ(test::read_text(m_folder.path() / "data" / "pellwick" / "pellwick.join"), "XY7");
    EXPECT_TRUE(wait_for_log(shown)) << log_text();
    // The log line shows only that the request arrived; the pixel shows that the window really
    // came to the front.
    EXPECT_TRUE(red(wait_for_pixel(x, y, red))) << "the running window stayed covered";

    core::Output third = run_second({});
    EXPECT_EQ(third.status.code, 0) << third.err;
    // A start without a link must ask for the window too, which makes this the second such message
    // in the log.
    EXPECT_TRUE(wait_for_log(shown, 2)) << log_text();

    // The termination signal must lead to an orderly end within a minute: exit code 0 and the
    // activation socket removed from the runtime folder.
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    const auto status = TRY_OR_FAIL(first.wait(std::chrono::milliseconds(60'000)));
    EXPECT_EQ(status.code, 0) << status.to_string() << "\n" << first.stderr_text();
    EXPECT_FALSE(fs::exists(runtime_dir() / "org.quorvane.TovandryVadiv.game.sock"));
}

}  // namespace
}  // namespace quorvane

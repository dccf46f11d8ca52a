// The window under guest GPU work that could hold it: a shader that never ends unbounded, a
// window larger than the device's largest texture, a window nobody sees. Each in a window on an
// X server of the test's own.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/subprocess.h"
#include "desktop/console_session.h"
#include "desktop/exe_folder.h"
#include "support/xvfb_server.h"
#include "test_support.h"

namespace quorvane {
namespace {

// What the issue allows for closing, whatever the GPU is doing.
constexpr std::chrono::seconds gpu_guard_close_limit{10};
// Safety nets only.
constexpr std::chrono::seconds gpu_guard_start_limit{120};

class GpuGuardWindow : public ::testing::Test {
protected:
    void SetUp() override {
        m_display.emplace(TRY_OR_FAIL(test::XvfbServer::start("1600x1000x24")));
        ::chmod(m_runtime.path().c_str(), 0700);
    }

    // The executable in a window on our display, with `shell` and a quiet game.
    Result<core::Subprocess> start_exe(std::string_view shell, std::vector<std::string> args = {}) {
        m_folder.add_shell(shell);
        const auto [autoload_name, autoload_value] = m_folder.add_quiet_game();
        core::Command command = m_folder.command(std::move(args));
        for (const char* name : {"QUORVANE_OPENXR", "QUORVANE_VIRTUAL_CLOCK", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"})
            command.remove_env(name);
        command.set_env(autoload_name, autoload_value);
        command.set_env("DISPLAY", m_display->name());
        command.set_env("XDG_RUNTIME_DIR", m_runtime.path().string());
        // The shells' "update" lines count the updates: none is held back.
        command.set_env("QUORVANE_GUEST_LOG_LINES", "0");
        return core::Subprocess::start(command, core::StdinMode::Null);
    }

    std::string log_text() const { return test::read_text(m_folder.home() / "quorvane" / "logs" / "quorvane.log"); }
    size_t logged(std::string_view part) const { return test::ConsoleSession::occurrences(log_text(), part); }

    // Polls the log until `part` shows up `count` times or the limit is over: a poll of the
    // file every tenth of a second, since the log grows by the frame.
    bool wait_for_log(std::string_view part, size_t count = 1, std::chrono::seconds limit = gpu_guard_start_limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (logged(part) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // Asks the window to close (SDL turns SIGTERM into its quit event); it must be gone within the
    // close limit, with a clean status.
    void close_within_limit(core::Subprocess& child) {
        ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
        auto status = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(gpu_guard_close_limit));
        ASSERT_TRUE(status.ok()) << "still running " << gpu_guard_close_limit.count() << " s after close: "
                                 << status.error().to_string() << "\n" << log_text();
        EXPECT_EQ(status->code, 0) << status->to_string() << "\n" << child.stderr_text();
    }

    // Runs an X client against our server.
    void x_client(std::string program, std::vector<std::string> args) {
        auto out = m_display->run_client(program, std::move(args));
        ASSERT_TRUE(out.ok()) << out.error().to_string();
        EXPECT_TRUE(out->status.success()) << program << ": " << out->err;
    }

    test::TempDir m_runtime;
    std::optional<test::XvfbServer> m_display;
    test::ExeFolder m_folder;
};

TEST_F(GpuGuardWindow, AnEndlessFragmentShaderStillLetsTheWindowClose) {
    auto child = TRY_OR_FAIL(start_exe("desktop/shell_endless_shader.wasm"));
    ASSERT_TRUE(wait_for_log("shader pipeline: created successfully for handle")) << log_text();
    // A few frames with the shader queued behind it.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    close_within_limit(child);
}

// A dispatch that keeps a software rasteriser for seconds, every frame: the frame thread
// waits for none of it, so the guests' updates go on while it runs, and a close is honoured
// with the GPU still on it.
TEST_F(GpuGuardWindow, ALongDispatchLetsUpdatesRunAndTheWindowClose) {
    auto child = TRY_OR_FAIL(start_exe("desktop/shell_long_dispatch.wasm", {"--size", "640x400"}));
    ASSERT_TRUE(wait_for_log("compute pipeline: created for handle")) << log_text();
    const size_t seen = logged("[guest] update");
    // The first dispatch went to the GPU with the frame that made its pipeline; these updates
    // come while it runs.
    EXPECT_TRUE(wait_for_log("[guest] update", seen + 30)) << log_text();
    close_within_limit(child);
    EXPECT_NE(log_text().find("the GPU is still drawing after"), std::string::npos)
        << "the close was to come while the dispatch ran\n" << log_text();
}

// A window across monitors can be wider than the default texture side: the surface is as large
// as the device allows (cut down past that, aspect kept, and scaled to the window; the cut itself
// is checked beside the surface set-up), so frames go on and closing is at once.
TEST_F(GpuGuardWindow, AWindowLargerThanTheDefaultTextureSidePresentsAndCloses) {
    auto child = TRY_OR_FAIL(start_exe("desktop/shell_counts_updates.wasm", {"--size", "12000x9000"}));
    ASSERT_TRUE(wait_for_log("initial resize (desktop): 12000x9000")) << log_text();
    ASSERT_TRUE(wait_for_log("[guest] update", 3)) << log_text();
    const size_t seen = logged("[guest] update");
    EXPECT_TRUE(wait_for_log("[guest] update", seen + 10)) << log_text();
    close_within_limit(child);
    const std::string log = log_text();
    EXPECT_EQ(log.find("GPU validation error"), std::string::npos) << log;
    EXPECT_EQ(log.find("get_current_texture failed"), std::string::npos) << log;
}

// A window nobody sees presents nothing, so nothing paced its loop: its updates ran thousands of
// times a second. They now come at most at the display's rate.
TEST_F(GpuGuardWindow, AHiddenWindowRunsAtMostSixtyUpdatesASecond) {
    auto child = TRY_OR_FAIL(start_exe("desktop/shell_counts_updates.wasm", {"--size", "640x400"}));
    ASSERT_TRUE(wait_for_log("[guest] update", 10)) << log_text();
    x_client("xdotool", {"search", "--name", "Quorvane", "windowunmap", "--sync"});
    ASSERT_TRUE(wait_for_log("lifecycle: Occluded(true)")) << log_text();
    const size_t before = logged("[guest] update");
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const size_t after = logged("[guest] update");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    // Generous: twice the display's rate, and a few frames' slack at either end.
    EXPECT_LE(double(after - before), 120.0 * seconds + 10.0) << (after - before) << " updates in " << seconds << " s";
    EXPECT_GT(after, before) << "a hidden window's guests still run";
    close_within_limit(child);
}

}  // namespace
}  // namespace quorvane

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/subprocess.h"
#include "desktop/exe_folder.h"
#include "host/image_decode.h"
#include "support/xvfb_server.h"
#include "test_support.h"

namespace quorvane {
namespace {

// The executable in window mode on an X server of the test's own, so it runs wherever the suite
// does, with or without a DISPLAY of the caller's.
class WindowMode : public ::testing::Test {
protected:
    void SetUp() override {
        m_display.emplace(TRY_OR_FAIL(test::XvfbServer::start()));
        m_folder.add_shell("desktop/shell_quits.wasm");
    }
    core::Output run(std::vector<std::string> args) {
        return m_folder.run(std::move(args), std::string(), {{"DISPLAY", m_display->name()}});
    }
    std::optional<test::XvfbServer> m_display;
    test::ExeFolder m_folder;
};

TEST_F(WindowMode, RunsUntilTheShellQuitsAtTheRequestedSize) {
    core::Output out = run({"--size", "640x480"});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find("initial resize (desktop): 640x480"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("[headless] ready."), std::string::npos) << out.err;
}

TEST_F(WindowMode, AnOpenXrRequestEndsStartUpBeforeTheWindow) {
    core::Output out = run({"--openxr"});
    EXPECT_EQ(out.status.code, 1) << out.err;
    EXPECT_NE(out.err.find("Error: this build has no OpenXR client ("), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("initial resize"), std::string::npos) << out.err;
}

// The executable in a window on an X server of its own: the window, its icon, the shell's frame on
// screen, and a clean exit when the window shell is told to quit (SDL turns SIGTERM into its
// quit event).
class WindowModeOnOwnDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        m_display.emplace(TRY_OR_FAIL(test::XvfbServer::start("2000x1300x24")));
        ::chmod(m_runtime.path().c_str(), 0700);
        m_folder.add_shell("shell/window_rect.wasm");
    }

    // The executable in its folder, on our display, without the caller's settings.
    Result<core::Subprocess> start_exe() {
        core::Command command;
        command.program = (m_folder.path() / "quorvane").string();
        command.cwd = m_folder.path();
        command.set_env("HOME", m_folder.home().string());
        for (const char* name : {"LOCALAPPDATA", "QUORVANE_AUTOLOAD", "QUORVANE_OPENXR", "QUORVANE_VIRTUAL_CLOCK",
                                                         "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"})
                command.remove_env(name);
        command.set_env("DISPLAY", m_display->name());
        command.set_env("XDG_RUNTIME_DIR", m_runtime.path().string());
        return core::Subprocess::start(command, core::StdinMode::Null);
    }

    // Polls the log file until `text` shows up or the time is over.
    bool wait_for_log(std::string_view text, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (log_text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string log_text() const { return test::read_text(m_folder.home() / "quorvane" / "logs" / "quorvane.log"); }

    // Runs an X client against our server and returns its stdout.
    std::string x_client(std::string program, std::vector<std::string> args) {
        return m_display->client_output(std::move(program), std::move(args));
    }

    test::TempDir m_runtime;
    std::optional<test::XvfbServer> m_display;
    test::ExeFolder m_folder;
};

TEST_F(WindowModeOnOwnDisplay, ShowsTheShellsFrameWithTheIconAndQuitsCleanly) {
    const auto icon = m_folder.path() / "app-assets" / "icon.png";
    std::filesystem::create_directories(icon.parent_path());
    x_client("convert", {"-size", "32x32", "xc:orange", "png:" + icon.string()});
    ASSERT_TRUE(std::filesystem::exists(icon));

    auto child = TRY_OR_FAIL(start_exe());

    ASSERT_TRUE(wait_for_log("initial resize (desktop): 1280x800", std::chrono::seconds(90))) << log_text();
    const std::string tree = x_client("xwininfo", {"-root", "-tree"});
    EXPECT_NE(tree.find("\"Quorvane\": ("), std::string::npos) << tree;
    const std::string info = x_client("xwininfo", {"-name", "Quorvane"});
    EXPECT_NE(info.find("Width: 1280"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;
    auto field = [&](std::string_view key) {
        const size_t at = info.find(key);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
    };
    const int left = field("Absolute upper-left X:");
    const int top = field("Absolute upper-left Y:");
    ASSERT_GE(left, 0);
    ASSERT_GE(top, 0);

    // Frames run back to back once the window is up; the screen is read until one shows (the
    // first presented images may still be empty).
    std::array<int, 3> inside{}, outside{};
    for (int attempt = 0; attempt < 60; ++attempt) {
        const std::string png = x_client("import", {"-window", "root", "png:-"});
        auto image = host::decode_image_rgba(std::span(reinterpret_cast<const uint8_t*>(png.data()), png.size()));
        ASSERT_TRUE(image.ok()) << image.error().to_string();
        auto pixel = [&](int x, int y) {
            const size_t at = (size_t(top + y) * image->width + size_t(left + x)) * 4;
            return std::array<int, 3>{image->pixels[at], image->pixels[at + 1], image->pixels[at + 2]};
        };
        inside = pixel(400, 300);   // the red rectangle at (200, 150), 400 x 300
        // Without games the menu shows under the shell: its background (0.031, 0.039, 0.063 in
        // linear light) around the shell's rectangle, since a frame keeps the first clear.
        outside = pixel(900, 600);
        if (inside[0] > 200 && std::abs(outside[2] - 71) <= 6) break;
    }
    EXPECT_GT(inside[0], 200);
    EXPECT_LT(inside[2], 60);
    EXPECT_NEAR(outside[0], 49, 6);
    EXPECT_NEAR(outside[1], 56, 6);
    EXPECT_NEAR(outside[2], 71, 6);

    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    const auto status = TRY_OR_FAIL(child.wait(std::chrono::milliseconds(60'000)));
    EXPECT_EQ(status.code, 0) << status.to_string() << "\n" << child.stderr_text();
    const std::string log = log_text();
    EXPECT_NE(log.find("loaded window icon from " + icon.string()), std::string::npos) << log;
}

TEST_F(WindowModeOnOwnDisplay, ADenserDesktopScalesTheWindow) {
    // A client that stays connected, so the server (started with -terminate) outlives the next
    // one; then what a desktop at 144 dpi publishes, from which the window shell sizes its window.
    core::Command spy;
    spy.program = "xprop";
    spy.args = {"-root", "-spy", "RESOURCE_MANAGER"};
    spy.set_env("DISPLAY", m_display->name());
    auto keeper = TRY_OR_FAIL(core::Subprocess::start(spy, core::StdinMode::Null));
    ASSERT_TRUE(TRY_OR_FAIL(keeper.read_line(std::chrono::milliseconds(20'000))).has_value());  // connected
    x_client("xprop", {"-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", "Xft.dpi:\t144\n"});
    auto child = TRY_OR_FAIL(start_exe());
    EXPECT_TRUE(wait_for_log("initial resize (desktop): 1920x1200 @ scale 1.5", std::chrono::seconds(90)))
        << log_text();
    const std::string info = x_client("xwininfo", {"-name", "Quorvane"});
    EXPECT_NE(info.find("Width: 1920"), std::string::npos) << info;
    EXPECT_NE(info.find("Height: 1200"), std::string::npos) << info;
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    const auto status = TRY_OR_FAIL(child.wait(std::chrono::milliseconds(60'000)));
    EXPECT_EQ(status.code, 0) << status.to_string() << "\n" << child.stderr_text();
}

}  // namespace
}  // namespace quorvane

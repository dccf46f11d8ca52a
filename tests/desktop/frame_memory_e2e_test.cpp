// The built executable running the demo card game headless for well over a thousand frames, as a long
// console session does: the process's memory must not grow with the frame count.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/subprocess.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The warm-up: frames, then until the textures the demo asked for are in (on a busy machine they
// arrive over many more frames, and each adds to the process).
constexpr uint32_t warm_up_frames = 300;
// Then on, a hundred frames at a time, until the quad pipelines the first frames leave compiling
// in the background have landed (on a busy machine seconds later, each adding to the process)
// and the process holds still. A leak never holds still, and the measured frames still find it.
constexpr uint32_t settling_frames = 100;
constexpr uint64_t settled_growth_bytes = uint64_t{256} << 10;
constexpr int max_settling_rounds = 60;
constexpr uint32_t measured_frames = 1200;
// What a run may keep on growing by after its warm-up (caches filling, the allocator settling):
// a healthy run grows by about a mebibyte, and a leak of 4 KiB a frame goes past it.
constexpr uint64_t max_growth_bytes = uint64_t{4} << 20;
constexpr auto reply_limit = 120s;
constexpr auto exit_limit = 30s;

// The console's reply to one line, within the limit.
Result<std::string> command(core::Subprocess& child, const std::string& line) {
    TRY(child.write_stdin(line + "\n", 10s));
    auto reply = TRY(child.read_line(reply_limit));
    if (!reply) return Error::msg("no reply to '{}' within {} s: {}", line, reply_limit.count(), child.stderr_text());
    return *reply;
}

constexpr std::string_view size_reply = "[ok] size 640x400";

std::string tick_reply(uint32_t frames) { return "[ok] tick " + std::to_string(frames) + " frames"; }

TEST(FrameMemory, HeadlessDemoStaysFlatOverTwelveHundredFramesOnceSettled) {
    ASSERT_TRUE(fs::exists(test::build_dir() / "mods" / "cards" / "build" / "cards.wasm")) << "build the guests target";
    test::TempDir dir;
    fs::create_directories(dir.path() / "home");
    core::Command run;
    run.program = (test::build_dir() / "quorvane").string();
    run.args = {"--headless"};
    run.cwd = dir.path();
    run.set_env("HOME", (dir.path() / "home").string());
    for (const char* name : {"LOCALAPPDATA", "QUORVANE_AUTOLOAD", "QUORVANE_OPENXR", "QUORVANE_VIRTUAL_CLOCK",
                             "QUORVANE_GUEST_FUEL", "DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"})
        run.remove_env(name);
    core::Subprocess child = TRY_OR_FAIL(core::Subprocess::start(run));
    // A small target keeps the software rasteriser's share of each frame, and the run, short.
    EXPECT_EQ(TRY_OR_FAIL(command(child, "size 640x400")), size_reply);

    EXPECT_EQ(TRY_OR_FAIL(command(child, "tick " + std::to_string(warm_up_frames))), tick_reply(warm_up_frames));
    const std::string settled = TRY_OR_FAIL(command(child, "settle-assets"));
    EXPECT_TRUE(settled.starts_with("[ok] settle-assets ")) << settled;
    const fs::path log_file = dir.path() / "home" / "quorvane" / "logs" / "quorvane.log";
    const auto pipelines_in = [&] {
        return test::read_text(log_file).find("quad pipelines: all ") != std::string::npos;
    };
    std::optional<uint64_t> warm = test::resident_bytes(child.pid());
    for (int round = 0; round < max_settling_rounds && warm; ++round) {
        EXPECT_EQ(TRY_OR_FAIL(command(child, "tick " + std::to_string(settling_frames))), tick_reply(settling_frames));
        const std::optional<uint64_t> now = test::resident_bytes(child.pid());
        const bool still = now && *now <= *warm + settled_growth_bytes;
        warm = now;
        if (still && pipelines_in()) break;
    }
    EXPECT_TRUE(pipelines_in()) << "the quad pipelines never all landed";
    EXPECT_EQ(TRY_OR_FAIL(command(child, "tick " + std::to_string(measured_frames))), tick_reply(measured_frames));
    const std::optional<uint64_t> measured = test::resident_bytes(child.pid());
    EXPECT_EQ(TRY_OR_FAIL(command(child, "q")), "[ok] bye");
    const core::ExitStatus status = TRY_OR_FAIL(child.wait(exit_limit));
    EXPECT_TRUE(status.success()) << status.to_string() << "\n" << child.stderr_text();

    ASSERT_TRUE(warm && measured) << "no VmRSS for pid " << child.pid();
    std::printf("resident once settled: %llu KiB, %u frames later: %llu KiB\n",
                static_cast<unsigned long long>(*warm / 1024), measured_frames,
                static_cast<unsigned long long>(*measured / 1024));
    EXPECT_LE(*measured, *warm + max_growth_bytes)
        << "resident " << *warm / 1024 << " KiB once settled, " << *measured / 1024 << " KiB "
        << measured_frames << " frames later";
}

}  // namespace
}  // namespace quorvane

// Screenshots from the console on the software Vulkan device.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "gpu/gpu_state.h"
#include "host/guest_world.h"
#include "host/image_decode.h"
#include "shell/console_display.h"
#include "shell/console_frames.h"
#include "shell/shell_test_app.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

// Must agree with the address at which the grid_shell.wasm fixture counts its updates.
constexpr uint64_t update_count_address = 0x2000;
constexpr int64_t epoch_us = 1'000'000;

// The Vulkan loader wants a runtime folder; test runs may not have one.
void ensure_runtime_dir() {
    // A folder set by the environment is kept. Otherwise the name carries the user id, so that
    // users of one machine do not share it, and the mode is set again by chmod because mkdir
    // leaves a folder that already exists as it is.
    if (std::getenv("XDG_RUNTIME_DIR")) return;
    const std::string dir = "/tmp/quorvane-xdg-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 0);
}

uint32_t updates(App& app) {
    uint32_t n = 0;
    // Joins four little-endian bytes of guest memory, with byte i at bit 8*i.
    for (int i = 0; i < 4; ++i) n |= uint32_t{test_app::guest_byte(app, update_count_address + i)} << (8 * i);
    return n;
}

// Runs console lines against an app that can render without a window. The runtime folder is set up
// first, before anything can load Vulkan.
class ConsoleScreenshot : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_runtime_dir();
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/grid_shell.wasm"));
        ASSERT_OK(host::init_all_mods(m_app->world()));
    }

    // Returns the whole reply, not just its text, so that tests can look at the image bytes and
    // the path. The parsed command is used unchecked, so the line must not be blank.
    ReplReply run(std::string_view line, ReplJobLimits* job = nullptr) {
        auto command = parse_repl_command(line);
        if (auto reply = run_frame_command(*m_app, *command, job)) return std::move(*reply);
        if (auto reply = run_display_command(*m_app, *command, job)) return std::move(*reply);
        return ReplReply::err("not a frame or display command");
    }

    // The decoded size of a PNG file.
    static std::pair<uint32_t, uint32_t> png_size(const fs::path& file) {
        auto image = host::decode_image_rgba(test::read_bytes(file));
        // The failure is recorded here, and the 0x0 result then cannot match an expected size
        // either.
        if (!image.ok()) {
            ADD_FAILURE() << image.error().to_string();
            return {0, 0};
        }
        return {image->width, image->height};
    }

    test::TempDir m_dir;
    // Declared after m_dir so that the app is destroyed before its folder is removed.
    std::unique_ptr<App> m_app;
};

TEST_F(ConsoleScreenshot, SavesASettledFrameAsPng) {
    host::HostState& host = m_app->host();
    host.clock_pinned = true;
    host.clock_step_us = 16'667;
    host.virtual_time_us = epoch_us;

    ReplJobLimits job;
    // The test does not create this folder. Saving the screenshot has to do it.
    job.output_dir = m_dir.path() / "out";
    ReplReply reply = run("screenshot shot.png", &job);
    const fs::path file = job.output_dir / "shot.png";
    ASSERT_TRUE(reply.png) << reply.text;
    EXPECT_EQ(reply.text, fmt::format("[ok] screenshot saved to {} ({} bytes)", file.string(), reply.png->size()));
    EXPECT_EQ(reply.path, file.string());
    // The reply carries the same bytes that went to disk.
    EXPECT_EQ(test::read_bytes(file), *reply.png);
    EXPECT_EQ(png_size(file), (std::pair<uint32_t, uint32_t>{1280, 800}));
    // Two quiet frames with nothing loading, and no simulated time passed.
    EXPECT_EQ(updates(*m_app), 2u);
    // A fresh job starts with max_job_frames, and the two settling frames are charged to it.
    EXPECT_EQ(job.frames_left, max_job_frames - 2);
    EXPECT_EQ(host.virtual_time_us, epoch_us);
    EXPECT_EQ(host.clock_held, 0u);
}

TEST_F(ConsoleScreenshot, ReplacesASymbolicLinkAtThePath) {
    const fs::path victim = m_dir.path() / "victim.txt";
    const fs::path file = m_dir.path() / "shot.png";
    test::write_text(victim, "not an image");
    ASSERT_EQ(::symlink(victim.c_str(), file.c_str()), 0);

    // No job is passed, so an absolute path is accepted.
    ReplReply reply = run("screenshot " + file.string());
    ASSERT_TRUE(reply.png) << reply.text;
    // The link itself must be gone and its old target unchanged. Writing through the link would
    // have put the image into victim.txt.
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(test::read_text(victim), "not an image");
    EXPECT_EQ(png_size(file), (std::pair<uint32_t, uint32_t>{1280, 800}));
}

TEST_F(ConsoleScreenshot, FollowsTheConsoleSize) {
    EXPECT_EQ(run("size 640x360").text, "[ok] size 640x360");
    // The GPU state has to exist once size has answered, before any screenshot is asked for.
    ASSERT_TRUE(m_app->gpu);
    EXPECT_EQ(m_app->host().window_width, 640u);
    EXPECT_EQ(m_app->host().window_height, 360u);
    const fs::path file = m_dir.path() / "small.png";
    ReplReply reply = run("screenshot " + file.string());
    ASSERT_TRUE(reply.png) << reply.text;
    EXPECT_EQ(png_size(file), (std::pair<uint32_t, uint32_t>{640, 360}));
}

TEST_F(ConsoleScreenshot, RawScreenshotTakesExactlyTheNextFrame) {
    const fs::path file = m_dir.path() / "raw.png";
    ReplReply reply = run("raw-screenshot " + file.string());
    ASSERT_TRUE(reply.png) << reply.text;
    EXPECT_EQ(reply.text, fmt::format("[ok] raw-screenshot saved to {} ({} bytes)", file.string(), reply.png->size()));
    // One update, against the two that screenshot needs in order to settle: the raw form does not
    // wait for assets.
    EXPECT_EQ(updates(*m_app), 1u);
    EXPECT_EQ(png_size(file), (std::pair<uint32_t, uint32_t>{1280, 800}));
}

TEST_F(ConsoleScreenshot, AnUnwritablePathKeepsTheImageOutOfTheReply) {
    // A folder already stands at the target path, so the write must fail. The reply then has
    // neither image nor path, and a caller cannot mistake it for a saved screenshot.
    const fs::path folder = m_dir.path() / "taken";
    fs::create_directories(folder);
    ReplReply reply = run("screenshot " + folder.string());
    EXPECT_TRUE(reply.text.starts_with("[err] screenshot write failed: ")) << reply.text;
    EXPECT_FALSE(reply.png);
    EXPECT_FALSE(reply.path);
}

TEST_F(ConsoleScreenshot, DpiAndLetterboxReachTheGpuState) {
    // The checks below read through m_app->gpu, so it has to be created first.
    ASSERT_OK(m_app->ensure_headless_gpu());
    EXPECT_EQ(run("dpi 1.5").text, "[ok] dpi 1.5");
    EXPECT_FLOAT_EQ(m_app->gpu->pixels_per_logical, 1.5f);
    EXPECT_EQ(run("letterbox #102030").text, "[ok] letterbox #102030");
    // Index 1 is green: hex 20 is 32, and 32 / 255 is about 0.125. The colour is typed without an
    // alpha, which is set to 1.
    EXPECT_FLOAT_EQ(m_app->gpu->letterbox_color[1], 32 / 255.0f);
    EXPECT_FLOAT_EQ(m_app->gpu->letterbox_color[3], 1.0f);
}

}  // namespace
}  // namespace quorvane::shell

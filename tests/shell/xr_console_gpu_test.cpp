// The console's simulated headset on the software Vulkan device: what the guests read after it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "gpu/gpu_state.h"
#include "host/guest_world.h"
#include "host/image_decode.h"
#include "shell/console_executor.h"
#include "shell/shell_seams.h"
#include "shell/shell_test_app.h"
#include "shell/xr_sim.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

// The Vulkan loader wants a runtime folder; test runs may not have one.
void ensure_runtime_dir() {
    if (std::getenv("XDG_RUNTIME_DIR")) return;
    const std::string dir = "/tmp/quorvane-xdg-" + std::to_string(::getuid());
    ::mkdir(dir.c_str(), 0700);
    ::chmod(dir.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 0);
}

// Runs console commands against one App. The call that resets the XR state takes no App, so it is
// made before and after each test; a session left on would make the next test's first `xr head`
// succeed.
class XrConsole : public ::testing::Test {
protected:
    void SetUp() override {
        ensure_runtime_dir();
        xr_reset_state();
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir));
        ASSERT_OK(host::init_all_mods(m_app->world()));
    }
    void TearDown() override { xr_reset_state(); }

    // The parse result is dereferenced without a check, so the line must be one the parser
    // accepts.
    std::string run(std::string_view line) { return run_repl_command(*m_app, *parse_repl_command(line)).text; }
    // Copies the bytes out, so the address needs no alignment. A read that would pass the end of
    // memory gives a zero value, so an expected 0 does not by itself show that the address exists.
    template <typename T>
    T guest(uint64_t address) {
        T value{};
        auto memory = m_app->world().memory.span();
        if (address + sizeof(T) <= memory.size()) std::memcpy(&value, memory.data() + address, sizeof(T));
        return value;
    }

    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
};

TEST_F(XrConsole, TheGuestsReadTheRightHandsPressOnTheScreen) {
    EXPECT_EQ(run("xr head 0 1.6 0 90 0"), "[err] xr head: no session — `xr on` first");
    EXPECT_EQ(run("xr on 2048 1024"), "[ok] xr on 2048x1024 (two eyes of 1024x1024)");
    ASSERT_TRUE(m_app->gpu);
    EXPECT_TRUE(m_app->gpu->fixed_aspect);
    // 1280 × 1.2796875 is 1638 and 800 × 1.2796875 is 1023.75: the logical window keeps its
    // 1280x800, and the scale brings it to about an eye's height of 1024 pixels.
    EXPECT_EQ(m_app->gpu->pixels_per_logical, 1.2796875f);
    EXPECT_EQ(m_app->host().window_width, 1280u);
    EXPECT_EQ(m_app->host().window_height, 800u);
    EXPECT_EQ(m_app->host().window_scale, 1.2796875f);
    // The screen spans 1.6 m over 1280 pixels, which is 800 pixels a metre from its corner (−0.8,
    // 1.8). A hand at (0, 1) pointing straight ahead hits x = 0.8 × 800 = 640 and y = (1.8 − 1) ×
    // 800 = 640.
    EXPECT_EQ(run("xr hand r 0 1 -1 0 0 0.8"), "[ok] xr hand right → screen (640.0, 640.0) pressed");
    EXPECT_EQ(run("tick 1"), "[ok] tick 1 frames");
    // f32 arithmetic on the screen's corner (−0.8, 1.8) puts x one step above 640.
    EXPECT_FLOAT_EQ(guest<float>(0x0000), 640.0f);
    EXPECT_FLOAT_EQ(guest<float>(0x0004), 640.0f);
    EXPECT_EQ(guest<uint8_t>(0x0030) & 1u, 1u);
    EXPECT_EQ(guest<uint32_t>(0x1000), 0x105u);  // active, right hand, seat published
    EXPECT_EQ(guest<float>(0x1000 + 0x04 + 4), 1.3f) << "the head stands where `xr on` put it";
    EXPECT_EQ(guest<float>(0x1000 + 0x60 + 0x1C), 0.8f) << "the right hand's trigger";

    EXPECT_EQ(run("xr head 0 1.6 0 90 0"), "[ok] xr head (0.00, 1.60, 0.00) yaw 90.0° pitch 0.0°");
    const XrSnapshot turned = xr_snapshot();
    ASSERT_TRUE(turned.session);
    EXPECT_EQ(turned.session->eyes[1].viewport_x, 1024u) << "the eyes still split the two-eye target";
    EXPECT_EQ(turned.sim_head, (SimHeadPose{0, 1.6f, 0, 1.5707964f, 0}));
    EXPECT_EQ(run("xr off"), "[ok] xr off");
    EXPECT_FALSE(m_app->gpu->fixed_aspect);
    EXPECT_EQ(m_app->host().window_width, 2048u);
    // Stopping has to let go of the press the hand made, or the guests would go on reading a held
    // button.
    EXPECT_EQ(m_app->input.mouse_buttons & 1u, 0u);
    EXPECT_EQ(run("tick 1"), "[ok] tick 1 frames");
    for (uint64_t a = 0x1000; a < 0x1100; ++a) ASSERT_EQ(guest<uint8_t>(a), 0u) << std::hex << a;
    EXPECT_EQ(guest<uint8_t>(0x0030) & 1u, 0u);
}

TEST_F(XrConsole, AFixedAspectSetBeforeTheHeadsetComesBack) {
    EXPECT_EQ(run("size 640x400"), "[ok] size 640x400");
    EXPECT_EQ(run("fixed-aspect on"), "[ok] fixed-aspect on");
    // An eye gets half the width, rounded down: 3 / 2 = 1.
    EXPECT_EQ(run("xr on 3 1"), "[ok] xr on 3x1 (two eyes of 1x1)");
    // A second start keeps the first saved value.
    EXPECT_EQ(run("xr on 256 128"), "[ok] xr on 256x128 (two eyes of 128x128)");
    EXPECT_EQ(run("xr off"), "[ok] xr off");
    EXPECT_TRUE(m_app->gpu->fixed_aspect);
    EXPECT_FALSE(m_app->xr_saved_fixed_aspect);
    // Nothing is saved any more, so a second stop must leave the restored setting alone.
    EXPECT_EQ(run("xr off"), "[ok] xr off");
    EXPECT_TRUE(m_app->gpu->fixed_aspect);
}

TEST_F(XrConsole, AScreenshotShowsTheScreenInBothEyes) {
    const fs::path file = m_dir.path() / "eyes.png";
    EXPECT_EQ(run("xr on 256 128"), "[ok] xr on 256x128 (two eyes of 128x128)");
    EXPECT_EQ(run("tick 2"), "[ok] tick 2 frames");
    ASSERT_EQ(run("screenshot " + file.string()).rfind("[ok] screenshot saved to ", 0), 0u);
    const host::DecodedImage image = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(file)));
    ASSERT_EQ(image.width, 256u);
    ASSERT_EQ(image.height, 128u);
    auto pixel = [&](uint32_t x, uint32_t y) {
        const size_t at = (size_t{y} * image.width + x) * 4;
        return std::array<uint8_t, 3>{image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
    };
    // The games menu's background fills the middle of each eye; around it the room is dark.
    const std::array<uint8_t, 3> left = pixel(64, 64), right = pixel(192, 64), corner = pixel(2, 2);
    // An evenly coloured image would pass the comparisons below, so the menu must first differ
    // from the room.
    EXPECT_NE(left, corner);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(left[i], right[i], 2) << i;
    // The right eye starts at x = 128, so this is its own column 2. It matches the left eye's
    // corner: the room is drawn per eye, not stretched across both.
    EXPECT_EQ(pixel(130, 2), corner);
    EXPECT_EQ(pixel(253, 125), corner);
}

}  // namespace
}  // namespace quorvane::shell

// An agent's image placed in the console by the shell's own calls, on the GPU (lavapipe): it is
// drawn from its console row down, fitted to its rows and columns, and a scroll moves it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/gpu_test_draw.h"
#include "gpu/readback.h"
#include "host/guest_world.h"
#include "host/image_decode.h"
#include "privileged/import_table.h"
#include "shell/frame.h"
#include "shell/shell_test_app.h"

namespace quorvane::shell {
namespace {

class ConsolePreviewGpu : public ::testing::Test {
protected:
    void SetUp() override {
        gpu::test_draw::ensure_runtime_dir();
        host::AppOptions options;
        options.shell_imports = privileged::register_privileged_functions;
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/preview_shell.wasm", {}, options));
        m_app->host().agent = std::make_unique<host::AgentHandle>();
        ASSERT_OK(host::init_all_mods(m_app->world()));
        ASSERT_OK(m_app->ensure_headless_gpu());
        m_app->menu.reset();
        m_app->world().console_slide = 1.0f;
        m_app->world().console_target = 1.0f;
    }
    host::DecodedImage frame() {
        run_frame(*m_app, m_loop);
        auto png = gpu::read_back_frame_png(*m_app->gpu);
        if (!png) {
            ADD_FAILURE() << "no frame to read back";
            return {};
        }
        return TRY_OR_FAIL(host::decode_image_rgba(*png));
    }
    static bool red(const host::DecodedImage& image, uint32_t x, uint32_t y) {
        const uint8_t* px = image.pixels.data() + (size_t{y} * image.width + x) * 4;
        return px[0] > 240 && px[1] < 16 && px[2] < 16;
    }
    // The red rows of column x, as [first, last].
    static std::pair<int, int> red_span(const host::DecodedImage& image, uint32_t x) {
        int first = -1, last = -1;
        for (uint32_t y = 0; y < image.height; ++y)
            if (red(image, x, y)) {
                if (first < 0) first = static_cast<int>(y);
                last = static_cast<int>(y);
            }
        return {first, last};
    }
    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
    test_app::RecordingLoop m_loop;
};

TEST_F(ConsolePreviewGpu, AnImageStandsOnItsRowAndMovesUpWithAScroll) {
    const std::vector<uint8_t> pixels = [] {
        std::vector<uint8_t> p(64 * 32 * 4, 0);
        for (size_t i = 0; i < p.size(); i += 4) p[i] = p[i + 3] = 255;
        return p;
    }();
    m_app->host().agent->previews->push({gpu::encode_png_rgba(64, 32, pixels), "red.png", 64, 32});
    test_app::poke(*m_app, 0x200, 1);
    const host::DecodedImage placed = frame();
    ASSERT_EQ(placed.width, 1280u);
    ASSERT_EQ(placed.height, 800u);
    uint32_t blitted = 0;
    std::memcpy(&blitted, m_app->world().memory.span().data() + 0x210, 4);
    EXPECT_EQ(blitted, 6u) << "llm.preview_blit answers the rows it gave";

    // Rows of 640 / 38: the image's top is row 4. Its box is 8 columns of 16 wide and 6 rows tall,
    // so the 2:1 image is 128 wide and 64 tall.
    const double row = 800 * 0.8 / 38;
    const auto [top, bottom] = red_span(placed, 64);
    EXPECT_NEAR(top, 4 * row, 1.0);
    EXPECT_NEAR(bottom - top + 1, 64, 1.5);
    EXPECT_TRUE(red(placed, 2, static_cast<uint32_t>(std::ceil(4 * row)) + 1));
    EXPECT_TRUE(red(placed, 125, static_cast<uint32_t>(std::ceil(4 * row)) + 1));
    EXPECT_FALSE(red(placed, 131, static_cast<uint32_t>(std::ceil(4 * row)) + 1)) << "wider than 8 columns";

    // The scroll reaches the held image in the frame it was reported in.
    test_app::poke(*m_app, 0x201, 1);
    const host::DecodedImage scrolled = frame();
    const auto [moved_top, moved_bottom] = red_span(scrolled, 64);
    EXPECT_NEAR(moved_top, 2 * row, 1.0);
    EXPECT_EQ(moved_bottom - moved_top, bottom - top);
}

}  // namespace
}  // namespace quorvane::shell

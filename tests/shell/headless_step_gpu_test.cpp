/*
 * Drives the app frame by frame against an offscreen GPU target and judges the result mostly by
 * the pixels read back from it. A test picks the guest's behaviour by writing to fixed guest
 * addresses, then either calls step_frame followed by render_headless_frame, or calls run_frame,
 * which does both. The step leaves a draw list and texture changes in the host state, and
 * rendering consumes them. The split calls and run_frame release freed textures at different
 * moments, so both paths are covered.
 */
#include "shell/headless_step.h"

#include <array>
#include <cstring>

#include "gpu/gpu_state.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/readback.h"
#include "gpu/render_encode.h"
#include "host/guest_world.h"
#include "host/image_decode.h"
#include "host/texture_table.h"
#include "shell/frame.h"
#include "shell/shell_test_app.h"

namespace quorvane::shell {
namespace {

// Guest addresses that the tests write before a step to choose what the guest does in it.
// draw_mode takes draw_rect or draw_sprite, and the two flags are set to 1.
constexpr uint64_t draw_mode = 0x200;
constexpr uint64_t menu_flag = 0x202;
constexpr uint64_t free_flag = 0x205;
constexpr uint64_t texture_handle = 0x210;
constexpr uint8_t draw_rect = 1;
constexpr uint8_t draw_sprite = 2;

using Rgba = std::array<uint8_t, 4>;

// The pixel count is computed in 64 bits, so a large width times height cannot wrap. A size of
// 8193 by 1 makes 8193 pixels, or 32772 bytes, before encoding.
std::vector<uint8_t> solid_png(uint32_t width, uint32_t height, Rgba rgba) {
    std::vector<uint8_t> pixels;
    for (uint64_t i = 0; i < uint64_t{width} * height; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    return gpu::encode_png_rgba(width, height, pixels);
}

// m_dir is declared before m_app, so it is destroyed after it and the directory outlives the app
// that was built on it.
class HeadlessStepGpu : public ::testing::Test {
protected:
    void SetUp() override {
        gpu::test_draw::ensure_runtime_dir();
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/step_shell.wasm"));
        ASSERT_OK(host::init_all_mods(m_app->world()));
        ASSERT_OK(m_app->ensure_headless_gpu());
        // Starts without a menu, so a later has_value() on it shows that the guest's request
        // opened it.
        m_app->menu.reset();
    }
    host::HostState& host() { return m_app->host(); }
    // Copies the handle's four bytes in host order, which matches WebAssembly's little-endian
    // memory on a little-endian host. A failed ASSERT here returns from this helper only; the
    // calling test carries on.
    void set_texture(uint32_t handle) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&handle);
        ASSERT_TRUE(host::write_guest_memory(m_app->world(), texture_handle, {bytes, 4}));
    }
    // The last offscreen frame, decoded.
    host::DecodedImage frame() {
        auto png = gpu::read_back_frame_png(*m_app->gpu);
        if (!png) {
            // The failure has to be recorded here: checks that a pixel is not red or not green
            // would still pass on an empty image.
            ADD_FAILURE() << "no frame to read back";
            return {};
        }
        return TRY_OR_FAIL(host::decode_image_rgba(*png));
    }
    // Coordinates outside the image give four zero bytes, which count as neither red nor green. In
    // a 1280 wide image, (60, 40) starts at byte (40 * 1280 + 60) * 4 = 205040.
    static Rgba pixel(const host::DecodedImage& image, uint32_t x, uint32_t y) {
        Rgba out{};
        if (x >= image.width || y >= image.height) return out;
        std::memcpy(out.data(), image.pixels.data() + (uint64_t{y} * image.width + x) * 4, 4);
        return out;
    }
    // The bounds are strict and leave some room around the pure colour; alpha is not looked at.
    static bool is_red(Rgba p) { return p[0] > 200 && p[1] < 60 && p[2] < 60; }
    static bool is_green(Rgba p) { return p[1] > 200 && p[0] < 60 && p[2] < 60; }

    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
};

TEST_F(HeadlessStepGpu, RendersTheGuestsRectangleOffscreen) {
    test_app::poke(*m_app, draw_mode, draw_rect);
    ASSERT_OK(step_frame(*m_app));
    ASSERT_OK(render_headless_frame(*m_app, false));
    // Rendering takes the draw list, so a second render without a step has nothing left over from
    // this one.
    EXPECT_TRUE(host().frame.draw_list.empty());
    const auto image = frame();
    EXPECT_EQ(image.width, 1280u);
    EXPECT_EQ(image.height, 800u);
    // The two points after this one lie outside the rectangle on opposite sides, so filling the
    // whole target with red would fail.
    EXPECT_TRUE(is_red(pixel(image, 60, 40)));
    EXPECT_FALSE(is_red(pixel(image, 200, 200)));
    EXPECT_FALSE(is_red(pixel(image, 10, 10)));
}

TEST_F(HeadlessStepGpu, FixedAspectPublishesTheFixedScreenAndItsScale) {
    ASSERT_OK(apply_surface_size(*m_app, 1920, 1080));
    EXPECT_EQ(host().window_width, 1920u);
    EXPECT_EQ(host().window_height, 1080u);

    apply_fixed_aspect(*m_app, true);
    EXPECT_EQ(host().window_width, 1280u);
    EXPECT_EQ(host().window_height, 800u);
    // 1920 / 1280 is 1.5 and 1080 / 800 is 1.35. The smaller ratio is the one at which the fixed
    // screen fits both ways.
    EXPECT_NEAR(host().window_scale, 1.35f, 1e-5);

    // Switching back must restore the surface's real size, so the fixed size may not overwrite the
    // only record of it.
    apply_fixed_aspect(*m_app, false);
    EXPECT_EQ(host().window_width, 1920u);
    EXPECT_EQ(host().window_height, 1080u);
    EXPECT_FLOAT_EQ(host().window_scale, 1.0f);
}

TEST_F(HeadlessStepGpu, SurfaceSizeResizesTheOffscreenTarget) {
    ASSERT_OK(apply_surface_size(*m_app, 640, 480));
    // One zero side drops the whole call: the height stays 480 and does not become 300.
    ASSERT_OK(apply_surface_size(*m_app, 0, 300));  // ignored
    EXPECT_EQ(m_app->gpu->surface_config.width, 640u);
    EXPECT_EQ(m_app->gpu->surface_config.height, 480u);
    EXPECT_EQ(host().window_width, 640u);
    EXPECT_EQ(host().window_height, 480u);

    test_app::poke(*m_app, draw_mode, draw_rect);
    ASSERT_OK(step_frame(*m_app));
    ASSERT_OK(render_headless_frame(*m_app, true));
    const auto image = frame();
    EXPECT_EQ(image.width, 640u);
    EXPECT_EQ(image.height, 480u);
    EXPECT_TRUE(is_red(pixel(image, 60, 40)));
}

TEST_F(HeadlessStepGpu, FileTextureShowsItsPlaceholderThenItsPixelsAfterTheSwap) {
    auto png = solid_png(16, 16, {0, 255, 0, 255});
    test::write_text(m_dir.path() / "mods" / "leaf.png", std::string(png.begin(), png.end()));
    // Loaded here rather than by the shell, so no step can install the decoded pixels before the
    // first picture is taken: only the frame thread's flush swaps them in.
    const uint32_t handle = host().textures->load_file("leaf.png");
    ASSERT_NE(handle, 0u);
    // Pushed straight into the host's list, because asking the guest to draw would need a step.
    host().frame.draw_list.push_back(gpu::DrawOp(gpu::draw::Sprite{.texture = handle, .w = 64, .h = 64}));
    ASSERT_OK(render_headless_frame(*m_app, false));
    EXPECT_FALSE(is_green(pixel(frame(), 32, 32)));
    // The placeholder already occupies this handle on the GPU, so the decoded pixels have to
    // replace an existing entry.
    EXPECT_TRUE(m_app->gpu->textures.contains(handle));

    // Without this wait the step could run before decoding has finished, and the picture would
    // still show the placeholder.
    ASSERT_TRUE(host().textures->loaders()->wait_idle(std::chrono::seconds(10)));
    set_texture(handle);
    test_app::poke(*m_app, draw_mode, draw_sprite);
    ASSERT_OK(step_frame(*m_app));
    ASSERT_OK(render_headless_frame(*m_app, false));
    EXPECT_TRUE(is_green(pixel(frame(), 32, 32)));
    EXPECT_EQ(host().textures->info(handle), (std::pair<uint32_t, uint32_t>{16, 16}));
}

TEST_F(HeadlessStepGpu, TextureFreedDuringTheUpdateLeavesTheGpuInTheSameStep) {
    const uint32_t handle = host().textures->load(solid_png(4, 4, {0, 255, 0, 255}));
    ASSERT_NE(handle, 0u);
    set_texture(handle);
    test_app::poke(*m_app, draw_mode, draw_sprite);
    ASSERT_OK(step_frame(*m_app));
    ASSERT_OK(render_headless_frame(*m_app, false));
    ASSERT_TRUE(m_app->gpu->textures.contains(handle));
    EXPECT_TRUE(is_green(pixel(frame(), 32, 32)));

    test_app::poke(*m_app, free_flag, 1);
    ASSERT_OK(step_frame(*m_app));
    // Checked before rendering: step_frame itself drops the GPU copy when the guest frees the
    // texture.
    EXPECT_FALSE(m_app->gpu->textures.contains(handle));
    // The test leaves draw_mode on the sprite, so this render must not bring the freed handle
    // back.
    ASSERT_OK(render_headless_frame(*m_app, false));
    EXPECT_FALSE(m_app->gpu->textures.contains(handle));
    EXPECT_FALSE(is_green(pixel(frame(), 32, 32)));
}

TEST_F(HeadlessStepGpu, WindowedFrameDiscardsTheGamesPictureWhenItLeavesForTheMenu) {
    ASSERT_OK(host::load_mod_bytes(m_app->core(), "game", test_app::fixture_bytes("shell/step_mod.wasm")));
    m_app->core().nav.push_back("game");
    test_app::RecordingLoop loop;
    test_app::poke(*m_app, draw_mode, draw_rect);
    run_frame(*m_app, loop);
    EXPECT_TRUE(is_red(pixel(frame(), 100, 75)));
    // The rectangle and the back chip's six.
    EXPECT_EQ(m_app->renderer->last_plan().quad_instances.size(), 7u);

    test_app::poke(*m_app, menu_flag, 1);
    run_frame(*m_app, loop);
    EXPECT_TRUE(m_app->menu.has_value());
    // Two frames for two run_frame calls: the discarded game picture is not counted as a frame of
    // its own.
    EXPECT_EQ(m_app->renderer->frame_count(), 2u);
    // The menu's own frame, without the game's rectangle.
    const auto image = frame();
    EXPECT_FALSE(is_red(pixel(image, 100, 75)));
    const Rgba menu_background = pixel(image, 1000, 90);
    EXPECT_LT(menu_background[0], 80);
    EXPECT_LT(menu_background[2], 100);
}

TEST_F(HeadlessStepGpu, WindowedFrameDrawsTextureFreedInTheSameUpdateThenReleasesIt) {
    const uint32_t handle = host().textures->load(solid_png(4, 4, {0, 255, 0, 255}));
    set_texture(handle);
    test_app::poke(*m_app, draw_mode, draw_sprite);
    test_app::poke(*m_app, free_flag, 1);
    test_app::RecordingLoop loop;
    run_frame(*m_app, loop);
    // run_frame draws before it releases, so a sprite queued in the same update as the free still
    // appears. step_frame alone releases within the step.
    EXPECT_TRUE(is_green(pixel(frame(), 32, 32)));
    EXPECT_FALSE(m_app->gpu->textures.contains(handle));
    EXPECT_TRUE(host().textures->take_freed_handles().empty());
}

TEST_F(HeadlessStepGpu, HiddenWindowRendersNothingUntilShownAgain) {
    test_app::RecordingLoop loop;
    test_app::poke(*m_app, draw_mode, draw_rect);
    host().window_visible = false;
    run_frame(*m_app, loop);
    EXPECT_FALSE(gpu::read_back_frame_png(*m_app->gpu).has_value());
    // A hidden window skips the rendering but still records a sample in the frame statistics.
    EXPECT_EQ(m_app->frame_stats.samples.size(), 1u);

    host().window_visible = true;
    run_frame(*m_app, loop);
    EXPECT_TRUE(is_red(pixel(frame(), 60, 40)));
    // The lower bound works out at 12,288,000 bytes.
    EXPECT_GT(m_app->frame_stats.samples.back().gpu_bytes, uint64_t{1280} * 800 * 12);
}

TEST_F(HeadlessStepGpu, WindowedFrameUploadsPreviewsAndSkipsBadOnes) {
    test::LogCapture logs;
    test_app::RecordingLoop loop;
    host().preview_blits.push_back({solid_png(1, 1, {9, 9, 9, 255}), 0, 4, 10});
    // The second and third entries must fail, one for not being a PNG and one for its width. The
    // fourth follows them to show that a failure does not stop the queue.
    host().preview_blits.push_back({{'n', 'o', 't', ' ', 'p', 'n', 'g'}, 0, 4, 10});
    host().preview_blits.push_back({solid_png(8193, 1, {9, 9, 9, 255}), 0, 4, 10});
    host().preview_blits.push_back({solid_png(2, 3, {9, 9, 9, 255}), 50, 4, 10});
    run_frame(*m_app, loop);
    // Held by reference, so the later checks see the list as each following frame leaves it.
    auto& overlays = m_app->renderer->screenshot_overlays();
    ASSERT_EQ(overlays.size(), 2u);
    EXPECT_EQ(overlays[0].placement.width, 1u);
    EXPECT_EQ(overlays[1].placement.width, 2u);
    EXPECT_EQ(overlays[1].placement.height, 3u);
    EXPECT_EQ(overlays[1].placement.top, 50);
    EXPECT_EQ(logs.matching("failed to upload overlay: ").size(), 2u);
    EXPECT_EQ(logs.count_exact("failed to upload overlay: unreasonable png dimensions: 8193x1"), 1u);
    EXPECT_TRUE(host().preview_blits.empty());

    // Scrolling by 10 moves the second up to 40 and the first out of the band.
    host().preview_scroll = 10;
    run_frame(*m_app, loop);
    ASSERT_EQ(overlays.size(), 1u);
    EXPECT_EQ(overlays[0].placement.top, 40);
    // The scroll is a one-time offset: it is cleared once applied, or the next frame would move
    // the overlays again.
    EXPECT_EQ(host().preview_scroll, 0);

    host().clear_previews = true;
    run_frame(*m_app, loop);
    EXPECT_TRUE(overlays.empty());
    EXPECT_FALSE(host().clear_previews);
}

}  // namespace
}  // namespace quorvane::shell

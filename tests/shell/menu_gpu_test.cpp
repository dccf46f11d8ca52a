// The games menu and the preview images on the GPU (lavapipe): the menu's textures across
// returns to the menu, and preview PNGs of every colour type reaching the picture as 8-bit RGBA.
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gpu/gpu_state.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/readback.h"
#include "gpu/render_encode.h"
#include "host/guest_world.h"
#include "host/image_decode.h"
#include "host/texture_table.h"
#include "shell/frame.h"
#include "shell/mod_selector.h"
#include "shell/navigation.h"
#include "shell/shell_test_app.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

// A PNG of one colour in the given libpng colour type and bit depth. `samples` are the raw
// sample values of one pixel (for a palette image, the index).
std::vector<uint8_t> encode_png(int colour_type, int depth, uint32_t w, uint32_t h, std::vector<uint16_t> samples,
                                std::vector<png_color> palette = {}, std::vector<uint8_t> trns = {}) {
    // Bytes gather here through the write callback below, so no file is involved. An empty vector
    // stands for a failed encode, which the preview test checks before it uses the data.
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back to this point. The branch then frees both structs
    // and returns an empty vector.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, size_t n) {
            auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
            v->insert(v->end(), data, data + n);
        },
        nullptr);
    // Header, palette and transparency have to be set before png_write_info, which writes those
    // chunks ahead of the pixel rows.
    png_set_IHDR(png, info, w, h, depth, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!palette.empty()) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!trns.empty()) png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
    png_write_info(png, info);
    const size_t bytes_per_sample = depth == 16 ? 2 : 1;
    std::vector<uint8_t> row(w * samples.size() * bytes_per_sample);
    if (depth < 8) {
        // Packed: one sample (a palette index or grey level) repeated across each byte.
        uint8_t packed = 0;
        // Each turn shifts the byte by one sample and adds the sample again. For depth 2 and index
        // 2 the value runs 2, 10, 42, 170, which is binary 10101010: four pixels of index 2.
        for (int bit = 0; bit < 8; bit += depth) packed = static_cast<uint8_t>(packed << depth | samples[0]);
        // The row length is rounded up to whole bytes: 8 pixels of 2 bits give (16 + 7) / 8 = 2.
        // The assign replaces the unpacked size chosen above.
        row.assign((w * depth + 7) / 8, packed);
        for (uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        return out;
    }
    for (uint32_t x = 0; x < w; ++x)
        for (size_t s = 0; s < samples.size(); ++s) {
            // Samples are interleaved pixel by pixel. In a 16-bit RGB row, the green sample of
            // pixel 1 starts at byte (1 * 3 + 1) * 2 = 8.
            uint8_t* at = row.data() + (x * samples.size() + s) * bytes_per_sample;
            if (depth == 16) {
                // PNG stores 16-bit samples with the high byte first, whatever the byte order of
                // the machine.
                at[0] = static_cast<uint8_t>(samples[s] >> 8);
                at[1] = static_cast<uint8_t>(samples[s]);
            } else {
                at[0] = static_cast<uint8_t>(samples[s]);
            }
        }
    // The picture has one colour, so the same row buffer serves for each line.
    for (uint32_t y = 0; y < h; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

class MenuGpu : public ::testing::Test {
protected:
    // The app has to exist before its mods are initialised and its headless GPU is created. The
    // tests can then run frames and read them back without a window.
    void SetUp() override {
        gpu::test_draw::ensure_runtime_dir();
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/step_shell.wasm"));
        ASSERT_OK(host::init_all_mods(m_app->world()));
        ASSERT_OK(m_app->ensure_headless_gpu());
    }
    host::HostState& host() { return m_app->host(); }
    // Reads the last frame back as a PNG and decodes it to RGBA. Without a frame it records a
    // failure and returns an empty image, so callers check the size before they index pixels.
    host::DecodedImage frame() {
        auto png = gpu::read_back_frame_png(*m_app->gpu);
        if (!png) {
            ADD_FAILURE() << "no frame to read back";
            return {};
        }
        return TRY_OR_FAIL(host::decode_image_rgba(*png));
    }
    // Declared before the app, so it is destroyed after it: the folder outlives the app that was
    // made from it.
    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
    test_app::RecordingLoop m_loop;
};

TEST_F(MenuGpu, TenReturnsToTheMenuKeepTheTextureCounts) {
    // The menu's asset folder is found under the working folder; the test binary's own folder
    // holds none.
    ASSERT_FALSE(fs::exists(test::build_dir() / "assets" / "menu"));
    // Must come before build_mod_selector, because the menu looks for its pictures relative to the
    // working folder.
    fs::current_path(m_dir.path());
    for (const std::string game : {"alpha", "beta"}) {
        test_app::install_game(m_dir, game);
        std::vector<uint8_t> pixels(16 * 10 * 4, 200);
        const auto png = gpu::encode_png_rgba(16, 10, pixels);
        for (const std::string folder : {"keyart", "logos"}) {
            fs::create_directories(m_dir.path() / "assets" / "menu" / folder);
            test::write_text(m_dir.path() / "assets" / "menu" / folder / (game + ".png"), std::string(png.begin(), png.end()));
        }
    }
    build_mod_selector(*m_app);
    ASSERT_EQ(m_app->menu->entries.size(), 2u);
    // Two games with one key art and one logo each make four textures.
    ASSERT_EQ(m_app->menu->textures.handles().size(), 4u);
    run_frame(*m_app, m_loop);
    // Both baselines are taken after a menu frame, and the loop compares after a menu frame too,
    // so equal states are measured.
    const size_t table = host().textures->live_count();
    const size_t gpu = m_app->gpu->textures.size();
    EXPECT_GE(gpu, 4u);

    // Comparing for equality catches textures left behind by a visit as well as textures lost by
    // it. Ten rounds make even a leak of one texture per visit visible.
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        ASSERT_OK(open_game_by_name(*m_app, "alpha"));
        run_frame(*m_app, m_loop);
        return_to_menu(*m_app);
        run_frame(*m_app, m_loop);
        EXPECT_EQ(host().textures->live_count(), table);
        EXPECT_EQ(m_app->gpu->textures.size(), gpu);
    }
}

TEST_F(MenuGpu, PreviewsOfEveryPngColourTypeUploadAsEightBitRgba) {
    m_app->menu.reset();
    struct Case {
        std::string name;
        std::vector<uint8_t> png;
        std::array<int, 3> rgb;
    };
    // Grey samples must spread to three equal channels. For the 16-bit cases the expected value is
    // the high byte: 0xC8FF becomes 0xC8, whether the low byte is cut off or the sample is scaled
    // by 1/257 and rounded.
    const Case cases[] = {
        {"palette", encode_png(PNG_COLOR_TYPE_PALETTE, 8, 8, 4, {1}, {{0, 0, 0}, {200, 40, 90}}), {200, 40, 90}},
        {"palette, 2-bit", encode_png(PNG_COLOR_TYPE_PALETTE, 2, 8, 4, {2}, {{0, 0, 0}, {1, 1, 1}, {30, 180, 220}}),
         {30, 180, 220}},
        {"grey", encode_png(PNG_COLOR_TYPE_GRAY, 8, 8, 4, {150}), {150, 150, 150}},
        {"grey with alpha", encode_png(PNG_COLOR_TYPE_GRAY_ALPHA, 8, 8, 4, {90, 255}), {90, 90, 90}},
        {"16-bit rgb", encode_png(PNG_COLOR_TYPE_RGB, 16, 8, 4, {0xC8FF, 0x3C00, 0x64AA}), {0xC8, 0x3C, 0x64}},
        {"16-bit grey", encode_png(PNG_COLOR_TYPE_GRAY, 16, 8, 4, {0x6E12}), {0x6E, 0x6E, 0x6E}},
    };
    // Current and target position are equal, so the console is not sliding while the pictures are
    // compared.
    m_app->world().console_slide = 1.0f;
    m_app->world().console_target = 1.0f;
    // The shell draws its rectangle at (16, 16): a frame that draws nothing has no pass for the
    // previews to join.
    test_app::poke(*m_app, 0x200, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.png.empty());
        test::LogCapture logs;
        // Drops the preview of the case before, so that exactly one overlay is expected after the
        // frame.
        host().clear_previews = true;
        host().preview_blits.push_back({c.png, 0, 4, 40});
        run_frame(*m_app, m_loop);
        EXPECT_EQ(logs.count("failed to upload overlay"), 0u) << logs.all();
        ASSERT_EQ(m_app->renderer->screenshot_overlays().size(), 1u);
        EXPECT_EQ(m_app->renderer->screenshot_overlays()[0].placement.width, 8u);
        const host::DecodedImage image = frame();
        ASSERT_GT(image.width, 4u);
        // Pixel (2, 2) is inside the 8 × 4 preview and clear of the shell's rectangle at (16, 16).
        // Rows are tightly packed at four bytes a pixel. Alpha is not compared.
        const uint8_t* px = image.pixels.data() + (2 * image.width + 2) * 4;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(px[k], c.rgb[k], 2) << "channel " << k;
    }
}

TEST_F(MenuGpu, FortyPreviewsKeepTheNewestThirtyTwo) {
    m_app->menu.reset();
    for (uint32_t i = 1; i <= 40; ++i) {
        // The width serves as the identity of a preview: number i is i pixels wide and one pixel
        // high.
        std::vector<uint8_t> pixels(size_t{i} * 4, 255);
        host().preview_blits.push_back({gpu::encode_png_rgba(i, 1, pixels), 0, 4, 10});
    }
    run_frame(*m_app, m_loop);
    const auto& overlays = m_app->renderer->screenshot_overlays();
    ASSERT_EQ(overlays.size(), 32u);
    // Of the widths 1 to 40, the first eight are dropped. The rest keep their order, so slot 0
    // holds width 9 and slot 31 holds width 40.
    for (uint32_t k = 0; k < 32; ++k) EXPECT_EQ(overlays[k].placement.width, 9u + k);
}

}  // namespace
}  // namespace quorvane::shell

// A texture loaded from a file and drawn in a window: the frames before its decode is swapped
// in show the transparent placeholder, the frame whose flush swaps it shows the file's pixels.
// The window's pixels are read back from the X server, as a player would see them.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/subprocess.h"
#include "gpu/device.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "gpu/gpu_upkeep.h"
#include "gpu/readback.h"
#include "gpu/render_encode.h"
#include "gpu/surface_size.h"
#include "host/image_decode.h"
#include "host/texture_table.h"
#include "support/test_support.h"
#include "support/xvfb_server.h"

// Last: Xlib's macros (None, Bool, Status, …) would break the headers above.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#undef None
#undef Bool
#undef Status
#undef Success

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gpu::DrawOp;
namespace draw = gpu::draw;

constexpr uint32_t window_width = 320;
constexpr uint32_t window_height = 200;
// How often the window is read before a presented frame counts as never shown. Each read is a
// whole run of `import`, so this bounds the wait without a clock.
constexpr int max_window_reads = 40;
constexpr auto import_time_limit = 20s;
constexpr uint32_t png_side = 64;

std::array<int, 4> pixel(const host::DecodedImage& image, uint32_t x, uint32_t y) {
    const size_t i = (size_t{y} * image.width + x) * 4;
    return {image.pixels[i], image.pixels[i + 1], image.pixels[i + 2], image.pixels[i + 3]};
}

// The window's contents as the X server holds them, read by ImageMagick's import.
Result<host::DecodedImage> read_window(const std::string& display, unsigned long window) {
    core::Command cmd;
    cmd.program = "import";
    cmd.args = {"-display", display, "-window", std::to_string(window), "png:-"};
    core::RunOptions options;
    options.time_limit = import_time_limit;
    const core::Output out = TRY_CTX(core::Subprocess::run(cmd, options), "running import");
    if (!out.status.success()) return Error::msg("import: {}: {}", out.status.to_string(), out.err);
    return host::decode_image_rgba(
        std::span(reinterpret_cast<const uint8_t*>(out.out.data()), out.out.size()));
}

// The host's texture table as the GPU upload reads it.
class HostTextures final : public gpu::TextureSource {
public:
    explicit HostTextures(const host::TextureTable& table) : m_table(table) {}
    std::optional<gpu::CpuTexture> live_texture(uint32_t handle) const override {
        const host::TextureSlot* slot = m_table.get(handle);
        if (!slot) return std::nullopt;
        gpu::CpuTexture t{slot->width, slot->height, {}, slot->nearest};
        if (uint64_t{slot->width} * slot->height * 4 <= slot->pixels.size()) t.pixels = slot->pixels;
        return t;
    }

private:
    const host::TextureTable& m_table;
};

class NoRenderTargets final : public gpu::RenderTargetTable {
public:
    std::optional<gpu::TargetSize> live_render_target(uint32_t) const override { return std::nullopt; }
};

// The left half magenta, the right half yellow.
std::vector<uint8_t> two_colour_png() {
    std::vector<uint8_t> rgba(size_t{png_side} * png_side * 4);
    for (uint32_t y = 0; y < png_side; ++y)
        for (uint32_t x = 0; x < png_side; ++x) {
            uint8_t* p = &rgba[(size_t{y} * png_side + x) * 4];
            p[0] = 255;
            p[1] = x < png_side / 2 ? 0 : 255;
            p[2] = x < png_side / 2 ? 255 : 0;
            p[3] = 255;
        }
    return gpu::encode_png_rgba(png_side, png_side, rgba);
}

class TextureSwapWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // A server of its own, so no other window test's window can cover this one.
        m_display.emplace(TRY_OR_FAIL(test::XvfbServer::start("640x480x24")));
        m_display->use();
        test::use_private_runtime_dir(m_runtime.path());
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        m_window = SDL_CreateWindow("quorvane-texture-swap", 0, 0, window_width, window_height, SDL_WINDOW_SHOWN);
        ASSERT_NE(m_window, nullptr) << SDL_GetError();
        SDL_VERSION(&m_info.version);
        ASSERT_TRUE(SDL_GetWindowWMInfo(m_window, &m_info)) << SDL_GetError();
        ASSERT_EQ(m_info.subsystem, SDL_SYSWM_X11);
        gpu::Instance instance = TRY_OR_FAIL(gpu::create_instance());
        gpu::Surface surface = TRY_OR_FAIL(
            gpu::create_xlib_surface(instance.get(), m_info.info.x11.display, m_info.info.x11.window));
        m_gpu = TRY_OR_FAIL(gpu::create_window_gpu(std::move(instance), std::move(surface),
                                                   gpu::SurfaceColorPolicy::ModernLinear));
        gpu::resize_surface(*m_gpu, window_width, window_height);
    }
    void TearDown() override {
        m_renderer.reset();
        m_gpu.reset();
        if (m_window) SDL_DestroyWindow(m_window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        m_display.reset();  // the surface and the window go before the server
    }

    // The texture steps of one window frame, in the frame loop's order, then render and present.
    // Returns the handles the flush swapped in.
    std::vector<uint32_t> run_frame(host::TextureTable& table, const std::vector<DrawOp>& ops) {
        table.release_uploaded_pixels(std::exchange(m_gpu->uploaded_texture_handles, {}));
        std::vector<uint32_t> swapped = table.flush_async();
        for (uint32_t handle : swapped)
            if (auto old = gpu::take_gpu_texture(m_gpu->textures, handle)) gpu::drop_gpu_texture(std::move(*old));
        const HostTextures textures(table);
        const NoRenderTargets targets;
        gpu::upload_named_resources(*m_gpu, ops, textures, targets);
        auto r = m_renderer->render_frame(*m_gpu, ops, false, m_fonts, m_atlas, 0, 0, false, nullptr);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
        // Where presenting waits for the drawing, the next frame step's start presents the frame
        // once it is drawn.
        (void)gpu::frame_may_start(*m_gpu, std::chrono::seconds(10));
        return swapped;
    }

    // The window once it shows the frame whose corner marker has `marker`'s colour.
    std::optional<host::DecodedImage> window_showing(std::array<int, 4> marker) {
        for (int i = 0; i < max_window_reads; ++i) {
            auto image = read_window(m_display->name(), m_info.info.x11.window);
            if (!image.ok()) {
                ADD_FAILURE() << "reading the window: " << image.error().to_string();
                return std::nullopt;
            }
            if (image->width == window_width && image->height == window_height && pixel(*image, 2, 2) == marker)
                return std::move(*image);
        }
        ADD_FAILURE() << "the presented frame never reached the window";
        return std::nullopt;
    }

    test::TempDir m_dir;
    test::TempDir m_runtime;
    std::optional<test::XvfbServer> m_display;
    SDL_Window* m_window = nullptr;
    SDL_SysWMinfo m_info{};
    std::unique_ptr<gpu::GpuState> m_gpu;
    std::unique_ptr<gpu::FrameRenderer> m_renderer = std::make_unique<gpu::FrameRenderer>();
    gpu::FontTable m_fonts;
    gpu::GlyphAtlas m_atlas;
};

TEST_F(TextureSwapWindow, ShowsThePlaceholderThenTheFilesPixels) {
    const fs::path mods = m_dir.path() / "mods";
    fs::create_directories(mods / "art");
    const auto png = two_colour_png();
    host::TextureTable table(mods, host::TextureLoaderPool::start(2));
    const std::array<int, 4> blue{0, 0, 255, 255}, magenta{255, 0, 255, 255}, yellow{255, 255, 0, 255};

    // Blue background; the corner marker says which frame the window shows. Every frame gets a
    // marker of its own, since presentation may lag the frame that was rendered.
    const std::array<float, 3> load_markers[] = {{1, 0, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}, {1, 0, 1}};
    const std::array<float, 3> swap_marker{0, 1, 0};
    uint32_t handle = 0;
    auto frame = [&](std::array<float, 3> marker) {
        return std::vector<DrawOp>{draw::Clear{.b = 1, .a = 1},
                                   draw::Rect{.w = 6, .h = 6, .r = marker[0], .g = marker[1], .b = marker[2], .a = 1},
                                   draw::Sprite{.texture = handle, .x = 96, .y = 52, .w = 128, .h = 96}};
    };
    auto bytes = [](std::array<float, 3> marker) {
        return std::array<int, 4>{int(marker[0] * 255), int(marker[1] * 255), int(marker[2] * 255), 255};
    };

    // The frame of the load. Its flush runs right after the load, but a loader may still win
    // that race on a busy machine; then that frame already draws the pixels and the load is
    // tried again with a fresh file.
    bool drawn_before_decode = false;
    std::array<float, 3> marker{};
    for (size_t attempt = 0; attempt < std::size(load_markers) && !drawn_before_decode; ++attempt) {
        const std::string name = "art/swap" + std::to_string(attempt) + ".png";
        std::ofstream(mods / name, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
        handle = table.load_file(name);
        ASSERT_NE(handle, 0u);
        marker = load_markers[attempt];
        drawn_before_decode = run_frame(table, frame(marker)).empty();
    }
    ASSERT_TRUE(drawn_before_decode) << "every decode finished before the frame of its load";
    ASSERT_TRUE(m_gpu->textures.count(handle));
    EXPECT_EQ(m_gpu->textures.at(handle).width, 1u);
    auto placeholder = window_showing(bytes(marker));
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(pixel(*placeholder, 96 + 32, 52 + 48), blue);  // the transparent placeholder shows the clear
    EXPECT_EQ(pixel(*placeholder, 96 + 96, 52 + 48), blue);

    ASSERT_TRUE(table.loaders()->wait_idle(std::chrono::seconds(10)));
    const auto swapped = run_frame(table, frame(swap_marker));
    ASSERT_EQ(swapped, std::vector<uint32_t>{handle});
    ASSERT_TRUE(m_gpu->textures.count(handle)) << "the swapped-in pixels were not uploaded";
    EXPECT_EQ(m_gpu->textures.at(handle).width, png_side);
    auto pixels = window_showing(bytes(swap_marker));
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixel(*pixels, 96 + 32, 52 + 48), magenta);
    EXPECT_EQ(pixel(*pixels, 96 + 96, 52 + 48), yellow);
    EXPECT_EQ(pixel(*pixels, 40, 100), blue);
}

}  // namespace
}  // namespace quorvane::shell

// A texture loaded from a file and drawn in a window: the frames before its decode is swapped
// in show the transparent placeholder, the frame whose flush swaps it shows the file's pixels.
// The window's pixels are read back from the X server, as a player would see them.
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/device.h"
#include "gpu/font_table.h"
#include "gpu/glyph_atlas.h"
#include "gpu/gpu_test_draw.h"
#include "gpu/gpu_upkeep.h"
#include "gpu/readback.h"
#include "gpu/render_encode.h"
#include "gpu/surface_size.h"
#include "host/texture_table.h"
#include "support/test_support.h"

// Last: Xlib's macros (None, Bool, Status, …) would break the headers above.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#undef None
#undef Bool
#undef Status
#undef Success

extern char** environ;

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using host::DrawOp;
namespace draw = host::draw;

constexpr uint32_t window_width = 320;
constexpr uint32_t window_height = 200;
// Window tests share one X display; the others open theirs at the origin. An overlapped part
// of a window has no contents to read back, so this one stays clear of them, well inside even
// a 1280 × 1024 screen (a window partly off screen cannot be read at all).
constexpr int window_x = 900;
constexpr int window_y = 700;
// How often the window is read before a presented frame counts as never shown. Each read is a
// whole run of `import`, so this bounds the wait without a clock.
constexpr int max_window_reads = 40;
constexpr const char* import_time_limit_s = "20";
constexpr int max_load_attempts = 10;
constexpr uint32_t png_side = 64;

struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
    std::array<int, 4> at(uint32_t x, uint32_t y) const {
        const size_t i = (size_t{y} * width + x) * 4;
        return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
    }
};

std::optional<Image> read_png(const fs::path& file) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, file.c_str())) return std::nullopt;
    img.format = PNG_FORMAT_RGBA;
    Image out{img.width, img.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
    if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) return std::nullopt;
    return out;
}

// ImageMagick's import reads the window's contents from the X server into a PNG file; the
// coreutils time limit keeps a stuck server from hanging the test.
std::optional<Image> read_window(unsigned long window, const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    const std::string id = std::to_string(window);
    const std::string out = "png:" + file.string();
    std::vector<char*> argv{const_cast<char*>("timeout"), const_cast<char*>(import_time_limit_s),
                            const_cast<char*>("import"), const_cast<char*>("-window"),
                            const_cast<char*>(id.c_str()), const_cast<char*>(out.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "timeout", nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return read_png(file);
}

// The host's texture table as the GPU upload reads it.
class HostTextures final : public gpu::TextureTable {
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
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        gpu::test_draw::ensure_runtime_dir();
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
        m_window = SDL_CreateWindow("quorvane-texture-swap", window_x, window_y, window_width, window_height, SDL_WINDOW_SHOWN);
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
        return swapped;
    }

    // The window once it shows the frame whose corner marker has `marker`'s colour.
    std::optional<Image> window_showing(std::array<int, 4> marker) {
        for (int i = 0; i < max_window_reads; ++i) {
            auto image = read_window(m_info.info.x11.window, m_dir.path() / "window.png");
            if (!image) {
                ADD_FAILURE() << "import could not read the window";
                return std::nullopt;
            }
            if (image->width == window_width && image->height == window_height && image->at(2, 2) == marker)
                return image;
        }
        ADD_FAILURE() << "the presented frame never reached the window";
        return std::nullopt;
    }

    test::TempDir m_dir;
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

    // Blue background; the corner marker says which frame the window shows.
    uint32_t handle = 0;
    auto frame = [&](float marker_r, float marker_g) {
        return std::vector<DrawOp>{draw::Clear{.b = 1, .a = 1},
                                   draw::Rect{.w = 6, .h = 6, .r = marker_r, .g = marker_g, .a = 1},
                                   draw::Sprite{.texture = handle, .x = 96, .y = 52, .w = 128, .h = 96}};
    };

    // The frame of the load. Its flush runs right after the load, but a loader may still win
    // that race on a busy machine; then that frame already draws the pixels and the load is
    // tried again with a fresh file.
    bool drawn_before_decode = false;
    for (int attempt = 0; attempt < max_load_attempts && !drawn_before_decode; ++attempt) {
        const std::string name = "art/swap" + std::to_string(attempt) + ".png";
        std::ofstream(mods / name, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
        handle = table.load_file(name);
        ASSERT_NE(handle, 0u);
        drawn_before_decode = run_frame(table, frame(1, 0)).empty();
    }
    ASSERT_TRUE(drawn_before_decode) << "every decode finished before the frame of its load";
    ASSERT_TRUE(m_gpu->textures.count(handle));
    EXPECT_EQ(m_gpu->textures.at(handle).width, 1u);
    auto placeholder = window_showing({255, 0, 0, 255});
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->at(96 + 32, 52 + 48), blue);  // the transparent placeholder shows the clear
    EXPECT_EQ(placeholder->at(96 + 96, 52 + 48), blue);

    ASSERT_TRUE(table.loaders()->wait_idle(std::chrono::seconds(10)));
    const auto swapped = run_frame(table, frame(0, 1));
    ASSERT_EQ(swapped, std::vector<uint32_t>{handle});
    EXPECT_EQ(m_gpu->textures.at(handle).width, png_side);
    auto pixels = window_showing({0, 255, 0, 255});
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->at(96 + 32, 52 + 48), magenta);
    EXPECT_EQ(pixels->at(96 + 96, 52 + 48), yellow);
    EXPECT_EQ(pixels->at(40, 100), blue);
}

}  // namespace
}  // namespace quorvane::shell

// The libraries only some runs use are opened when first needed, not linked: a run that draws
// SVG colour glyphs (through the helper beside the executable) or a JPEG XL texture still shows
// them, and the executable does not name those libraries; one that cannot be opened fails only
// what needs it (a window without SDL).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/subprocess.h"
#include "desktop/storage_shell_run.h"
#include "exe_folder.h"
#include "host/image_decode.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(LazyLibraries, TheExecutableLinksNoneOfThem) {
    core::Command command;
    command.program = "readelf";
    command.args = {"--dynamic", (test::build_dir() / "quorvane").string()};
    auto out = TRY_OR_FAIL(core::Subprocess::run(command, {}));
    ASSERT_EQ(out.status.code, 0) << out.err;
    ASSERT_NE(out.out.find("(NEEDED)"), std::string::npos) << out.out;
    for (const char* soname :
         {"librsvg", "libcairo", "libgio", "libgobject", "libglib", "libcurl", "libjxl", "libSDL2"})
        EXPECT_EQ(out.out.find(soname), std::string::npos) << soname << " is linked:\n" << out.out;
}

// A machine whose dynamic loader finds a libSDL2-2.0.so.0 that is no library: the window mode
// ends with an error naming it, and a headless run that asks for sound runs silent.
TEST(LazyLibraries, WithoutSdlTheWindowModeNamesTheLibrary) {
    test::ExeFolder folder;
    folder.add_shell("desktop/shell_quits.wasm");
    const fs::path broken = folder.path() / "broken";
    fs::create_directories(broken);
    test::write_text(broken / "libSDL2-2.0.so.0", "");
    const std::pair<std::string, std::string> no_sdl{"LD_LIBRARY_PATH", broken.string()};

    core::Output window = folder.run({}, std::string(), {no_sdl});
    EXPECT_EQ(window.status.code, 1) << window.err;
    EXPECT_NE(window.err.find("starting SDL video"), std::string::npos) << window.err;
    EXPECT_NE(window.err.find("cannot load libSDL2-2.0.so.0: "), std::string::npos) << window.err;

    core::Output headless = folder.run({"--headless"}, "q\n", {no_sdl, {"SDL_AUDIODRIVER", "disk"}});
    EXPECT_EQ(headless.status.code, 0) << headless.err;
    EXPECT_EQ(headless.out, "[ok] bye\n") << headless.err;
}

TEST(LazyLibraries, ARunDrawingSvgColourGlyphsShowsThemInColour) {
    test::ExeFolder folder;
    folder.add_shell("desktop/colour_text_shell.wasm");
    const auto autoload = folder.add_quiet_game();
    const fs::path shot = folder.path() / "shot.png";
    core::Output out = folder.run({"--headless"}, "tick 2\nscreenshot " + shot.string() + "\nq\n", {autoload});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out.rfind("[ok] tick 2 frames\n[ok] screenshot saved to ", 0), 0u) << out.out << out.err;
    EXPECT_EQ(out.err.find("cannot load"), std::string::npos) << out.err;

    // White text in a face of colour glyphs: the letters keep their own colours.
    auto image = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(shot)));
    ASSERT_EQ(image.width, 1280u);
    size_t coloured = 0;
    for (uint32_t y = 200; y < 340; ++y) {
        for (uint32_t x = 100; x < 800; ++x) {
            const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
            const int hi = std::max({p[0], p[1], p[2]});
            const int lo = std::min({p[0], p[1], p[2]});
            if (hi - lo > 80) ++coloured;
        }
    }
    EXPECT_GT(coloured, 20000u) << "the letters show no colour";
}

// The texture loader decodes on its worker threads, so libjxl is first opened there.
TEST(LazyLibraries, ARunShowsAJpegXlTexture) {
    test::ExeFolder folder;
    folder.add_shell("desktop/jxl_texture_shell.wasm");
    const auto autoload = folder.add_quiet_game();
    fs::copy_file(test::fixture_source("desktop/sky_square.jxl"), folder.path() / "mods" / "sky_square.jxl");
    const fs::path shot = folder.path() / "shot.png";
    core::Output out = folder.run({"--headless"}, "settle-assets\nscreenshot " + shot.string() + "\nq\n", {autoload});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out.rfind("[ok] settle-assets ", 0), 0u) << out.out << out.err;
    EXPECT_NE(out.out.find("[ok] screenshot saved to "), std::string::npos) << out.out << out.err;

    // The square's one colour fills the sprite, scaled from 32 to 256 pixels a side.
    auto image = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(shot)));
    ASSERT_EQ(image.width, 1280u);
    const uint8_t sky[3] = {40, 160, 220};
    size_t off = 0;
    for (uint32_t y = 210; y < 446; ++y) {
        for (uint32_t x = 210; x < 446; ++x) {
            const uint8_t* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 4];
            for (int c = 0; c < 3; ++c)
                if (std::abs(p[c] - sky[c]) > 3) {
                    ++off;
                    break;
                }
        }
    }
    EXPECT_EQ(off, 0u) << "pixels of the sprite are not the texture's colour";
}

// A run whose dynamic loader finds a libcurl.so.4 that is no library, as where it is damaged.
class UnloadableCurl : public test::StorageShellRun {
protected:
    UnloadableCurl()
        : StorageShellRun("desktop/shell_fetch_storage.wasm", "fetch.url", "fetch.result", "http_test_server.py") {}
    void start_without_curl(const std::string& url) {
        const fs::path broken = m_folder.path() / "broken";
        fs::create_directories(broken);
        test::write_text(broken / "libcurl.so.4", "");
        test::write_text(storage() / m_request_key, url);
        core::Command command = m_folder.command({"--headless"});
        command.set_env("LD_LIBRARY_PATH", broken.string());
        auto started = core::Subprocess::start(command);
        ASSERT_TRUE(started.ok()) << started.error().to_string();
        m_run.emplace(std::move(started).value());
    }
};

TEST_F(UnloadableCurl, AFetchFailsWithTheReasonAndTheRunGoesOn) {
    start_without_curl(m_server.url("/status/201"));
    auto stored = result();
    ASSERT_TRUE(stored);
    EXPECT_EQ(int32_t(test::stored_word(*stored, 0)), -1);
    EXPECT_EQ(say("tick 2"), "[ok] tick 2 frames");
    auto status = quit();
    EXPECT_EQ(status.code, 0) << m_run->stderr_text();
    EXPECT_NE(m_run->stderr_text().find("http_fetch handle 1 errored: send: cannot load libcurl.so.4: "),
              std::string::npos)
        << m_run->stderr_text();
}

}  // namespace
}  // namespace quorvane

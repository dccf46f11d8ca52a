// A fixture game of guest GPU objects run headless by the built executable: a custom shader over
// a render target, compute stepping two state textures into a colour texture a sprite shows, and
// a broken shader refused with Dawn's text while the game runs on.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <string>

#include "console_session.h"
#include "exe_folder.h"
#include "screenshot_probes.h"
#include "host/image_decode.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr int tolerance = 8;

int srgb_byte(double linear) {
    const double c = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    return static_cast<int>(std::lround(c * 255));
}

TEST(GpuObjectsGame, CustomShaderRenderTargetAndComputeReachTheScreenshot) {
    test::ExeFolder folder;
    folder.add_shell("desktop/gpu_objects_shell.wasm");
    const auto autoload = folder.add_quiet_game();
    const fs::path shot = folder.path() / "shot.png";
    core::Output out = folder.run({"--headless"}, "tick 3\nscreenshot " + shot.string() + "\nq\n", {autoload});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out.rfind("[ok] tick 3 frames\n[ok] screenshot saved to ", 0), 0u) << out.out << out.err;
    EXPECT_NE(out.err.find("shader_compile: parse failed: 3:1: expected ';'"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("[guest] 3:1: expected ';'"), std::string::npos) << "the game logs the text it got";
    EXPECT_EQ(out.err.find("GPU validation error"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("shader pipeline: created successfully for handle 257"), std::string::npos) << out.err;

    auto image = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(shot)));
    ASSERT_EQ(image.width, 1280u);
    ASSERT_EQ(image.height, 800u);
    // The shader swaps the target's red and green and puts u into blue; the screenshot's frames
    // (three ticks, then those that settle it) step the state more than four times: red 4 × 50.
    const test::PixelProbe probes[] = {
        {"the target's green half, red through the shader", 100, 200, {255, 0, srgb_byte(100.5 / 400)}},
        {"the target's empty half", 300, 200, {0, 0, srgb_byte(300.5 / 400)}},
        {"the compute colour texture", 800, 160, {srgb_byte(200.0 / 255), 0, 255}},
        {"the background", 1100, 600, {srgb_byte(0.1), srgb_byte(0.1), srgb_byte(0.1)}},
    };
    test::expect_probes(image, probes, tolerance);
}

// A game's textures and render targets go with it: the game after it draws their handles and
// sees what an unknown handle draws, and makes a render target the first game's share of the budget had
// taken.
TEST(GpuObjectsGame, AnUnloadedGamesObjectsAreNeitherDrawnNorCounted) {
    test::ExeFolder folder;
    folder.add_shell("desktop/headless_shell.wasm");
    for (const auto& [name, fixture] : {std::pair{"a", "desktop/gpu_owner_game.wasm"},
                                        std::pair{"b", "desktop/gpu_owner_peek.wasm"}}) {
        const fs::path build = folder.path() / "mods" / name / "build";
        fs::create_directories(build);
        fs::copy_file(test::fixture(fixture), build / (std::string(name) + ".wasm"));
    }
    const fs::path shot_a = folder.path() / "a.png", shot_b = folder.path() / "b.png";
    core::Output out = folder.run({"--headless"},
                                  "tick 3\nscreenshot " + shot_a.string() + "\nnavigate b\ntick 3\nscreenshot " +
                                      shot_b.string() + "\nq\n",
                                  // Each target's line is counted: none is held back.
                                  {{"QUORVANE_AUTOLOAD", "a/build/a.wasm"}, {"QUORVANE_GUEST_LOG_LINES", "0"}});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_NE(out.out.find("navigate moved=true"), std::string::npos) << out.out;
    EXPECT_NE(out.err.find("released 33 GPU objects of instance"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find("guest GPU images would take"), std::string::npos) << "the second game's target was refused";
    EXPECT_EQ(test::ConsoleSession::occurrences(out.err, "render_target_create: 4096x4096 -> handle"), 33u) << out.err;

    auto pixel = [](const host::DecodedImage& image, uint32_t x, uint32_t y) {
        const size_t at = (size_t{y} * image.width + x) * 4;
        return std::array<int, 3>{image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
    };
    const std::array<int, 3> red{255, 0, 0}, green{0, 255, 0};
    auto a = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(shot_a)));
    ASSERT_EQ(a.width, 1280u);
    EXPECT_EQ(pixel(a, 100, 100), red) << "the first game's texture";
    EXPECT_EQ(pixel(a, 400, 100), green) << "the first game's render target";
    auto b = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(shot_b)));
    ASSERT_EQ(b.width, 1280u);
    for (const auto& [x, what] : {std::pair{100u, "texture"}, std::pair{400u, "render target"}}) {
        SCOPED_TRACE(what);
        EXPECT_NE(pixel(b, x, 100), red);
        EXPECT_NE(pixel(b, x, 100), green);
        EXPECT_EQ(pixel(b, x, 100), pixel(b, 700, 100)) << "the second game sees what an unknown handle draws";
    }
}

}  // namespace
}  // namespace quorvane

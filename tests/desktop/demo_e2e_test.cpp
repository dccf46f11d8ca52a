// The built executable with its bundled guests, as `make run` starts it without a display: the
// shell module beside it autoloads the demo card game, and a headless console script takes a
// screenshot of its first frames.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/subprocess.h"
#include "exe_folder.h"
#include "host/image_decode.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

struct Rgb {
    int r, g, b;
};

// The demo's colours as its source gives them, in 0..255.
constexpr Rgb felt{26, 87, 56};
constexpr Rgb card_face{247, 245, 235};
constexpr Rgb card_back{51, 82, 158};
constexpr int tolerance = 8;

// The executable where the build put it, beside its bundled guests, run headless from `work`.
core::Output run_built(const fs::path& work, std::string input) {
    fs::create_directories(work / "home");
    return test::run_exe(test::build_dir() / "quorvane", work, work / "home", {"--headless"}, std::move(input));
}

Rgb pixel(const host::DecodedImage& image, uint32_t x, uint32_t y) {
    const size_t at = (static_cast<size_t>(y) * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
}

bool close_to(Rgb got, Rgb want) {
    return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
           std::abs(got.b - want.b) <= tolerance;
}

// The console panel: 0x0d1117 at 97 % over the felt, blended in linear light.
Rgb panel_over_felt() {
    auto linear = [](int byte) {
        const double c = byte / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    auto encode = [](double l) {
        const double c = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
        return static_cast<int>(std::lround(c * 255));
    };
    auto mix = [&](int panel, int under) { return encode(0.97 * linear(panel) + 0.03 * linear(under)); };
    return {mix(0x0d, felt.r), mix(0x11, felt.g), mix(0x17, felt.b)};
}

std::string show(Rgb c) { return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b); }

TEST(DemoRun, HeadlessScreenshotShowsTheCardGame) {
    ASSERT_TRUE(fs::exists(test::build_dir() / "quorvane.wasm")) << "build the guests target";
    ASSERT_TRUE(fs::exists(test::build_dir() / "mods" / "cards" / "build" / "cards.wasm")) << "build the guests target";
    test::TempDir dir;
    const fs::path shot = dir.path() / "shot.png";
    core::Output out = run_built(dir.path(), "tick 1\nscreenshot " + shot.string() + "\nq\n");
    EXPECT_EQ(out.status.code, 0) << out.err;

    const size_t bytes = fs::exists(shot) ? fs::file_size(shot) : 0;
    EXPECT_EQ(out.out, "[ok] tick 1 frames\n[ok] screenshot saved to " + shot.string() + " (" +
                           std::to_string(bytes) + " bytes)\n[ok] bye\n")
        << out.err;
    ASSERT_GT(bytes, 0u) << out.err;

    auto image = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(shot)));
    ASSERT_EQ(image.width, 1280u);
    ASSERT_EQ(image.height, 800u);

    // The screen is 1280 × 800 with the back chip's 58 units on top; the game centres on
    // (640, 429). The console starts closed, so nothing covers the table.
    struct Probe {
        const char* what;
        uint32_t x, y;
        Rgb want;
    };
    const std::array<Probe, 5> probes{{
        {"table, bottom right", 1240, 770, felt},
        {"table, top right (no console panel)", 1240, 30, felt},
        {"table between deck and buttons", 640, 250, felt},
        {"face-up card, lower left", 570, 505, card_face},
        {"top card of the deck, its border band", 325, 400, card_back},
    }};
    for (const auto& p : probes) {
        SCOPED_TRACE(p.what);
        Rgb got = pixel(image, p.x, p.y);
        EXPECT_TRUE(close_to(got, p.want)) << "at " << p.x << "," << p.y << ": " << show(got) << ", want "
                                           << show(p.want);
    }
}

TEST(DemoRun, ConsoleOpensOverTheGameAndAnswersTypedCommands) {
    test::TempDir dir;
    const fs::path shot = dir.path() / "console.png";
    core::Output out = run_built(dir.path(), "tilde\ntick 15\ntype echo over the table\nenter\ntick 1\nshow\nscreenshot " +
                                                 shot.string() + "\nq\n");
    EXPECT_EQ(out.status.code, 0) << out.err;
    // The row the echo's answer stands on depends on when the agent's greeting came.
    const std::string row = " |" + std::string("over the table") + std::string(96 - 14, ' ') + "|\n";
    EXPECT_NE(out.out.find(row), std::string::npos) << out.out;

    auto image = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(shot)));
    ASSERT_EQ(image.width, 1280u);
    Rgb top = pixel(image, 1240, 30);
    EXPECT_TRUE(close_to(top, panel_over_felt())) << show(top) << ", want " << show(panel_over_felt());
    Rgb below = pixel(image, 1240, 770);
    EXPECT_TRUE(close_to(below, felt)) << show(below);
}

}  // namespace
}  // namespace quorvane

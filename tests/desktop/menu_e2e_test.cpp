// The games menu as a new user meets it: the built executable beside its shell module, a mods
// folder with the demo card game and two small games, and key art for each beside the
// executable. A headless console script shows the menu, opens a game, leaves it through the
// "‹ Games" chip and opens it again.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "exe_folder.h"
#include "gpu/readback.h"
#include "host/image_decode.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

void write_png(const fs::path& file, std::array<uint8_t, 4> rgba) {
    std::vector<uint8_t> pixels;
    for (int i = 0; i < 64 * 40; ++i) pixels.insert(pixels.end(), rgba.begin(), rgba.end());
    const auto png = gpu::encode_png_rgba(64, 40, pixels);
    fs::create_directories(file.parent_path());
    test::write_text(file, std::string(png.begin(), png.end()));
}

int channel(const host::DecodedImage& image, uint32_t x, uint32_t y, int c) {
    return image.pixels[(static_cast<size_t>(y) * image.width + x) * 4 + c];
}

TEST(MenuRun, ListsTheGamesAndMovesBetweenThemAndTheMenu) {
    ASSERT_TRUE(fs::exists(test::build_dir() / "quorvane.wasm")) << "build the guests target";
    test::ExeFolder folder;
    const fs::path root = folder.path();
    test::copy_into(test::build_dir() / "quorvane.wasm", root / "quorvane.wasm");
    test::copy_into(test::build_dir() / "mods" / "cards" / "build" / "cards.wasm", root / "mods/cards/build/cards.wasm");
    for (const char* game : {"amber", "birch"})
        test::copy_into(test::fixture("desktop/menu_game.wasm"), root / "mods" / game / "build" / (std::string(game) + ".wasm"));
    // The key art, one solid colour each, one of them a JPEG: red, green, blue by name order.
    write_png(root / "assets/menu/keyart/amber.png", {220, 30, 30, 255});
    test::copy_into(test::fixture_source("shell/keyart_blue.jpg"), root / "assets/menu/keyart/birch.jpg");
    write_png(root / "assets/menu/keyart/cards.png", {30, 200, 40, 255});

    const core::Output out = folder.run({"--headless", "--no-autoload"},
                                        "screenshot menu.png\nnavigate birch\ntick 2\nclick 30 29\nlocation\n"
                                        "navigate birch\nlocation\nq\n");
    EXPECT_EQ(out.status.code, 0) << out.err;

    EXPECT_NE(out.err.find("mod selector: 3 games available; unlocked=false"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("selector layout 1280x800: amber=44,313,384,240 birch=448,313,384,240 "
                           "cards=852,313,384,240 choice0="),
              std::string::npos)
        << out.err;
    EXPECT_EQ(out.err.find(" ERROR "), std::string::npos) << out.err;

    const size_t bytes = fs::exists(root / "menu.png") ? fs::file_size(root / "menu.png") : 0;
    EXPECT_EQ(out.out, "[ok] screenshot saved to menu.png (" + std::to_string(bytes) +
                           " bytes)\n[ok] navigate moved=true location=birch\n[ok] tick 2 frames\n[ok] click 30.0 "
                           "29.0\n[ok] location games\n[ok] navigate moved=true location=birch\n[ok] location birch\n"
                           "[ok] bye\n");

    // Each tile's upper quarter shows its key art's colour (dimmed unless selected).
    auto image = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(root / "menu.png")));
    ASSERT_EQ(image.width, 1280u);
    ASSERT_EQ(image.height, 800u);
    struct Tile {
        const char* name;
        uint32_t x;
        int dominant;
    };
    const Tile tiles[] = {{"amber", 44, 0}, {"birch", 448, 2}, {"cards", 852, 1}};
    for (const auto& tile : tiles) {
        SCOPED_TRACE(tile.name);
        for (uint32_t dy : {8u, 30u, 52u}) {
            const uint32_t x = tile.x + 192, y = 313 + dy;
            const int main = channel(image, x, y, tile.dominant);
            EXPECT_GT(main, 100) << x << "," << y;
            for (int c = 0; c < 3; ++c) {
                if (c == tile.dominant) continue;
                EXPECT_LT(channel(image, x, y, c), main / 2) << x << "," << y << " channel " << c;
            }
        }
    }
}

}  // namespace
}  // namespace quorvane

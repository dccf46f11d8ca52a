// The games menu's keys and its local data reset as a new user meets them: the built executable
// beside its shell module, two games (one of them behind the hidden-games lock) and the unlock
// marker from an earlier run. A headless console script opens the first game from the menu,
// leaves it through the "‹ Games" chip, stores an entry and erases everything from the menu.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "exe_folder.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(MenuResetRun, OpensAGameWithKeysAndErasesLocalData) {
    ASSERT_TRUE(fs::exists(test::build_dir() / "quorvane.wasm")) << "build the guests target";
    test::ExeFolder folder;
    const fs::path root = folder.path();
    test::copy_into(test::build_dir() / "quorvane.wasm", root / "quorvane.wasm");
    // "vaultrun" is one of the collection's hidden games; the marker shows it.
    for (const char* game : {"amber", "vaultrun"})
        test::copy_into(test::fixture("desktop/menu_game.wasm"), root / "mods" / game / "build" / (std::string(game) + ".wasm"));
    const fs::path storage = root / "mods" / "storage";
    fs::create_directories(storage);
    test::write_text(storage / "host.games-unlocked", "1");

    // Two tiles in one centred row at 1280 × 800: amber at 246,313 and vaultrun at 650,313.
    const core::Output out = folder.run({"--headless", "--no-autoload"},
                                        "click 438 433\nlocation\nclick 30 29\nstorage save 1\ntype r\npress 3\n"
                                        "press 9\ntick 1\nq\n");
    EXPECT_EQ(out.status.code, 0) << out.err;

    EXPECT_NE(out.err.find("mod selector: 2 games available; unlocked=true"), std::string::npos) << out.err;
    EXPECT_NE(out.out.find("[ok] location amber\n"), std::string::npos) << out.out;
    EXPECT_NE(out.err.find("selector: loaded mod 'amber'"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("menu reset: confirmation opened"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("menu reset: erase confirmed"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("menu reset: erased 2 stored files under "), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("mod selector: 1 games available; unlocked=false"), std::string::npos) << out.err;

    // The layout line written after the erase lists only the game outside the lock.
    const size_t erased = out.err.find("menu reset: erased");
    ASSERT_NE(erased, std::string::npos);
    const size_t layout = out.err.find("selector layout 1280x800:", erased);
    ASSERT_NE(layout, std::string::npos) << out.err;
    const std::string line = out.err.substr(layout, out.err.find('\n', layout) - layout);
    EXPECT_NE(line.find(" amber=448,313,384,240 "), std::string::npos) << line;
    EXPECT_EQ(line.find("vaultrun"), std::string::npos) << line;

    EXPECT_FALSE(fs::exists(storage / "host.games-unlocked"));
    EXPECT_FALSE(fs::exists(storage / "save"));
    EXPECT_TRUE(fs::exists(root / "mods" / "amber" / "build" / "amber.wasm"));
    EXPECT_EQ(out.err.find(" ERROR "), std::string::npos) << out.err;
}

// The app id names the folder a reset erases whole: one that climbs out is refused at start.
TEST(MenuResetRun, RefusesAnAppIdThatIsNoFolderName) {
    ASSERT_TRUE(fs::exists(test::build_dir() / "quorvane.wasm")) << "build the guests target";
    test::ExeFolder folder;
    test::copy_into(test::build_dir() / "quorvane.wasm", folder.path() / "quorvane.wasm");
    test::write_text(folder.path() / "quorvane.toml", "app_id = ..\n");
    const core::Output out = folder.run({"--headless"}, "q\n");
    EXPECT_EQ(out.status.code, 1) << out.err;
    EXPECT_NE(out.err.find("Error: app_id '..' is not a usable folder name"), std::string::npos) << out.err;
}

}  // namespace
}  // namespace quorvane

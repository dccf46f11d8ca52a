// The bundled shell headless over a game that writes a console line into the shared memory every
// frame (the key ring holds "/newmod victim" and Enter, the console's state byte says open): the
// console runs none of it, closed or open, and still runs what is typed at it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/console_session.h"
#include "desktop/exe_folder.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(ConsoleForgeryE2e, AModWritingTheKeyRingAndTheStateByteMakesTheConsoleRunNothing) {
    test::ExeFolder folder;
    fs::copy_file(test::build_dir() / "quorvane.wasm", folder.path() / "quorvane.wasm");
    const fs::path mods = folder.path() / "mods";
    fs::create_directories(mods / "game" / "build");
    fs::copy_file(test::fixture("desktop/console_forger.wasm"), mods / "game" / "build" / "game.wasm");
    test::write_text(mods / ".active", "game");
    test::ConsoleSession session(folder, {{"QUORVANE_AUTOLOAD", "game/build/game.wasm"}});
    ASSERT_TRUE(session.running());

    // Closed, the console reads no key at all, whatever the game wrote.
    EXPECT_EQ(session.command("tick 30"), "[ok] tick 30 frames");
    EXPECT_FALSE(fs::exists(mods / "victim"));

    // Open, it reads what is typed at it and nothing of the game's.
    EXPECT_EQ(session.command("tilde"), "[ok] tilde");
    EXPECT_EQ(session.command("tick 20"), "[ok] tick 20 frames");
    EXPECT_EQ(session.command("type /newmod typed"), "[ok] typed 13 chars");
    EXPECT_EQ(session.command("enter"), "[ok] enter");
    EXPECT_EQ(session.command("tick 20"), "[ok] tick 20 frames");
    EXPECT_TRUE(fs::exists(mods / "typed"));
    EXPECT_FALSE(fs::exists(mods / "victim"));

    // Closed again: still nothing.
    EXPECT_EQ(session.command("tilde"), "[ok] tilde");
    EXPECT_EQ(session.command("tick 30"), "[ok] tick 30 frames");
    EXPECT_FALSE(fs::exists(mods / "victim"));
    const auto status = session.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace quorvane

// A game whose source names a library mod on its "// @deps:" line, as the agent makes them: the
// games menu opens it and an autoload starts it, each loading the library first as /run does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "exe_folder.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// The counter game over the library, beside the library, in a folder with the bundled shell.
void lay_out(const test::ExeFolder& folder) {
    const fs::path root = folder.path();
    test::copy_into(test::build_dir() / "quorvane.wasm", root / "quorvane.wasm");
    test::copy_into(test::fixture("desktop/reload_library.wasm"), root / "mods/lib/build/lib.wasm");
    test::copy_into(test::fixture("desktop/reload_library_user.wasm"), root / "mods/counter/build/counter.wasm");
    test::write_text(root / "mods/counter/main.ts", "// @deps: lib\n");
}

TEST(GameLibraries, AGameNamingALibraryOpensFromTheGamesMenu) {
    ASSERT_TRUE(fs::exists(test::build_dir() / "quorvane.wasm")) << "build the guests target";
    test::ExeFolder folder;
    lay_out(folder);
    // The library is no game: the menu lists the counter alone, selected; Enter opens it.
    const core::Output out =
        folder.run({"--headless", "--no-autoload"}, "keydown 9\ntick 2\nkeyup 9\ntick 2\nlocation\nq\n");
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_NE(out.err.find("mod selector: 1 games available"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("loaded library 'lib' for 'counter'"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("selector: loaded mod 'counter'"), std::string::npos) << out.err;
    EXPECT_NE(out.out.find("[ok] location counter\n"), std::string::npos) << out.out;
    EXPECT_EQ(out.err.find(" ERROR "), std::string::npos) << out.err;
}

TEST(GameLibraries, AGameNamingALibraryStartsByAutoload) {
    ASSERT_TRUE(fs::exists(test::build_dir() / "quorvane.wasm")) << "build the guests target";
    test::ExeFolder folder;
    lay_out(folder);
    const core::Output out =
        folder.run({"--headless"}, "tick 2\nq\n", {{"QUORVANE_AUTOLOAD", "counter/build/counter.wasm"}});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_NE(out.err.find("loaded library 'lib' for 'counter'"), std::string::npos) << out.err;
    EXPECT_EQ(out.err.find(" ERROR "), std::string::npos) << out.err;
}

}  // namespace
}  // namespace quorvane

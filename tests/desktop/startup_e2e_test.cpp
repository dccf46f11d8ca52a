/*
 * Runs the executable in a folder of its own and judges a start by its exit code, its stdout and
 * its stderr. Replies to commands belong on stdout and messages on stderr, so stdout is compared
 * whole while stderr is searched for a piece of text. The cases go from a missing shell module,
 * through a plain start and quit, to starts that must end with an error and to the autoloading of
 * a mod.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/exe_folder.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Looked for on stderr: stdout must hold nothing but command replies for whoever reads it.
constexpr std::string_view ready_line = "[headless] ready. Commands on stdin, results on stdout.\n";
using StartupFolder = test::ExeFolder;

TEST(Startup, WithoutAShellModuleTellsHowToBuildOne) {
    StartupFolder folder;
    core::Output out = folder.run({"--headless"}, std::string("q\n"));
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find("Error: could not find 'quorvane.wasm'. Build the AS game first: make\n"),
              std::string::npos)
        << out.err;
    // A start that fails for want of the module must not leave a mods folder behind; the
    // successful start below does create one.
    EXPECT_FALSE(fs::exists(folder.path() / "mods"));
}

TEST(Startup, HeadlessQuitExitsZero) {
    StartupFolder folder;
    folder.add_shell("host/shell_ok.wasm");
    core::Output out = folder.run({"--headless"}, std::string("q\n"));
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_EQ(out.out, "[ok] bye\n");
    EXPECT_NE(out.err.find(ready_line), std::string::npos) << out.err;
    EXPECT_TRUE(fs::is_directory(folder.path() / "mods"));
}

// Every row is given a `q` on stdin, yet must exit with 1 and print nothing to stdout, so the
// start ended before that command was answered.
TEST(Startup, ModesAndSettingsThatEndStartUp) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string config;  // quorvane.toml beside the module; empty: none
        std::vector<std::pair<std::string, std::string>> env;
        std::string err;
    };
    const Case cases[] = {
        {"window without a display", {}, "", {}, "Error: "},
        {"serve without a service", {"--headless", "serve"}, "", {}, "Error: no services to run. "},
        {"bench wins over headless", {"--bench", "--headless", "--gate", "fast"}, "", {},
         "Error: --gate: expected `strict` or `loose`, got 'fast'\n"},
        {"openxr request", {"--openxr"}, "", {}, "Error: this build has no OpenXR client ("},
        {"standalone without autoload", {"--headless", "--no-autoload"}, "standalone = true\nautoload = a/b.wasm\n",
         {}, "Error: standalone app requires autoload in quorvane.toml\n"},
        {"autoload that fails to load", {"--headless"}, "", {{"QUORVANE_AUTOLOAD", "bad/main.wasm"}},
         "Error: "},  // load_mod_bytes words the refusal
    };
    // One folder serves all rows. The shell module is present, so a row cannot fail merely because
    // the module is missing.
    StartupFolder folder;
    folder.add_shell("host/shell_ok.wasm");
    fs::create_directories(folder.path() / "mods" / "bad");
    test::write_text(folder.path() / "mods" / "bad" / "main.wasm", "not wasm");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the previous row's config, which would otherwise apply to rows that have none;
        // removing a file that does not exist is no error.
        fs::remove(folder.path() / "quorvane.toml");
        if (!c.config.empty()) test::write_text(folder.path() / "quorvane.toml", c.config);
        core::Output out = folder.run(c.args, std::string("q\n"), c.env);
        EXPECT_EQ(out.status.code, 1) << out.err;
        EXPECT_EQ(out.out, "");
        EXPECT_NE(out.err.find(c.err), std::string::npos) << out.err;
    }
}

TEST(Startup, AutoloadsAModBeforeTheConsoleStarts) {
    StartupFolder folder;
    folder.add_shell("host/shell_ok.wasm");
    fs::create_directories(folder.path() / "mods" / "basic");
    fs::copy_file(test::fixture("host/mod_basic.wasm"), folder.path() / "mods" / "basic" / "main.wasm");
    test::write_text(folder.path() / "quorvane.toml", "autoload = basic/main.wasm\n");

    core::Output loaded = folder.run({"--headless"}, std::string("q\n"));
    EXPECT_EQ(loaded.status.code, 0) << loaded.err;
    EXPECT_NE(loaded.err.find("auto-loading mod: " + (folder.path() / "mods/basic/main.wasm").string()), std::string::npos) << loaded.err;
    // The autoloaded mod's folder becomes the current mod, remembered in the mods folder.
    EXPECT_EQ(test::read_text(folder.path() / "mods" / ".active"), "basic");

    // The config still names the mod, so the flag alone is what stops the loading.
    core::Output skipped = folder.run({"--headless", "--no-autoload"}, std::string("q\n"));
    EXPECT_EQ(skipped.status.code, 0) << skipped.err;
    EXPECT_EQ(skipped.err.find("auto-loading mod:"), std::string::npos) << skipped.err;

    // The environment's path wins over the config's. A path that does not exist is reported and
    // the start goes on to exit 0, unlike a file that exists but fails to load, which ends the
    // start with 1.
    core::Output missing = folder.run({"--headless"}, std::string("q\n"), {{"QUORVANE_AUTOLOAD", "gone/main.wasm"}});
    EXPECT_EQ(missing.status.code, 0) << missing.err;
    EXPECT_NE(missing.err.find("autoload path not found: " + (folder.path() / "mods/gone/main.wasm").string()), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace quorvane

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/subprocess.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr auto run_limit = std::chrono::milliseconds(120'000);
constexpr std::string_view ready_line = "[headless] ready. Commands on stdin, results on stdout.\n";

// A folder holding a copy of the built executable and its GPU library, and nothing else; the
// process runs there with HOME inside it, so the log file lands in the folder too.
class StartupFolder {
public:
    StartupFolder() {
        fs::copy_file(test::build_dir() / "quorvane", m_dir.path() / "quorvane");
        fs::copy_file(test::build_dir() / "libwebgpu_wrapper.so", m_dir.path() / "libwebgpu_wrapper.so");
        fs::create_directories(home());
    }
    const fs::path& path() const { return m_dir.path(); }
    fs::path home() const { return m_dir.path() / "home"; }

    void add_shell(std::string_view fixture) {
        fs::path wasm = test::fixture(fixture);
        ASSERT_TRUE(fs::exists(wasm)) << wasm << " is missing: build the fixtures_host target";
        fs::copy_file(wasm, path() / "quorvane.wasm");
    }

    core::Output run(std::vector<std::string> args, std::optional<std::string> input,
                     std::vector<std::pair<std::string, std::string>> env = {}) const {
        core::Command command;
        command.program = (path() / "quorvane").string();
        command.args = std::move(args);
        command.cwd = path();
        command.set_env("HOME", home().string());
        command.remove_env("LOCALAPPDATA");
        command.remove_env("QUORVANE_AUTOLOAD");
        command.remove_env("QUORVANE_OPENXR");
        command.remove_env("QUORVANE_LLM_UNLOCK");
        for (auto& [name, value] : env) command.set_env(name, value);
        core::RunOptions options;
        options.input = std::move(input);
        options.time_limit = run_limit;
        auto output = core::Subprocess::run(command, options);
        EXPECT_TRUE(output.ok()) << (output.ok() ? "" : output.error().message());
        return output.ok() ? std::move(output).value() : core::Output{};
    }

private:
    test::TempDir m_dir;
};

TEST(Startup, WithoutAShellModuleTellsHowToBuildOne) {
    StartupFolder folder;
    core::Output out = folder.run({"--headless"}, std::string("q\n"));
    EXPECT_EQ(out.status.code, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find("Error: could not find 'quorvane.wasm'. Build the AS game first: make\n"),
              std::string::npos)
        << out.err;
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

TEST(Startup, HeadlessEndsCleanlyOrWithAnError) {
    struct Case {
        std::string name;
        std::string input;
        int code;
        std::string out;
        std::string err;  // a piece of stderr
    };
    const Case cases[] = {
        {"empty input", "", 0, "", std::string(ready_line)},
        {"blank and comment lines", "  \n# q\n", 0, "", std::string(ready_line)},
        {"replies in order", "tick 1\nbogus\r\nquit\ntick 1\n", 0,
         "[err] not available in this build\n"
         "[err] unknown command 'bogus' (a typo used to be a silent no-op; it is not any more)\n[ok] bye\n",
         std::string(ready_line)},
        {"invalid UTF-8", "\xff\n", 1, "", "Error: stream did not contain valid UTF-8\n"},
    };
    StartupFolder folder;
    folder.add_shell("host/shell_ok.wasm");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::Output out = folder.run({"--headless"}, c.input);
        EXPECT_EQ(out.status.code, c.code) << out.err;
        EXPECT_EQ(out.out, c.out);
        EXPECT_NE(out.err.find(c.err), std::string::npos) << out.err;
    }
}

TEST(Startup, ModesAndSettingsThatEndStartUp) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string config;  // quorvane.toml beside the module; empty: none
        std::vector<std::pair<std::string, std::string>> env;
        std::string err;
    };
    const Case cases[] = {
        {"window", {}, "", {}, "Error: window mode is not available in this build; use --headless\n"},
        {"serve", {"--headless", "serve"}, "", {}, "Error: serve is not available in this build\n"},
        {"bench wins over headless", {"--bench", "--headless"}, "", {},
         "Error: benchmark mode is not available in this build\n"},
        {"openxr request", {"--openxr"}, "", {}, "Error: this build has no OpenXR client ("},
        {"standalone without autoload", {"--headless", "--no-autoload"}, "standalone = true\nautoload = a/b.wasm\n",
         {}, "Error: standalone app requires autoload in quorvane.toml\n"},
        {"autoload that fails to load", {"--headless"}, "", {{"QUORVANE_AUTOLOAD", "bad/main.wasm"}},
         "Error: "},  // load_mod_bytes words the refusal
    };
    StartupFolder folder;
    folder.add_shell("host/shell_ok.wasm");
    fs::create_directories(folder.path() / "mods" / "bad");
    test::write_text(folder.path() / "mods" / "bad" / "main.wasm", "not wasm");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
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

    core::Output skipped = folder.run({"--headless", "--no-autoload"}, std::string("q\n"));
    EXPECT_EQ(skipped.status.code, 0) << skipped.err;
    EXPECT_EQ(skipped.err.find("auto-loading mod:"), std::string::npos) << skipped.err;

    core::Output missing = folder.run({"--headless"}, std::string("q\n"), {{"QUORVANE_AUTOLOAD", "gone/main.wasm"}});
    EXPECT_EQ(missing.status.code, 0) << missing.err;
    EXPECT_NE(missing.err.find("autoload path not found: " + (folder.path() / "mods/gone/main.wasm").string()), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace quorvane

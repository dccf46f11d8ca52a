// Installing an update as a user meets it: a copied executable in a folder whose name needs
// quoting, run as a window on an X server of the test's own, with its update host at the fake
// update server. The game asks for the offer and then for the staged copy; the program exits,
// installs the package (an executable script that notes how it was started) and reopens it.
// A package that cannot go in is rolled back and nothing reopens.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/subprocess.h"
#include "desktop/exe_folder.h"
#include "support/xvfb_server.h"
#include "test_support.h"
#include "update/fake_update_server.h"
#include "update/update_packages.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Notes its path, its argument count, its folder and whether the instance lock is free.
constexpr std::string_view marker_script =
    "#!/bin/sh\n"
    "if flock -n \"$XDG_RUNTIME_DIR/org.quorvane.TovandryVadiv.game.lock\" true; then lock=free; else lock=held; fi\n"
    "printf '%s\\n%s\\n%s\\n%s\\n' \"$0\" \"$#\" \"$(pwd)\" \"$lock\" > \"$MARKER.tmp\"\n"
    "mv \"$MARKER.tmp\" \"$MARKER\"\n";

// Each test calls configure and publish before run_window, because the started program finds its
// quorvane.toml beside the executable and the manifest on the fake server. Everything the program
// writes to is kept below m_root, apart from the server's own folder.
class UpdateInstall : public ::testing::Test {
protected:
    void SetUp() override {
        m_display.emplace(TRY_OR_FAIL(test::XvfbServer::start("1024x768x24")));
        // copy_file makes no parent folders, so the folder for client.wasm has to exist before the
        // copies below.
        fs::create_directories(m_app / "mods" / "client");
        fs::create_directories(home());
        // The XDG rules want the runtime folder open to its owner alone, hence the mode set next.
        // marker_script looks for the instance lock in this same folder.
        fs::create_directories(runtime_dir());
        ::chmod(runtime_dir().c_str(), 0700);
        // A copy and not a link: the install replaces this file, while the one in the build folder
        // stays as the reference the tests compare bytes with.
        fs::copy_file(test::build_dir() / "quorvane", m_app / "quorvane");
        fs::copy_file(test::build_dir() / "libwebgpu_wrapper.so", m_app / "libwebgpu_wrapper.so");
        fs::copy_file(test::fixture("desktop/headless_shell.wasm"), m_app / "quorvane.wasm");
        // The place has to agree with the autoload entry that configure writes, client/client.wasm
        // below mods.
        fs::copy_file(test::fixture("update/update_client.wasm"), m_app / "mods" / "client" / "client.wasm");
    }
    fs::path home() const { return m_root.path() / "home"; }
    fs::path runtime_dir() const { return m_root.path() / "run"; }
    fs::path marker() const { return m_root.path() / "marker"; }

    // Version code 1 lies below the 120 that publish offers, so the offer counts as newer. The id
    // also decides the program's name in the log: the tests expect Tovandry Vadiv for "pellwick"
    // and Quorvane for "quorvane".
    void configure(std::string_view app_id) {
        test::write_text(m_app / "quorvane.toml", "app_id = \"" + std::string(app_id) +
                                                      "\"\nstandalone = true\nversion_name = \"1.0.0\"\nversion_code = 1\n"
                                                      "autoload = \"client/client.wasm\"\n");
    }
    // Digest and size are taken from the very bytes served, so the download passes its check and a
    // test gets as far as the install.
    void publish(const std::vector<uint8_t>& package) {
        test::write_bytes(m_server.folder() / "pkg.zip", package);
        test::write_text(m_server.folder() / "manifest.json",
                         "{\"version_name\": \"1.2.0\", \"version_code\": 120, \"downloads\": [{\"platform\": \"linux\", "
                         "\"url\": \"@BASE@pkg.zip\", \"sha256\": \"" + test::sha256_hex(package) +
                             "\", \"bytes\": " + std::to_string(package.size()) + "}]}\n");
    }
    // Leaves DISPLAY to run_window, so the headless start can share the rest of the environment.
    core::Command command(std::vector<std::string> args) const {
        core::Command c = test::exe_command(m_app / "quorvane", m_app, home(), std::move(args));
        // A switch set in the environment of whoever runs the tests would turn the check off, and
        // no offer would ever come.
        c.remove_env("QUORVANE_NO_UPDATE_CHECK");
        c.remove_env("TOVANDRY_VUVUD_NO_UPDATE_CHECK");
        c.remove_env("QUORVANE_STANDALONE_DATA_DIR");
        c.set_env("QUORVANE_UPDATE_HOST", m_server.origin());
        c.set_env("SSL_CERT_FILE", m_server.ca().string());
        c.set_env("XDG_RUNTIME_DIR", runtime_dir().string());
        c.set_env("XDG_DATA_HOME", (m_root.path() / "share").string());
        c.set_env("XDG_CONFIG_HOME", (m_root.path() / "config").string());
        c.set_env("XDG_CACHE_HOME", (m_root.path() / "cache").string());
        c.set_env("XDG_CURRENT_DESKTOP", "");
        // The reopened script inherits this variable and learns from it where to write its notes.
        c.set_env("MARKER", marker().string());
        return c;
    }
    // The window run, to its own exit.
    core::Output run_window() {
        core::Command c = command({});
        c.set_env("DISPLAY", m_display->name());
        core::RunOptions options;
        options.time_limit = test::exe_run_limit;
        auto out = core::Subprocess::run(c, options);
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value. A run
        // that fails gives an empty Output after the failure is noted.
        EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().to_string());
        return out.ok() ? std::move(out).value() : core::Output{};
    }
    // The names are a dot, the installation folder's name and a suffix, in the parent folder:
    // ".Quor vane $x;.staged", for one. The update's lock file is not looked for.
    bool leftovers_beside() const {
        for (const char* suffix : {".update", ".staged.json", ".staged", ".previous"})
            if (fs::exists(m_app.parent_path() / (".Quor vane $x;" + std::string(suffix)))) return true;
        return false;
    }

    test::TempDir m_root;
    // Unquoted in a shell, this name would split at the spaces, lose $x to expansion and end the
    // command at the semicolon. Members are initialised in order of declaration, so m_root has to
    // stay above it.
    fs::path m_app = m_root.path() / "apps" / "Quor vane $x;";
    test::TempDir m_server_dir;
    test::FakeUpdateServer m_server{m_server_dir.path()};
    std::optional<test::XvfbServer> m_display;
};

TEST_F(UpdateInstall, TheStagedCopyIsInstalledAtExitAndReopened) {
    configure("pellwick");
    // The package's top folder is dropped on install: Tovandry-Vadiv/quorvane lands as quorvane in
    // m_app. Mode 0100755 is a regular file with its execute bits set, without which the script
    // could not be started.
    publish(test::zip_of({{"Tovandry-Vadiv/quorvane", test::bytes_of(marker_script), 0100755}}));
    const core::Output out = run_window();
    EXPECT_EQ(out.status.code, 0) << out.err;
    const fs::path exe = m_app / "quorvane";
    for (const std::string& line :
         {"Staged the new Tovandry Vadiv at " + (m_app.parent_path() / ".Quor vane $x;.update").string(),
          std::string("Leaving the event loop to install the staged update"),
          std::string("Tovandry Vadiv 1.2.0 is installed; reopening it"),
          "Tovandry Vadiv will reopen from " + exe.string()}) {
        SCOPED_TRACE(line);
        EXPECT_NE(out.err.find(line), std::string::npos) << out.err;
    }
    // The reopened copy outlives the run that started it, so its marker may come later. The script
    // writes a .tmp file and renames it, so a marker that exists is complete.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(marker()); }, "the reopened copy's marker", 60'000ms)) << out.err;
    // Line by line: started by its full path, with no arguments, in the installation folder, and
    // with the instance lock already let go by the program that exited.
    EXPECT_EQ(test::read_text(marker()), exe.string() + "\n0\n" + m_app.string() + "\nfree\n");
    EXPECT_EQ(test::read_bytes(m_app / ".quorvane.old"), test::read_bytes(test::build_dir() / "quorvane"));
    EXPECT_FALSE(leftovers_beside());

    // The real build back in place finds the old executable and clears it.
    fs::remove(exe);
    // copy_file refuses a target that exists, so the installed script is removed first.
    fs::copy_file(test::build_dir() / "quorvane", exe);
    core::RunOptions options;
    options.time_limit = test::exe_run_limit;
    options.input = "tick 1\nq\n";
    const core::Output next = TRY_OR_FAIL(core::Subprocess::run(command({"--headless"}), options));
    EXPECT_EQ(next.status.code, 0) << next.err;
    EXPECT_NE(next.err.find("Removed the previous executable at " + (m_app / ".quorvane.old").string()), std::string::npos)
        << next.err;
    // The one file counted is .quorvane.old, as nothing was left beside the folder.
    EXPECT_NE(next.err.find("Cleared 1 leftover file(s) from the last update"), std::string::npos) << next.err;
    EXPECT_FALSE(fs::exists(m_app / ".quorvane.old"));
}

TEST_F(UpdateInstall, AnInstallThatFailsPutsTheOldFilesBack) {
    configure("quorvane");
    // The package needs zz to be a folder for zz/data.bin, and this plain file stands in its way,
    // so the swap fails.
    test::write_text(m_app / "zz", "a plain file");
    publish(test::zip_of({{"Quorvane/a.txt", test::bytes_of("new"), 0100644},
                          {"Quorvane/quorvane", test::bytes_of(marker_script), 0100755},
                          {"Quorvane/zz/data.bin", test::bytes_of("data"), 0100644}}));
    const core::Output out = run_window();
    // A failed install does not change the exit code; only the log tells of it.
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_NE(out.err.find("Update swap failed \u2014 could not prepare " + (m_app / "zz").string() +
                           "; putting the old files back"),
              std::string::npos)
        << out.err;
    EXPECT_NE(out.err.find("Quorvane 1.2.0 was not installed \u2014 the swap did not go through, so nothing was changed"),
              std::string::npos)
        << out.err;
    // A reopen is started before the program exits and logged either way, so the finished log
    // tells whether one happened.
    for (const char* reopen : {"reopening it", "will reopen", "Could not reopen"}) {
        SCOPED_TRACE(reopen);
        EXPECT_EQ(out.err.find(reopen), std::string::npos) << out.err;
    }
    // The package's quorvane is the script, so equality with the build's executable shows the old
    // one is in place.
    EXPECT_EQ(test::read_bytes(m_app / "quorvane"), test::read_bytes(test::build_dir() / "quorvane"));
    EXPECT_EQ(test::read_text(m_app / "zz"), "a plain file");
    // The old version has no a.txt, so a rollback has to leave none behind, besides restoring what
    // was there.
    EXPECT_FALSE(fs::exists(m_app / "a.txt"));
    // Unlike after an install that succeeds, no old executable is kept for the next start to
    // clear.
    EXPECT_FALSE(fs::exists(m_app / ".quorvane.old"));
    EXPECT_FALSE(leftovers_beside());
}

}  // namespace
}  // namespace quorvane

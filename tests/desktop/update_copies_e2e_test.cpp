// Two copies started from one folder, as a user might start a second one: the first takes the
// copy staged beside the installation (and with it the installation's update lock), and the
// second, started while the first runs, deletes none of the update's folders; once the first
// has gone, a later start does its clearing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/subprocess.h"
#include "desktop/exe_folder.h"
#include "test_support.h"
#include "update/fake_update_server.h"
#include "update/install_journal.h"
#include "update/install_lock.h"
#include "update/staging.h"
#include "update/update_profile.h"
#include "update/update_packages.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class UpdateCopies : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_app);
        fs::create_directories(home());
        fs::copy_file(test::build_dir() / "quorvane", m_app / "quorvane");
        fs::copy_file(test::build_dir() / "libwebgpu_wrapper.so", m_app / "libwebgpu_wrapper.so");
        fs::copy_file(test::fixture("desktop/headless_shell.wasm"), m_app / "quorvane.wasm");
        test::write_text(m_app / "quorvane.toml", "app_id = \"quorvane\"\nversion_name = \"1.0.0\"\nversion_code = 1\n");
        // Nothing newer on offer: the copies only look beside themselves.
        m_server.write_manifest("1.0.0", 1);
    }
    fs::path home() const { return m_root.path() / "home"; }
    fs::path apps() const { return m_app.parent_path(); }
    fs::path notice_file() const { return m_app / "data" / "quorvane" / "quorvane.update"; }

    core::Subprocess start() {
        core::Command c = test::exe_command(m_app / "quorvane", m_app, home(), {"--headless", "--no-autoload"});
        for (const char* name : {"QUORVANE_NO_UPDATE_CHECK", "TOVANDRY_VUVUD_NO_UPDATE_CHECK", "APPDATA",
                                 "QUORVANE_STANDALONE_DATA_DIR"})
            c.remove_env(name);
        c.set_env("QUORVANE_UPDATE_HOST", m_server.origin());
        c.set_env("SSL_CERT_FILE", m_server.ca().string());
        c.set_env("XDG_CACHE_HOME", (m_root.path() / "cache").string());
        return TRY_OR_FAIL(core::Subprocess::start(c));
    }
    static std::string say(core::Subprocess& run, const std::string& line) {
        EXPECT_OK(run.write_stdin(line + "\n", 10s));
        auto reply = run.read_line(60s);
        return reply.ok() && *reply ? **reply : std::string("(no reply)");
    }
    static std::string quit(core::Subprocess& run) {
        EXPECT_EQ(say(run, "q"), "[ok] bye");
        auto status = run.wait(30s);
        EXPECT_TRUE(status.ok() && status->code == 0) << run.stderr_text();
        return run.stderr_text();
    }
    // What an install in progress has beside and inside the installation.
    std::vector<fs::path> update_files() const {
        return {apps() / ".app.update" / "quorvane", apps() / ".app.staged.json", apps() / ".app.previous" / "data.txt",
                m_app / ".quorvane.old"};
    }

    test::TempDir m_root;
    fs::path m_app = m_root.path() / "apps" / "app";
    test::TempDir m_server_dir;
    test::FakeUpdateServer m_server{m_server_dir.path()};
};

TEST_F(UpdateCopies, ASecondCopyNeverDeletesTheFirstOnesUpdateFolders) {
    const update::InstallPlan plan = update::PerFile{m_app, m_app / "quorvane"};
    const auto package = test::zip_of({{"Quorvane/quorvane", test::bytes_of("#!/bin/sh\necho new\n"), 0100755}});
    const update::UpdateProfiles profiles;
    ASSERT_TRUE((update::stage_update_package(package, plan, profiles.platform())).ok());
    ASSERT_OK(update::write_staged_record("1.2.0", 120, apps() / ".app.update"));

    core::Subprocess first = start();
    ASSERT_EQ(say(first, "tick 1"), "[ok] tick 1 frames");
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(notice_file()) || say(first, "tick 30") != "[ok] tick 30 frames"; },
                                 "the first copy's notice"));
    EXPECT_EQ(test::read_text(notice_file()), "staged|1.2.0|");
    // As an install of the first copy would leave them while it works.
    test::write_text(apps() / ".app.previous" / "data.txt", "the first copy's old data");
    test::write_text(m_app / ".quorvane.old", "the first copy's old executable");

    core::Subprocess second = start();
    ASSERT_EQ(say(second, "tick 1"), "[ok] tick 1 frames");
    const std::string second_err = quit(second);
    EXPECT_NE(second_err.find("Another running copy of Quorvane is updating " + m_app.string() +
                              "; its update files are left alone"),
              std::string::npos)
        << second_err;
    EXPECT_EQ(second_err.find("Removed"), std::string::npos) << second_err;
    for (const fs::path& file : update_files()) EXPECT_TRUE(fs::exists(file)) << file;

    const std::string first_err = quit(first);
    EXPECT_NE(first_err.find("Found Quorvane 1.2.0 staged at " + (apps() / ".app.update").string()), std::string::npos)
        << first_err;

    // With the first copy gone, the next start takes the staged copy and clears the rest.
    core::Subprocess third = start();
    ASSERT_EQ(say(third, "tick 1"), "[ok] tick 1 frames");
    const std::string third_err = quit(third);
    EXPECT_NE(third_err.find("Found Quorvane 1.2.0 staged at"), std::string::npos) << third_err;
    EXPECT_NE(third_err.find("Removed the previous copy at " + (apps() / ".app.previous").string()), std::string::npos)
        << third_err;
    EXPECT_NE(third_err.find("Removed the previous executable at " + (m_app / ".quorvane.old").string()), std::string::npos)
        << third_err;
    EXPECT_TRUE(fs::exists(apps() / ".app.update" / "quorvane"));
}

// A start while another copy mends an install cut short (it holds the lock, the journal is
// there, half the files are moved) reads nothing of the installation: it waits, saying so, and
// starts only once the tree is one version again, with the other copy still running.
TEST_F(UpdateCopies, AStartDuringAnotherCopysMendWaitsForTheWholeTree) {
    const update::InstallPlan plan = update::PerFile{m_app, m_app / "quorvane"};
    test::write_text(apps() / ".app.update" / "notes.txt", "new notes");
    test::write_text(apps() / ".app.update" / "quorvane.toml",
                     "app_id = \"quorvane\"\nversion_name = \"1.2.0\"\nversion_code = 120\n");
    ASSERT_OK(update::write_install_journal(
        apps() / ".app.installing",
        {update::InstallPhase::Installing, "1.2.0", "", {{"notes.txt", false}, {"quorvane.toml", true}}}));
    update::InstallLockHolder mender;
    ASSERT_TRUE(TRY_OR_FAIL(mender.hold(plan)));
    // Half-way: one file in, the configuration still the old one.
    fs::rename(apps() / ".app.update" / "notes.txt", m_app / "notes.txt");

    core::Subprocess run = start();
    const std::string waiting = " is mending " + m_app.string() + "; waiting until it is done";
    ASSERT_TRUE(test::wait_until([&] { return run.stderr_text().find(waiting) != std::string::npos; }, "the start's wait"))
        << run.stderr_text();
    EXPECT_EQ(run.stderr_text().find("[headless] ready"), std::string::npos) << run.stderr_text();

    // The mend ends; the other copy goes on holding the lock.
    fs::rename(m_app / "quorvane.toml", m_app / ".quorvane.toml.old");
    fs::rename(apps() / ".app.update" / "quorvane.toml", m_app / "quorvane.toml");
    fs::remove(apps() / ".app.installing");
    EXPECT_EQ(say(run, "tick 1"), "[ok] tick 1 frames");
    const std::string err = quit(run);
    // It read the configuration of the whole new version, after the wait.
    EXPECT_GT(err.find("update check: Quorvane v120 "), err.find(waiting)) << err;
    EXPECT_NE(err.find("update check: Quorvane v120 "), std::string::npos) << err;
    EXPECT_EQ(test::read_text(m_app / "notes.txt"), "new notes");
    EXPECT_NE(test::read_text(m_app / "quorvane.toml").find("version_code = 120"), std::string::npos);
    EXPECT_TRUE(mender.held());
}

}  // namespace
}  // namespace quorvane

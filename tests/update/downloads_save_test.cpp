// Saving a verified package to the Downloads folder: its file name, the folder, the notice word,
// the file manager (a fake xdg-open on PATH), and a folder that cannot be written.
#include "update/downloads_save.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"
#include "update/fake_update_server.h"
#include "update/update_packages.h"
#include "update/update_profile.h"
#include "update/update_service.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

TEST(SavedPackageName, KeepsOnlyTheSafeCharacters) {
    struct Case {
        std::string version;
        std::string platform;
        std::string name;
    };
    // Dropping slashes but keeping dots turns "../.." into "....", so the result stays one file
    // name and cannot climb out of the folder. The extension follows the platform as given, before
    // cleaning: "and roid" is written as android yet gets .zip, and only an exact "android" gets
    // .apk.
    const Case cases[] = {
        {"1.2.0 beta/2", "linux", "Quorvane-1.2.0beta2-linux.zip"},
        {"\u00e9\u00e9 /:", "linux", "Quorvane--linux.zip"},
        {"2.0", "android", "Quorvane-2.0-android.apk"},
        {"2.0", "and roid", "Quorvane-2.0-android.zip"},
        {"../..", "li/nux", "Quorvane-....-linux.zip"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(saved_package_name("Quorvane", c.version, c.platform), c.name);
    }
}

// Gives each test a home folder, environment and file manager of its own. The order of the members
// matters: m_bin is built from m_dir, and m_env is destroyed before m_dir, so the real environment
// is back before the folder goes.
class DownloadsSave : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.set("HOME", (m_dir.path() / "home").string());
        // With this unset, the user's folder settings are looked up under the HOME set above, not
        // in the real account.
        m_env.set("XDG_CONFIG_HOME", std::nullopt);
        // A file manager that notes its arguments, one per line.
        test::write_text(m_bin / "xdg-open", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.args.tmp\"\n"
                                             "echo $# >> \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n");
        // The script cannot be started without its execute bit. It writes under a .tmp name and
        // renames at the end, so xdg-open.args is complete as soon as it exists.
        fs::permissions(m_bin / "xdg-open", fs::perms(0755));
        // The fake comes first so that it wins over an installed xdg-open; the system folders stay
        // because the script calls mv.
        m_env.set("PATH", m_bin.string() + ":/usr/bin:/bin");
    }
    // The address comes back in the status text when a save fails. Hosts under .invalid never
    // resolve.
    UpdateOffer offer() const { return {"linux", "https://example.invalid/downloads/p.zip", "", 7, "1.2.0"}; }

    test::TempDir m_dir;
    test::EnvScope m_env;
    fs::path m_bin = m_dir.path() / "bin";
    // Not a real archive: the save is expected to write these bytes unchanged.
    std::vector<uint8_t> m_package = test::bytes_of("PK-ish!");
    UpdateService m_service;
};

TEST_F(DownloadsSave, TheFileIsSavedShownAndAnnounced) {
    const fs::path downloads = m_dir.path() / "home" / "Downloads";
    struct Case {
        UpdateError reason;
        std::string word;
    };
    // The reason picks the notice word. Each pass saves under the same name again, so the later
    // ones also check that an existing package is replaced.
    for (const Case& c : {Case{UpdateError::CannotReplaceItself, "readonly"}, Case{UpdateError::NotInstalled, "ready"},
                          Case{UpdateError::NoAppInPackage, "ready"}}) {
        SCOPED_TRACE(c.word);
        // Without this, the wait below would be met at once by the arguments of the pass before.
        // Removing a file that is not there is no error, which the first pass relies on.
        fs::remove(m_bin / "xdg-open.args");
        test::LogCapture logs;
        save_update_to_downloads(m_service, m_package, offer(), "1.2.0", c.reason);
        const fs::path saved = downloads / "Tovandry-Vadiv-1.2.0-linux.zip";
        EXPECT_EQ(m_service.take_update_status_text(), c.word + "|1.2.0|" + saved.string());
        EXPECT_EQ(test::read_bytes(saved), m_package);
        EXPECT_EQ(logs.count("Not replacing this copy in place \u2014 " + update_error_text(c.reason, m_service.profile())), 1u) << logs.all();
        EXPECT_EQ(logs.count("Saved verified Tovandry Vadiv 1.2.0 to " + saved.string()), 1u) << logs.all();
        // The file manager is a process of its own and may finish after the save returns, hence
        // the wait. ASSERT stops the test here, as there would be nothing to read.
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(m_bin / "xdg-open.args"); }, "the file manager's arguments"));
        // The closing 1 is the argument count: the folder is passed, not the package, and as a
        // single argument.
        EXPECT_EQ(test::read_text(m_bin / "xdg-open.args"), downloads.string() + "\n1\n");
    }
    // Only the package is there: no staging file stayed beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1);
}

// A process id no process has: a child's, once it has ended and been reaped.
pid_t ended_process() {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be written twice.
    if (child == 0) ::_exit(0);
    // Until the wait below reaps it, the ended child still holds its process id and would look
    // alive.
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST_F(DownloadsSave, ASaveCutShortIsSweptAtTheNext) {
    const fs::path downloads = m_dir.path() / "home" / "Downloads";
    const std::string dead = std::to_string(ended_process());
    // A staging name is a dot, the package name, ".tmp.", the id of the saving process and a
    // number. The version differs from the one saved below, so the sweep must not depend on it.
    const std::string cut_short = ".Tovandry-Vadiv-1.1.0-linux.zip.tmp." + dead + ".3";
    // Another copy still saving, another program's staging file, and a package of before.
    const std::string kept[] = {".Tovandry-Vadiv-1.1.0-linux.zip.tmp.1.0", ".notes.txt.tmp." + dead + ".1",
                                "Tovandry-Vadiv-1.1.0-linux.zip"};
    test::write_text(downloads / cut_short, std::string(4096, 'p'));
    for (const std::string& name : kept) test::write_text(downloads / name, "keep");
    test::LogCapture logs;
    save_update_to_downloads(m_service, m_package, offer(), "1.2.0", UpdateError::NotInstalled);
    EXPECT_FALSE(fs::exists(downloads / cut_short));
    EXPECT_EQ(logs.count_exact("Removed an unfinished save at " + (downloads / cut_short).string()), 1u) << logs.all();
    for (const std::string& name : kept) EXPECT_EQ(test::read_text(downloads / name), "keep") << name;
    EXPECT_EQ(test::read_bytes(downloads / "Tovandry-Vadiv-1.2.0-linux.zip"), m_package);
}

TEST_F(DownloadsSave, WithoutAFileManagerTheNoticeStillComes) {
    fs::remove(m_bin / "xdg-open");
    // Drops the system folders as well, so that an installed xdg-open cannot be found in place of
    // the removed fake.
    m_env.set("PATH", m_bin.string());
    test::LogCapture logs;
    save_update_to_downloads(m_service, m_package, offer(), "1.2.0", UpdateError::NotInstalled);
    const fs::path saved = m_dir.path() / "home" / "Downloads" / "Tovandry-Vadiv-1.2.0-linux.zip";
    // Failing to show the folder is only logged: the package is saved and the notice still names
    // it.
    EXPECT_EQ(m_service.take_update_status_text(), "ready|1.2.0|" + saved.string());
    EXPECT_EQ(logs.count("Could not reveal the downloaded update: starting xdg-open: No such file or directory"), 1u)
        << logs.all();
}

TEST_F(DownloadsSave, UserDirsAndNoHomePickTheFolder) {
    // Fetched does not exist yet, so the save has to expand $HOME and also create the folder.
    test::write_text(m_dir.path() / "home" / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
    save_update_to_downloads(m_service, m_package, offer(), "1.2.0", UpdateError::NotInstalled);
    EXPECT_EQ(m_service.take_update_status_text(),
              "ready|1.2.0|" + (m_dir.path() / "home" / "Fetched" / "Tovandry-Vadiv-1.2.0-linux.zip").string());

    // With no home there is neither a settings file nor a Downloads folder to find, and the
    // package goes straight into TMPDIR. Pointing that into m_dir keeps the file out of the
    // system's temporary folder.
    m_env.set("HOME", std::nullopt);
    m_env.set("TMPDIR", (m_dir.path() / "tmp").string());
    fs::create_directories(m_dir.path() / "tmp");
    save_update_to_downloads(m_service, m_package, offer(), "1.2.0", UpdateError::NotInstalled);
    EXPECT_EQ(m_service.take_update_status_text(), "ready|1.2.0|" + (m_dir.path() / "tmp" / "Tovandry-Vadiv-1.2.0-linux.zip").string());
}

TEST_F(DownloadsSave, AFileInTheFoldersPlaceFailsTheSave) {
    // A plain file under this name keeps the folder from being created, which makes the save fail
    // even for a user whom permissions would not stop.
    test::write_text(m_dir.path() / "home" / "Downloads", "a file, not a folder");
    test::LogCapture logs;
    save_update_to_downloads(m_service, m_package, offer(), "1.2.0", UpdateError::NotInstalled);
    // On failure the third field is the offer's download address in place of a saved path.
    EXPECT_EQ(m_service.take_update_status_text(), "failed|1.2.0|https://example.invalid/downloads/p.zip");
    EXPECT_EQ(logs.count("Could not save the verified update: "), 1u) << logs.all();
    EXPECT_EQ(logs.count("Saved verified"), 0u);
    // The failed save must leave what was in its way untouched.
    EXPECT_EQ(test::read_text(m_dir.path() / "home" / "Downloads"), "a file, not a folder");
}

}  // namespace
}  // namespace quorvane::update

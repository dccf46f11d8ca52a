// The lock beside an installation between two running copies: a child process holds it as a
// copy that staged or is installing would, and this process starts, stages and installs
// beside it, touching none of the update's folders until the child has gone.
#include "update/install_lock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/test_support.h"
#include "update/install_at_exit.h"
#include "update/package_download.h"
#include "update/staging.h"
#include "update/update_check.h"
#include "update/update_packages.h"
#include "update/update_profile.h"
#include "update/update_service.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

// Another process holding the installation's lock until it is let go (or the test ends).
class OtherCopy {
public:
    explicit OtherCopy(const InstallPlan& plan) {
        int ready[2], done[2];
        if (::pipe(ready) != 0 || ::pipe(done) != 0) {
            ADD_FAILURE() << "pipes";
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            ::close(done[1]);
            // A process started anew holds nothing: its own holder, beside what the fork copied
            // of this one's (whose lock stays with this process).
            InstallLockHolder lock;
            auto held = lock.hold(plan);
            const char answer = held.ok() && *held ? 'y' : 'n';
            (void)::write(ready[1], &answer, 1);
            char c;
            (void)::read(done[0], &c, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(done[0]);
        m_done = done[1];
        char answer = 0;
        EXPECT_EQ(::read(ready[0], &answer, 1), 1);
        ::close(ready[0]);
        m_held = answer == 'y';
    }
    ~OtherCopy() { let_go(); }
    bool held() const { return m_held; }
    void let_go() {
        if (m_pid <= 0) return;
        ::close(m_done);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    int m_done = -1;
    bool m_held = false;
};

class InstallLock : public ::testing::Test {
protected:
    fs::path apps() const { return m_install.dir.parent_path(); }
    fs::path staging() const { return apps() / ".Game.update"; }
    // A copy staged and recorded, a previous copy and the aside executable of an install.
    void leave_update_files() {
        ASSERT_TRUE((stage_update_package(m_package, m_install.plan(), m_service->profile())).ok());
        ASSERT_OK(write_staged_record("1.2.0", 120, staging()));
        test::write_text(apps() / ".Game.previous" / "data.txt", "previous data");
        test::write_text(m_install.dir / ".quorvane.old", "aside");
    }
    std::vector<fs::path> update_files() const {
        return {staging() / "quorvane", apps() / ".Game.staged.json", apps() / ".Game.previous" / "data.txt",
                m_install.dir / ".quorvane.old"};
    }

    test::TempDir m_dir;
    test::Installation m_install{m_dir.path()};
    std::vector<uint8_t> m_package = test::zip_of({{"Game/quorvane", test::bytes_of("#!/bin/sh\necho new\n"), 0100755}});
    std::unique_ptr<UpdateService> m_service = std::make_unique<UpdateService>();
};

TEST_F(InstallLock, OneProcessHoldsIt) {
    const InstallPlan plan = m_install.plan();
    EXPECT_EQ(install_lock_path(plan), apps() / ".Game.lock");
    InstallLockHolder lock;
    ASSERT_TRUE(TRY_OR_FAIL(lock.hold(plan)));
    EXPECT_TRUE(TRY_OR_FAIL(lock.hold(plan))) << "held already";
    {
        OtherCopy other(plan);
        EXPECT_FALSE(other.held());
    }
    lock.release();
    EXPECT_FALSE(lock.held());
    OtherCopy other(plan);
    EXPECT_TRUE(other.held());
    EXPECT_FALSE(TRY_OR_FAIL(lock.hold(plan)));
    other.let_go();
    EXPECT_TRUE(TRY_OR_FAIL(lock.hold(plan))) << "the kernel let it go with the process";
    // Two holders in one process are two copies to each other.
    InstallLockHolder second;
    EXPECT_FALSE(TRY_OR_FAIL(second.hold(plan)));
    // A folder that cannot hold the lock file is an error, not a lock.
    EXPECT_FALSE(lock.hold(PerFile{m_dir.path() / "gone" / "Game", m_dir.path() / "gone" / "Game" / "q"}).ok());
}

TEST_F(InstallLock, ASecondCopyLeavesTheUpdateFilesAlone) {
    leave_update_files();
    OtherCopy other(m_install.plan());
    ASSERT_TRUE(other.held());

    // Its start looks at nothing and removes nothing.
    test::LogCapture start;
    prepare_update_start(*m_service, m_install.plan(), 1);
    EXPECT_EQ(start.count_exact("Another running copy of Tovandry Vadiv is updating " + m_install.dir.string() +
                                "; its update files are left alone"),
              1u)
        << start.all();
    EXPECT_FALSE(m_service->staged_update());
    for (const fs::path& file : update_files()) EXPECT_TRUE(fs::exists(file)) << file;

    // Its download keeps the package in the Downloads folder instead of staging over the other's.
    const fs::path downloads = m_dir.path() / "Downloads";
    DownloadSeams seams;
    seams.downloads.downloads_dir = [&] { return downloads; };
    seams.downloads.reveal = [](const fs::path&) -> Result<void> { return ok(); };
    const std::vector<uint8_t> later = test::zip_of({{"Game/quorvane", test::bytes_of("#!/bin/sh\necho later\n"), 0100755}});
    stage_verified_package(*m_service, later,
                           {"linux", "https://example.invalid/downloads/l.zip", "", later.size(), "1.3.0"},
                           m_install.plan(), seams);
    EXPECT_EQ(m_service->take_update_status_text(), "readonly|1.3.0|" + (downloads / "Tovandry-Vadiv-1.3.0-linux.zip").string());
    EXPECT_EQ(test::read_text(staging() / "quorvane"), "#!/bin/sh\necho new\n");
    for (const fs::path& file : update_files()) EXPECT_TRUE(fs::exists(file)) << file;

    // A copy in its slot (one that should not be there) is not installed over the other's work.
    m_service->set_staged_update({m_install.plan(), staging(), "1.2.0"});
    test::LogCapture exit;
    EXPECT_FALSE(install_staged_update(*m_service).ok());
    EXPECT_EQ(exit.count_exact("Tovandry Vadiv 1.2.0 was not installed \u2014 another running copy is updating it"), 1u)
        << exit.all();
    EXPECT_EQ(test::read_text(m_install.exe), "#!/bin/sh\necho old\n");
    for (const fs::path& file : update_files()) EXPECT_TRUE(fs::exists(file)) << file;

    // Once the other copy has gone, a start takes the staged copy and clears the rest.
    other.let_go();
    m_service = std::make_unique<UpdateService>();
    prepare_update_start(*m_service, m_install.plan(), 1);
    ASSERT_TRUE(m_service->staged_update());
    EXPECT_TRUE(m_service->install_lock().held()) << "kept while a copy waits";
    EXPECT_FALSE(fs::exists(apps() / ".Game.previous"));
    EXPECT_FALSE(fs::exists(m_install.dir / ".quorvane.old"));
    EXPECT_EQ(install_staged_update(*m_service).value_or(fs::path()), m_install.exe);
    EXPECT_FALSE(m_service->install_lock().held()) << "let go for the reopened copy";
}

}  // namespace
}  // namespace quorvane::update

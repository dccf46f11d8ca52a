// Installing the staged copy at exit over a temporary installation: file by file with the
// running executable moved aside, the rollback when a step fails, and the whole-directory swap.
#include "update/install_at_exit.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "update/update_check.h"
#include "update/update_packages.h"
#include "update/update_profile.h"
#include "update/update_service.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

// Stages a small tree beside a temporary installation, runs the install in-process and checks
// files, log lines and leftovers. The control path is the same in each test: the tree and the
// service's slot are filled, install_staged_update works from that slot, and a rename passed as an
// argument can make chosen moves fail. Old files wait in the previous folder until the install
// succeeds or is rolled back, and the journal outlives the call only when a rollback could not
// finish. m_dir is declared first because m_install is built from its path and must be gone before
// it.
class InstallAtExit : public ::testing::Test {
protected:
    // The four paths are siblings of the installation folder and take their stem from its name,
    // Game, so files move between them by plain renames under one parent.
    fs::path staging() const { return m_install.dir.parent_path() / ".Game.update"; }
    fs::path previous() const { return m_install.dir.parent_path() / ".Game.previous"; }
    fs::path record() const { return m_install.dir.parent_path() / ".Game.staged.json"; }
    fs::path journal() const { return m_install.dir.parent_path() / ".Game.installing"; }
    // Stages `files` (relative path → content) by hand and fills the slot.
    void stage(const std::vector<std::pair<std::string, std::string>>& files) {
        for (const auto& [path, text] : files) test::write_text(staging() / path, text);
        test::write_text(record(), "version_name = 1.2.0\nversion_code = 120\n");
        // The slot hands the install its plan, its source tree and the version name that its log
        // lines repeat.
        m_service.set_staged_update({m_install.plan(), staging(), "1.2.0"});
    }
    std::string text(const fs::path& relative) const { return test::read_text(m_install.dir / relative); }

    test::TempDir m_dir;
    test::Installation m_install{m_dir.path()};
    UpdateService m_service;
};

TEST_F(InstallAtExit, FilesReplaceTheirOldCopiesAndTheExecutableMovesAside) {
    stage({{"quorvane", "new exe"}, {"data.txt", "new data"}, {"lib/new.so", "added"}});
    test::LogCapture logs;
    // The value is the path of the executable to reopen. A failed install turns into an empty path
    // here, so it shows as a plain mismatch.
    EXPECT_EQ(install_staged_update(m_service).value_or(fs::path()), m_install.exe);
    EXPECT_EQ(text("quorvane"), "new exe");
    EXPECT_EQ(text("data.txt"), "new data");
    EXPECT_EQ(text("lib/new.so"), "added");
    // The old executable stays inside the installation under a hidden name, while other old files
    // go through the previous folder, which is gone by the end.
    EXPECT_EQ(text(".quorvane.old"), "#!/bin/sh\necho old\n");
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(previous()));
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"Tovandry Vadiv 1.2.0 is installed; reopening it"});
    // The slot is empty now: a second call does nothing and says nothing.
    test::LogCapture second;
    EXPECT_FALSE(install_staged_update(m_service).ok());
    EXPECT_EQ(second.all(), "");
}

TEST_F(InstallAtExit, AnAsideNameThatCannotGoIsSkipped) {
    // A non-empty folder at .quorvane.old cannot be removed; .quorvane.old.2 is taken instead.
    test::write_text(m_install.dir / ".quorvane.old" / "keep", "k");
    stage({{"quorvane", "new exe"}});
    EXPECT_EQ(install_staged_update(m_service).value_or(fs::path()), m_install.exe);
    EXPECT_EQ(text(".quorvane.old.2"), "#!/bin/sh\necho old\n");
    EXPECT_EQ(text(".quorvane.old/keep"), "k");
    // The next start clears the aside files, not the folder or a name without the dot.
    test::write_text(m_install.dir / ".quorvane.old.7", "7");
    test::write_text(m_install.dir / "quorvane.old", "mine");
    test::LogCapture logs;
    // The two are .quorvane.old.2, left by the install above, and .quorvane.old.7, written by
    // hand: numbers need not be consecutive. The folder .quorvane.old is not counted.
    EXPECT_EQ(clear_update_leftovers(m_install.plan()), 2u);
    EXPECT_FALSE(fs::exists(m_install.dir / ".quorvane.old.2"));
    EXPECT_FALSE(fs::exists(m_install.dir / ".quorvane.old.7"));
    EXPECT_TRUE(fs::exists(m_install.dir / "quorvane.old"));
    EXPECT_EQ(logs.count("Removed the previous executable at "), 2u);
}

TEST_F(InstallAtExit, AFailedStepPutsEveryOldFileBack) {
    for (const char* name : {"a", "b", "c", "d", "e"}) test::write_text(m_install.dir / name, std::string("old ") + name);
    // With no old copy, b is an addition: nothing moves to the previous folder for it, and undoing
    // it is a delete, not a move back.
    fs::remove(m_install.dir / "b");  // b is new
    stage({{"a", "new a"}, {"b", "new b"}, {"c", "new c"}, {"d", "new d"}, {"e", "new e"}});
    std::vector<std::string> moves;
    const fs::path third = m_install.dir / "c";
    auto rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        // Recorded before the outcome is decided, so the refused move is in the list too.
        moves.push_back(from.lexically_relative(m_dir.path()).string() + " > " + to.lexically_relative(m_dir.path()).string());
        // Both ends are compared because the rollback also moves a file to Game/c, from the
        // previous folder, and that move has to succeed.
        if (to == third && from == staging() / "c") ec = std::make_error_code(std::errc::io_error);
        else fs::rename(from, to, ec);
    };
    test::LogCapture logs;
    EXPECT_FALSE(install_staged_update(m_service, rename).ok());
    // Files go in path order, each old copy moved out before its new one comes in. The failure at
    // c ends the forward part, so d and e never appear.
    const std::vector<std::string> want = {
        "apps/Game/a > apps/.Game.previous/a", "apps/.Game.update/a > apps/Game/a",
        "apps/.Game.update/b > apps/Game/b",
        "apps/Game/c > apps/.Game.previous/c", "apps/.Game.update/c > apps/Game/c",
        // Back, last move first: c's old file, then a's (b and a's new files are deleted).
        "apps/.Game.previous/c > apps/Game/c", "apps/.Game.previous/a > apps/Game/a",
    };
    EXPECT_EQ(moves, want);
    const std::vector<std::string> warnings = logs.messages({.level = log::Level::Warn});
    // Stops the test here on a wrong count, since the next checks index both entries: first the
    // cause, then the outcome.
    ASSERT_EQ(warnings.size(), 2u) << logs.all();
    EXPECT_EQ(warnings[0], "Update swap failed \u2014 could not install " + third.string() + ": " +
                               std::make_error_code(std::errc::io_error).message() + "; putting the old files back");
    EXPECT_EQ(warnings[1], "Tovandry Vadiv 1.2.0 was not installed \u2014 the swap did not go through, so nothing was changed");
    for (const char* name : {"a", "c", "d", "e"}) EXPECT_EQ(text(name), std::string("old ") + name);
    EXPECT_FALSE(fs::exists(m_install.dir / "b"));
    // A rollback that completes also discards the staged copy, its record and the previous folder,
    // so this version is not tried again from disk.
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(fs::exists(previous()));
    EXPECT_FALSE(fs::exists(record()));
}

TEST_F(InstallAtExit, FilesThatCannotGoBackAreKeptForTheNextStart) {
    stage({{"data.txt", "new data"}, {"zz", "new"}});
    // Gives zz an old copy to replace. It sorts after data.txt, so data.txt has already been
    // swapped when zz fails and the rollback has something to undo.
    test::write_text(m_install.dir / "zz", "old zz");
    auto rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
        // zz cannot go in, and data.txt's old copy cannot come back.
        if (to == m_install.dir / "zz" && from.parent_path() == staging()) ec = std::make_error_code(std::errc::io_error);
        else if (to == m_install.dir / "data.txt" && from.parent_path() == previous()) ec = std::make_error_code(std::errc::io_error);
        else fs::rename(from, to, ec);
    };
    test::LogCapture logs;
    // The rollback carries on past a file it cannot restore: data.txt stays in the previous
    // folder, yet zz gets its old content back.
    EXPECT_FALSE(install_staged_update(m_service, rename).ok());
    EXPECT_EQ(text("zz"), "old zz");
    EXPECT_EQ(test::read_text(previous() / "data.txt"), "old data");
    EXPECT_EQ(logs.count("Could not restore " + (m_install.dir / "data.txt").string() + ": "), 1u) << logs.all();
    EXPECT_EQ(logs.count_exact("The files that could not be put back are kept in " + previous().string()), 1u) << logs.all();
    // The journal names them, so the staged tree and the old files wait for the next start,
    // which puts the old file back once it can.
    EXPECT_TRUE(fs::exists(journal()));
    EXPECT_TRUE(fs::exists(staging()));
    test::LogCapture start;
    // No failing rename is passed to the start, so the move that was refused during the rollback
    // can now go through.
    prepare_update_start(m_service, m_install.plan(), 10);
    EXPECT_EQ(start.count_exact("The install of Tovandry Vadiv 1.2.0 was cut short; put the old files back from " +
                                previous().string()),
              1u)
        << start.all();
    EXPECT_EQ(text("data.txt"), "old data");
    EXPECT_EQ(text("zz"), "old zz");
    // Once the old files are back, the start drops the staged copy as well; the journal has
    // nothing left to describe.
    for (const fs::path& gone : {journal(), staging(), previous(), record()}) EXPECT_FALSE(fs::exists(gone)) << gone;
}

TEST_F(InstallAtExit, NothingStagedOrNothingInTheTree) {
    test::LogCapture logs;
    // An empty slot is the ordinary case at exit, so it fails without a log line.
    EXPECT_FALSE(install_staged_update(m_service).ok());
    EXPECT_EQ(logs.all(), "");
    // A folder without files does not count as a package, even with the slot filled. The install
    // warns, deletes the staged tree and leaves the executable alone.
    fs::create_directories(staging() / "empty");
    m_service.set_staged_update({m_install.plan(), staging(), "1.2.0"});
    EXPECT_FALSE(install_staged_update(m_service).ok());
    EXPECT_EQ(logs.messages({.level = log::Level::Warn}),
              std::vector<std::string>{"Tovandry Vadiv 1.2.0 was not installed \u2014 the downloaded package did not hold a "
                                       "Tovandry Vadiv app"});
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(text("quorvane"), "#!/bin/sh\necho old\n");
}

// Swaps whole folders by two moves: the installation goes to .Game.previous, then the staged
// folder takes its name.
TEST(WholeDirectorySwap, TheOldCopyWaitsBesideTheNewOne) {
    test::TempDir dir;
    test::write_text(dir.path() / "Game" / "old", "o");
    test::write_text(dir.path() / ".Game.update" / "new", "n");
    EXPECT_TRUE(swap_in_new_copy(dir.path() / "Game", dir.path() / ".Game.update").ok());
    EXPECT_EQ(test::read_text(dir.path() / "Game" / "new"), "n");
    EXPECT_EQ(test::read_text(dir.path() / ".Game.previous" / "old"), "o");
    // Nothing staged: the running copy goes back.
    test::LogCapture logs;
    // The first swap used up .Game.update, so the second move has no source. The call must undo
    // the first move before it returns SwapFailed, or no Game folder would be left.
    EXPECT_EQ(swap_in_new_copy(dir.path() / "Game", dir.path() / ".Game.update").error(), UpdateError::SwapFailed);
    EXPECT_EQ(test::read_text(dir.path() / "Game" / "new"), "n");
    EXPECT_EQ(logs.count("Could not move the new copy into place: "), 1u) << logs.all();
}

}  // namespace
}  // namespace quorvane::update

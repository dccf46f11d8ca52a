// The update check: its opt-outs, the staged copy and the leftovers at start (on a temporary
// installation with an explicit plan), and the manifest read from the fake update server over
// HTTPS, route by route.
#include "update/update_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/test_support.h"
#include "update/app_info.h"
#include "update/fake_update_server.h"
#include "update/install_at_exit.h"
#include "update/install_journal.h"
#include "update/install_lock.h"
#include "update/install_plan.h"
#include "update/staging.h"
#include "update/update_packages.h"
#include "update/update_channel.h"
#include "update/update_profile.h"
#include "update/update_service.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Keys and values are trimmed, a carriage return included, and only the first equals sign splits,
// so version_name=a=b gives a=b. The last line of a key decides, even when it is unusable: codes 1
// and 2 give 2, but 2 and then two gives no code.
TEST(StagedRecord, SplitsEachLineAtItsFirstEquals) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
        std::optional<uint32_t> code;
    };
    // A code is a decimal number with an optional plus that fits 32 bits: +12 gives 12, while -12,
    // a lone plus and 4294967296 (one above the largest value) give none. A bad code does not cost
    // the name, as the -12 case still yields x.
    const Case cases[] = {
        {"version_name = 1.4.0\nversion_code = 140\n", "1.4.0", 140},
        {"version_code = +12\r\nversion_name=a=b\r\n", "a=b", 12},
        {"version_code = -12\nversion_name = x\n", "x", std::nullopt},
        {"version_code = 4294967296\n", std::nullopt, std::nullopt},
        {"version_code = 1\nversion_code = 2\n", std::nullopt, 2},
        {"version_code = 2\nversion_code = two\n", std::nullopt, std::nullopt},
        {"no equals here\n  version_name  =  spaced  \nother = 3", "spaced", std::nullopt},
        {"version_code = +\n", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const StagedRecord record = parse_staged_record(c.text);
        EXPECT_EQ(record.version_name, c.name);
        EXPECT_EQ(record.version_code, c.code);
    }
}

// Either switch is enough. The entry counts only when its trimmed text is exactly 1, so 11 and yes
// do not; the variable counts with any text that is not empty, so x does.
TEST(UpdateCheckSwitch, TheOffEntryAndTheVariable) {
    test::TempDir dir;
    test::EnvScope env;
    const UpdateProfile product = make_update_profile(UpdateChannel::Product, "https://example.invalid");
    struct Case {
        std::optional<std::string> entry;
        std::optional<std::string> variable;
        bool off;
    };
    const Case cases[] = {
        {" 1 ", std::nullopt, true},      {"1\n", std::nullopt, true},      {"0", std::nullopt, false},
        {"yes", std::nullopt, false},     {"11", std::nullopt, false},      {std::nullopt, std::nullopt, false},
        {std::nullopt, "", false},        {std::nullopt, "x", true},        {"0", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.value_or("(no entry)") + " / " + c.variable.value_or("(unset)"));
        // The file of the case before has to go first, or a case without an entry would read that
        // one.
        fs::remove(dir.path() / "pellwick.update.off");
        if (c.entry) test::write_text(dir.path() / "pellwick.update.off", *c.entry);
        env.set("TOVANDRY_VUVUD_NO_UPDATE_CHECK", c.variable);
        EXPECT_EQ(update_check_switched_off(product, dir.path()), c.off);
    }
    // Each channel reads its own entry and variable.
    const UpdateProfile platform = make_update_profile(UpdateChannel::Platform, "https://example.invalid");
    // The last case left the product's variable at 1, and still the platform's check is on.
    EXPECT_FALSE(update_check_switched_off(platform, dir.path()));
    env.set("QUORVANE_NO_UPDATE_CHECK", "1");
    EXPECT_TRUE(update_check_switched_off(platform, dir.path()));
}

// An installation folder Games with its executable, in a temporary folder of its own.
class UpdateStart : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_install);
        test::write_text(m_install / "quorvane", "exe");
    }
    // A start anew: the service before goes first, with the installation's lock.
    UpdateService& fresh_service() {
        // A plain assignment would build the new service while the old one still held the lock, so
        // the old one is reset by itself first.
        m_service.reset();
        m_service = std::make_unique<UpdateService>();
        return *m_service;
    }
    InstallPlan plan() const { return PerFile{m_install, m_install / "quorvane"}; }
    // The staged tree and its record lie beside the installation, not in it, and take their names
    // from its folder: Games gives .Games.update and .Games.staged.json.
    fs::path staging() const { return m_dir.path() / ".Games.update"; }
    fs::path record() const { return m_dir.path() / ".Games.staged.json"; }
    // The tree, then its record; `tree` names it unless given, and "" leaves the line out.
    void stage(const std::optional<std::string>& record_text, bool with_exe, std::optional<std::string> tree = {}) {
        // The assets folder makes the tree exist even without an executable, so a start can tell a
        // tree that lacks one from no tree at all.
        fs::create_directories(staging() / "assets");
        if (with_exe) test::write_text(staging() / "quorvane", "new exe");
        // The id is read once the tree is in place, so the record names the very tree it lies
        // beside.
        if (!tree) tree = staged_tree_id(staging()).value_or("none");
        // The tree line is appended directly, so the record text passed in has to end with a
        // newline.
        if (record_text) test::write_text(record(), *record_text + (tree->empty() ? "" : "tree = " + *tree + "\n"));
    }

    test::TempDir m_dir;
    fs::path m_install = m_dir.path() / "Games";
    // Declared last, so the service and its lock go before the temporary folder is removed.
    std::unique_ptr<UpdateService> m_service = std::make_unique<UpdateService>();
};

// A staged copy is accepted when its record gives both a name and a code, the record's tree line
// matches the tree, the executable is there and the code is higher than the installed one. Failing
// one of these removes the tree and the record, and the start leaves the service as if nothing had
// been staged.
TEST_F(UpdateStart, AStagedCopyIsTakenOnlyWhenTrustedAndNewer) {
    struct Case {
        std::string name;
        std::optional<std::string> record;
        bool exe;
        std::optional<std::string> toml;
        uint32_t build;
        std::string line;
        std::optional<uint32_t> accepted;
        std::optional<std::string> tree = {};  // the record's tree line: unset, the tree's own
    };
    const std::string record12 = "version_name = 1.2.0\nversion_code = 12\n";
    const std::string untrusted = "A staged tree at " + staging().string() + " has no record of what it is; it cannot be trusted";
    // The installed version comes from quorvane.toml when its code is usable, else from the build:
    // toml 11 with build 30 still takes a staged 12, while a quoted "13" is passed over for build
    // 12. Equal versions install nothing. In the toml the first version_code line decides (12,
    // then 1, reads as 12), unlike in the staged record, where the last one does.
    const Case cases[] = {
        {"+12", "version_name = 1.2.0\nversion_code = +12\n", true, std::nullopt, 10,
         "Found Tovandry Vadiv 1.2.0 staged at " + staging().string() + ", waiting to be installed", 12},
        {"-12", "version_name = 1.2.0\nversion_code = -12\n", true, std::nullopt, 10, untrusted, std::nullopt},
        {"no name", "version_code = 12\n", true, std::nullopt, 10, untrusted, std::nullopt},
        {"no record", std::nullopt, true, std::nullopt, 10, untrusted, std::nullopt},
        {"no executable", record12, false, std::nullopt, 10,
         "The staged copy at " + staging().string() + " has no executable in it", std::nullopt},
        {"toml 12, staged 12", record12, true, "app_id = \"x\"\nversion_code = 12\nversion_code = 1\n", 1,
         "The staged copy is version 12 and this one is 12; nothing to install", std::nullopt},
        {"toml 11, staged 12", record12, true, "version_code = 11\n", 30,
         "Found Tovandry Vadiv 1.2.0 staged at " + staging().string() + ", waiting to be installed", 12},
        {"no toml, build 10, staged 12", record12, true, std::nullopt, 10,
         "Found Tovandry Vadiv 1.2.0 staged at " + staging().string() + ", waiting to be installed", 12},
        {"an unusable toml code, build 12, staged 12", record12, true, "version_code = \"13\"\n", 12,
         "The staged copy is version 12 and this one is 12; nothing to install", std::nullopt},
        {"no toml, build 12, staged 9", "version_name = 0.9.0\nversion_code = 9\n", true, std::nullopt, 12,
         "The staged copy is version 9 and this one is 12; nothing to install", std::nullopt},
        {"no tree line", record12, true, std::nullopt, 10, untrusted, std::nullopt, ""},
        // A record left by an earlier tree, beside a later one staged whole but never recorded.
        {"another tree's record", record12, true, std::nullopt, 10, untrusted, std::nullopt, "12345.1700000000.000000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateService& service = fresh_service();
        // An accepted case keeps its tree and record, so they are cleared here for the next one,
        // after fresh_service has dropped the old service.
        fs::remove_all(staging());
        fs::remove(record());
        fs::remove(m_install / "quorvane.toml");
        stage(c.record, c.exe, c.tree);
        if (c.toml) test::write_text(m_install / "quorvane.toml", *c.toml);
        // Opened after the files are laid out, so the counts below cover the start alone.
        test::LogCapture logs;
        prepare_update_start(service, plan(), c.build);
        EXPECT_EQ(logs.count_exact(c.line), 1u) << logs.all();
        const std::optional<StagedUpdate> slot = service.staged_update();
        if (c.accepted) {
            EXPECT_TRUE(fs::exists(staging() / "quorvane"));
            ASSERT_TRUE(slot);
            // An accepted copy has to show alike in the slot, the version code, the status text
            // and the state, since later steps read them separately.
            EXPECT_EQ(slot->plan, plan());
            EXPECT_EQ(slot->staging_dir, staging());
            EXPECT_EQ(slot->version_name, "1.2.0");
            EXPECT_EQ(service.staged_version_code(), *c.accepted);
            EXPECT_EQ(service.take_update_status_text(), "staged|1.2.0|");
            EXPECT_EQ(service.app_info().update_state, UpdateState(Staged{*c.accepted}));
            EXPECT_EQ(logs.count("leftover"), 0u) << logs.all();
        } else {
            EXPECT_FALSE(fs::exists(staging()));
            EXPECT_FALSE(fs::exists(record()));
            EXPECT_FALSE(slot);
            EXPECT_FALSE(service.take_update_status_text());
            EXPECT_EQ(service.app_info().update_state, UpdateState(NotChecked{}));
            EXPECT_EQ(logs.count_exact("Removed a leftover update directory at " + staging().string()), 1u);
            // The record is not counted by itself: the count is 1 for the tree whether or not a
            // record lay beside it.
            EXPECT_EQ(logs.count_exact("Cleared 1 leftover file(s) from the last update"), 1u) << logs.all();
        }
    }
}

TEST_F(UpdateStart, LeftoversOfTheLastUpdateGo) {
    // Only files named .quorvane.old, with or without a numbered ending, count as old executables.
    // The name without the leading dot is someone else's file, and .quorvane.old.2 is left because
    // it is a directory.
    for (const char* name : {".quorvane.old", ".quorvane.old.7", "quorvane.old"}) test::write_text(m_install / name, "old");
    fs::create_directory(m_install / ".quorvane.old.2");
    fs::create_directories(m_dir.path() / ".Games.previous" / "bin");
    test::LogCapture logs;
    prepare_update_start(*m_service, plan(), 10);
    EXPECT_FALSE(fs::exists(m_install / ".quorvane.old"));
    EXPECT_FALSE(fs::exists(m_install / ".quorvane.old.7"));
    EXPECT_TRUE(fs::exists(m_install / "quorvane.old"));
    EXPECT_TRUE(fs::is_directory(m_install / ".quorvane.old.2"));
    EXPECT_FALSE(fs::exists(m_dir.path() / ".Games.previous"));
    // The three are the two old executables and the .Games.previous tree, which counts once
    // however much it holds.
    EXPECT_EQ(logs.count_exact("Cleared 3 leftover file(s) from the last update"), 1u) << logs.all();

    // With a copy accepted, the previous copy goes under its own line and the staged one stays.
    fs::create_directories(m_dir.path() / ".Games.previous");
    stage("version_name = 1.2.0\nversion_code = 12\n", true);
    test::LogCapture accepted;
    prepare_update_start(*m_service, plan(), 10);
    EXPECT_EQ(accepted.count_exact("Removed the previous copy at " + (m_dir.path() / ".Games.previous").string()), 1u)
        << accepted.all();
    // The one counted is the previous copy; the staged tree was accepted and is no leftover.
    EXPECT_EQ(accepted.count_exact("Cleared 1 leftover file(s) from the last update"), 1u);
    EXPECT_TRUE(fs::exists(staging()));

    // Nothing left: no count line.
    fresh_service();
    test::LogCapture quiet;
    // The tree accepted above would be accepted again, so it and its record are removed to leave
    // the start nothing to find.
    fs::remove_all(staging());
    fs::remove(record());
    prepare_update_start(*m_service, plan(), 10);
    EXPECT_EQ(quiet.count("leftover"), 0u) << quiet.all();
}

TEST_F(UpdateStart, WhatStagingAndSavingLeftGoes) {
    // A record whose tree is gone, the staging name a kill left between its two moves, and the
    // staging files of a record and a journal whose saves were cut short.
    test::write_text(record(), "version_name = 1.2.0\nversion_code = 12\ntree = 1.2.3\n");
    // This is the name a tree carries between the two moves of staging, not the final
    // .Games.update, so it is never taken as a staged copy, only removed.
    test::write_text(m_dir.path() / ".Games.staged" / "quorvane", "new exe");
    // A save first writes a file named with a dot, the target's own name, .tmp. and two numbers.
    // As the record's name already begins with a dot, the result begins with two.
    const fs::path cut_record = m_dir.path() / "..Games.staged.json.tmp.4242.0";
    const fs::path cut_journal = m_dir.path() / "..Games.installing.tmp.4242.1";
    test::write_text(cut_record, "version_na");
    test::write_text(cut_journal, "install jou");
    test::write_text(m_dir.path() / "..notes.tmp.4242.1", "not an update's");
    test::LogCapture logs;
    prepare_update_start(*m_service, plan(), 10);
    for (const fs::path& gone : {record(), m_dir.path() / ".Games.staged", cut_record, cut_journal}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(fs::exists(gone));
    }
    // The same pattern around another name stays, so the cleanup goes by the record's and the
    // journal's names and not by the .tmp. part alone.
    EXPECT_TRUE(fs::exists(m_dir.path() / "..notes.tmp.4242.1"));
    EXPECT_EQ(logs.count_exact("Removed a staged record without its tree at " + record().string()), 1u) << logs.all();
    EXPECT_EQ(logs.count_exact("Removed a leftover update directory at " + (m_dir.path() / ".Games.staged").string()), 1u);
    // The four are the record, the half-moved tree and the two cut saves.
    EXPECT_EQ(logs.count_exact("Cleared 4 leftover file(s) from the last update"), 1u) << logs.all();
}

// The journal's state, halfway, is none that the reader knows, so the start cannot tell which
// files the install still needs. It therefore neither mends nor clears, as each of the trees might
// hold the only copy of something.
TEST_F(UpdateStart, AJournalItCannotReadKeepsEverything) {
    stage("version_name = 1.2.0\nversion_code = 12\n", true);
    test::write_text(m_dir.path() / ".Games.installing", "install journal = 1\nstate = halfway\n");
    test::write_text(m_dir.path() / ".Games.previous" / "quorvane", "old exe");
    test::write_text(m_install / ".quorvane.old", "old exe");
    test::LogCapture logs;
    prepare_update_start(*m_service, plan(), 10);
    EXPECT_EQ(logs.count("An install at " + m_install.string() + " was cut short and its journal cannot be read"), 1u)
        << logs.all();
    // This copy would otherwise be accepted, with a full record and 12 against build 10; the
    // unreadable journal comes before that choice.
    EXPECT_FALSE(m_service->staged_update());
    for (const fs::path& kept : {staging() / "quorvane", record(), m_dir.path() / ".Games.installing",
                                 m_dir.path() / ".Games.previous" / "quorvane", m_install / ".quorvane.old"}) {
        SCOPED_TRACE(kept);
        EXPECT_TRUE(fs::exists(kept));
    }
    // Nor does a download stage over it.
    test::LogCapture staging_logs;
    // The package is a usable one, a single executable under a top folder, so the refusal comes
    // from the journal and not from the package.
    const auto staged = stage_update_package(test::zip_of({{"G/quorvane", test::bytes_of("#!/bin/sh\n"), 0100755}}), plan(),
                                             m_service->profile());
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error(), UpdateError::CannotReplaceItself);
    // The refusal comes before the old staging tree is cleared to make room.
    EXPECT_TRUE(fs::exists(staging() / "quorvane"));
}

// The switch is read before the installation is looked at, so a switched-off start neither accepts
// the staged copy nor clears leftovers, although it has both in front of it.
TEST_F(UpdateStart, ASwitchedOffCheckLooksAtNothing) {
    test::EnvScope env;
    env.set("TOVANDRY_VUVUD_NO_UPDATE_CHECK", "1");
    stage("version_name = 1.2.0\nversion_code = 12\n", true);
    test::write_text(m_install / ".quorvane.old", "old");
    test::LogCapture logs;
    const auto started = start_update_check(*m_service, {10, m_dir.path() / "storage", plan()});
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), UpdateError::SwitchedOff);
    EXPECT_EQ(logs.count_exact("Tovandry Vadiv update check is switched off"), 1u);
    EXPECT_EQ(m_service->app_info().update_state, UpdateState(NotChecked{}));
    EXPECT_TRUE(fs::exists(staging()));
    EXPECT_TRUE(fs::exists(m_install / ".quorvane.old"));
    EXPECT_FALSE(m_service->staged_update());
    // Started once: a later call does nothing, whatever the switch says.
    env.set("TOVANDRY_VUVUD_NO_UPDATE_CHECK", std::nullopt);
    test::LogCapture later;
    // Success here means only that the call had nothing to do: the empty log shows that no check
    // began, even with the switch now lifted.
    EXPECT_TRUE(start_update_check(*m_service, {10, m_dir.path() / "storage", plan()}).ok());
    EXPECT_EQ(later.all(), "");
}

// The start's mend, which runs before anything else and knows only the installation's folder.
class InstallMend : public UpdateStart {
protected:
    fs::path journal() const { return m_dir.path() / ".Games.installing"; }
    fs::path lock_file() const { return m_dir.path() / ".Games.lock"; }
    // An install cut short before its one staged file, notes.txt, went in.
    void cut_short() {
        // The staged file is written before the journal that lists it, so a mend that reads the
        // journal finds the file there and can finish the install forwards.
        test::write_text(staging() / "notes.txt", "new notes");
        ASSERT_OK(write_install_journal(journal(), {InstallPhase::Installing, "1.2.0", "", {{"notes.txt", false}}}));
    }
};

TEST_F(InstallMend, FinishesAnInstallCutShortWithoutTheCheckAndClearsWhatItLeft) {
    cut_short();
    test::write_text(m_install / ".quorvane.old", "old exe");
    test::LogCapture logs;
    // The mend takes only the plan and a name for its log lines, no UpdateService, which is why it
    // can run before the check and whatever the check's switch says.
    EXPECT_EQ(mend_installation(plan(), "Quorvane"), CutShortInstall::Finished);
    EXPECT_EQ(test::read_text(m_install / "notes.txt"), "new notes");
    for (const fs::path& gone : {journal(), staging(), m_install / ".quorvane.old"}) {
        SCOPED_TRACE(gone);
        EXPECT_FALSE(fs::exists(gone));
    }
    EXPECT_EQ(logs.count("The install of Quorvane 1.2.0 was cut short; finished it from " + staging().string()), 1u)
        << logs.all();
    // Only the old executable is counted; the journal and the staging tree go as part of finishing
    // the install.
    EXPECT_EQ(logs.count_exact("Cleared 1 leftover file(s) from the last update"), 1u) << logs.all();
    // The lock was let go: the check's own start takes it.
    InstallLockHolder later;
    // A second holder gets the lock only when nobody else has it, so this fails if the mend kept
    // it.
    EXPECT_TRUE(TRY_OR_FAIL(later.hold(plan())));
}

TEST_F(InstallMend, WaitsForAnotherCopysLockOrLeavesEverything) {
    cut_short();
    InstallLockHolder other;
    ASSERT_TRUE(TRY_OR_FAIL(other.hold(plan())));
    test::LogCapture logs;
    // The last argument is how long to wait for the lock. With 0 ms the mend gives up at the first
    // refusal and must not touch the journal or the trees, which the lock's holder may be working
    // on.
    EXPECT_EQ(mend_installation(plan(), "Quorvane", {}, 0ms), CutShortInstall::HeldElsewhere);
    EXPECT_EQ(logs.count_exact("Another running copy of Quorvane is updating " + m_install.string() +
                               "; its update files are left alone"),
              1u)
        << logs.all();
    EXPECT_TRUE(fs::exists(journal()));
    EXPECT_TRUE(fs::exists(staging() / "notes.txt"));
    EXPECT_FALSE(fs::exists(m_install / "notes.txt"));

    // The other copy lets it go a moment later, while this one waits for it (found free at
    // once, the mend goes on all the same).
    std::thread release([&other] {
        std::this_thread::sleep_for(100ms);
        other.release();
    });
    // With time to wait, the mend takes the lock once it is released and does the work itself,
    // hence Finished and not None.
    EXPECT_EQ(mend_installation(plan(), "Quorvane", {}, 60s), CutShortInstall::Finished);
    // The thread uses the holder by reference, so it has to be joined before the holder goes out
    // of scope.
    release.join();
    EXPECT_EQ(test::read_text(m_install / "notes.txt"), "new notes");
    EXPECT_FALSE(fs::exists(journal()));
}

// Another copy mends the installation (it holds the lock, the journal is there) and then goes on
// running with the lock, as a copy that keeps a staged update does: the start waits for the
// journal to go, not for the lock, and then finds one whole version to start from.
TEST_F(InstallMend, WaitsWhileAnotherCopyMendsAndGoesOnOnceTheTreeIsWhole) {
    cut_short();
    InstallLockHolder other;
    ASSERT_TRUE(TRY_OR_FAIL(other.hold(plan())));
    test::LogCapture logs;
    std::thread mender([&] {
        // The mender acts only after the start has logged that it waits, so the test always goes
        // through the wait and never finds the journal already gone.
        test::wait_until([&] { return logs.count("is mending " + m_install.string() + "; waiting until it is done") > 0; },
                         "the start's wait");
        // The file moves before the journal goes, because the journal's absence is what the
        // waiting start takes as done; the other way round, it could go on with notes.txt still
        // missing.
        fs::rename(staging() / "notes.txt", m_install / "notes.txt");
        fs::remove(journal());
    });
    // None, because the other copy did the work and nothing was left for this one to finish.
    EXPECT_EQ(mend_installation(plan(), "Quorvane", {}, 600s), CutShortInstall::None);
    mender.join();
    // The lock is still held when the mend returns, so what ended the wait was the journal's
    // removal.
    EXPECT_TRUE(other.held());
    EXPECT_EQ(test::read_text(m_install / "notes.txt"), "new notes");
    EXPECT_EQ(logs.count("left alone"), 0u) << logs.all();
}

TEST_F(InstallMend, BesideACopyThatNeverUpdatedItMakesNothing) {
    // No install held the lock here, so nothing of one is here to clear.
    test::write_text(m_install / ".quorvane.old", "a file of the user's");
    // The lock file is the sign that an update ever ran here. Without it the mend leaves the
    // folder as it is, makes no lock file itself and does not claim .quorvane.old as its own.
    EXPECT_EQ(mend_installation(plan(), "Quorvane"), CutShortInstall::None);
    EXPECT_FALSE(fs::exists(lock_file()));
    EXPECT_TRUE(fs::exists(m_install / ".quorvane.old"));
    // Once one did, the old executable an install put aside goes even with the check off.
    InstallLockHolder earlier;
    // Taking the lock once and letting it go is enough to mark the installation as updated before;
    // no journal is needed for the mend to clear the old executable.
    ASSERT_TRUE(TRY_OR_FAIL(earlier.hold(plan())));
    earlier.release();
    EXPECT_EQ(mend_installation(plan(), "Quorvane"), CutShortInstall::None);
    EXPECT_FALSE(fs::exists(m_install / ".quorvane.old"));
}

// The manifest read, against the fake server: the platform's channel with its site at a route
// of the server, and this build at version 10.
class ManifestRead : public ::testing::Test {
protected:
    void SetUp() override {
        m_env.set("SSL_CERT_FILE", m_server.ca().string());
        // The default manifest offers 12 against build 10, so a check that reads it ends in
        // Available unless a test changes something.
        m_server.write_manifest("1.2.0", 12);
    }
    UpdateService& fresh_service() {
        // Unlike in UpdateStart, the old service need not go first: these tests pass no plan to a
        // start, so no installation lock is held.
        m_service = std::make_unique<UpdateService>();
        return *m_service;
    }
    UpdateProfile profile(std::string_view route) const {
        // The route becomes part of the site's address, so one server can answer each profile in
        // its own way.
        return make_update_profile(UpdateChannel::Platform, m_server.origin(route));
    }
    // Runs the check and returns the state it ended in; `failed` says whether the one failure line
    // was written.
    UpdateState check(const UpdateProfile& p, bool failed) {
        test::LogCapture logs;
        run_update_check(*m_service, p, update_platform_key, 10);
        EXPECT_EQ(logs.count_exact("Update check could not read " + p.manifest_url), failed ? 1u : 0u) << logs.all();
        // The line above counts the exact text with this profile's URL; this one counts by its
        // beginning, so a second failure line naming another URL would show too.
        EXPECT_EQ(logs.count("Update check could not read"), failed ? 1u : 0u);
        return m_service->app_info().update_state;
    }

    test::TempDir m_dir;
    test::FakeUpdateServer m_server{m_dir.path()};
    test::EnvScope m_env;
    std::unique_ptr<UpdateService> m_service = std::make_unique<UpdateService>();
};

// The state carries the same text whatever went wrong; only the log line names the URL.
const UpdateState check_failed = CheckFailed{"could not read the manifest"};

TEST_F(ManifestRead, EachRouteEndsInItsState) {
    struct Case {
        std::string route;
        UpdateState state;
    };
    // A redirect that stays on https is followed and ends in the offer, while one to plain http
    // counts as a failed read.
    const Case cases[] = {
        {"", Available{12}},           {"/missing", check_failed},  {"/exact", Available{12}},
        {"/over", check_failed},       {"/latin1", check_failed},   {"/to-https", Available{12}},
        {"/to-http", check_failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route.empty() ? "/downloads" : c.route);
        fresh_service();
        const UpdateProfile p = profile(c.route);
        // Whether a failure line is expected follows from the case's state, so a route cannot fail
        // without its log line or log one and still succeed.
        EXPECT_EQ(check(p, std::holds_alternative<CheckFailed>(c.state)), c.state);
        const std::optional<std::string> notice = m_service->take_update_status_text();
        if (std::holds_alternative<Available>(c.state)) {
            // The package's address begins with the profile's own downloads_base, so an offer read
            // through a route points back under that route.
            EXPECT_EQ(notice, "available|1.2.0|" + p.downloads_base + "Quorvane-1.2.0-linux.zip");
            ASSERT_TRUE(m_service->update_offer());
            EXPECT_EQ(m_service->update_offer()->url, p.downloads_base + "Quorvane-1.2.0-linux.zip");
            EXPECT_EQ(m_service->offered_version_code(), 12u);
        } else {
            EXPECT_FALSE(notice) << "a failed check tells the game nothing";
            EXPECT_FALSE(m_service->update_offer());
        }
    }
    // The redirect to plain http was never followed.
    EXPECT_EQ(m_server.requests_to("http", "/").size(), 0u);
}

TEST_F(ManifestRead, AsksWithItsOwnUserAgent) {
    EXPECT_EQ(check(profile(""), false), UpdateState(Available{12}));
    EXPECT_EQ(m_server.wait_for_request("https", "/downloads/manifest.json"),
              "https GET /downloads/manifest.json RodorovoDeriz");
}

TEST_F(ManifestRead, AnAnnouncedTenMegabytesIsNotRead) {
    EXPECT_EQ(check(profile("/announced"), true), check_failed);
    const std::optional<std::string> line = m_server.wait_for_line("announced: sent ");
    ASSERT_TRUE(line);
    const uint64_t sent = std::stoull(line->substr(std::string("announced: sent ").size()));
    // The server notes how many bytes it got out before the connection ended. Fewer than the
    // announced 10,485,760 means that the check hung up early and did not read the body to its
    // end.
    EXPECT_LT(sent, 10u * 1024 * 1024) << *line;
}

TEST_F(ManifestRead, AServerThatHoldsTheAnswerIsGivenUpOn) {
    // The server answers after 12 s with a manifest that would offer the update; the check's
    // 10 s limit ends it first.
    EXPECT_EQ(check(profile("/hang"), true), check_failed);
}

TEST_F(ManifestRead, WithoutTheTestCaTheServerIsNotTrusted) {
    // Unset, the variable leaves the check without the test CA, so the server's certificate does
    // not verify.
    m_env.set("SSL_CERT_FILE", std::nullopt);
    EXPECT_EQ(check(profile(""), true), check_failed);
    // A path to a file that is not there must fail as well, and not fall back to accepting the
    // server.
    m_env.set("SSL_CERT_FILE", (m_dir.path() / "missing.pem").string());
    fresh_service();
    EXPECT_EQ(check(profile(""), true), check_failed);
}

TEST_F(ManifestRead, TheSameOrAnOlderVersionIsUpToDate) {
    // Build 10 against 10 and against 9: only a strictly higher code is an offer.
    for (uint32_t code : {10u, 9u}) {
        SCOPED_TRACE(code);
        fresh_service();
        m_server.write_manifest("1.0.0", code);
        test::LogCapture logs;
        EXPECT_EQ(check(profile(""), false), UpdateState(UpToDate{}));
        EXPECT_EQ(logs.count_exact("Quorvane is up to date"), 1u) << logs.all();
        EXPECT_FALSE(m_service->take_update_status_text());
    }
}

TEST_F(ManifestRead, AManifestWithoutALinuxPackageIsUpToDate) {
    // Code 20 is well above build 10, so the missing Linux package alone makes this up to date; it
    // counts neither as a failure nor as an offer.
    test::write_text(m_server.folder() / "manifest.json",
                     "{\"version_name\": \"2.0\", \"version_code\": 20, \"downloads\": [{\"platform\": \"windows\", "
                     "\"url\": \"@BASE@Q.zip\", \"sha256\": \"" + std::string(64, 'a') + "\", \"bytes\": 5}]}");
    EXPECT_EQ(check(profile(""), false), UpdateState(UpToDate{}));
}

TEST_F(ManifestRead, ACopyStagedAtTheOfferedVersionStaysStaged) {
    // The slot, the code and the state are set by hand to what prepare_update_start leaves after
    // accepting a copy.
    m_service->set_staged_update({PerFile{m_dir.path(), m_dir.path() / "q"}, m_dir.path() / ".x.update", "1.2.0"});
    m_service->set_staged_version_code(12);
    m_service->set_update_state(Staged{12});
    test::LogCapture logs;
    // The manifest's 12 is above build 10 but not above the staged 12, so the check keeps the
    // state and makes no second offer for a copy that is already there.
    EXPECT_EQ(check(profile(""), false), UpdateState(Staged{12}));
    EXPECT_EQ(logs.count_exact("Quorvane 1.2.0 is already staged; it installs on Apply or when the app closes"), 1u)
        << logs.all();
    EXPECT_FALSE(m_service->update_offer());
    EXPECT_FALSE(m_service->take_update_status_text());

    // A newer manifest than the staged copy is offered.
    m_server.write_manifest("1.3.0", 13);
    // Now 13 is above the staged 12, so on the same service the state moves from Staged to
    // Available.
    EXPECT_EQ(check(profile(""), false), UpdateState(Available{13}));
}

}  // namespace
}  // namespace quorvane::update

// An install at exit, its rollback, the start that puts one right, and a second staging, each
// killed (SIGKILL, in a child process) at every rename, link and delete they make, then followed
// by plain starts, with the update check on and switched off: the installation is always one
// version whole, old or new, and whatever the starts accept as staged is a whole tree.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/test_support.h"
#include "update/file_steps.h"
#include "update/install_at_exit.h"
#include "update/killed_steps.h"
#include "update/package_download.h"
#include "update/staging.h"
#include "update/update_check.h"
#include "update/update_packages.h"
#include "update/update_profile.h"
#include "update/update_service.h"

namespace quorvane::update {
namespace {

namespace fs = std::filesystem;

// Relative path → content and whether its owner may run it.
using Files = std::map<std::string, std::pair<std::string, bool>>;

// Each version holds the executable, its quorvane.toml and a file in a folder; the new ones add
// files the old one lacks, and the player's data, which no package holds, stays through them all.
const Files old_version = {{"quorvane", {"#!/bin/sh\necho old\n", true}},
                           {"quorvane.toml", {"version_code = 1\n", false}},
                           {"zz/data.bin", {"old data", false}},
                           {"data.txt", {"the player's data", false}}};
const Files new_version = {{"new-only.txt", {"new notes", false}},
                           {"quorvane", {"#!/bin/sh\necho new\n", true}},
                           {"quorvane.toml", {"version_code = 120\n", false}},
                           {"zz/data.bin", {"new data", false}},
                           {"data.txt", {"the player's data", false}}};
const Files later_version = {{"quorvane", {"#!/bin/sh\necho later\n", true}},
                             {"quorvane.toml", {"version_code = 130\n", false}},
                             {"lib/later.so", {"later library", false}},
                             {"zz/data.bin", {"later data", false}},
                             {"data.txt", {"the player's data", false}}};

// How a start goes: the update check on (the start's mend, then the check's own start), or
// switched off (the mend alone).
enum class Check { On, Off };

// Every file below `dir` that is not hidden, with its content.
Files files_in(const fs::path& dir) {
    Files out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path relative = it->path().lexically_relative(dir);
        if (relative.filename().string().starts_with(".")) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            out[relative.string()] = {test::read_text(it->path()), (test::mode_of(it->path()) & 0100) != 0};
    }
    return out;
}

std::vector<uint8_t> package_of(const Files& version, std::string_view top) {
    std::vector<platform::ZipWriteEntry> entries;
    for (const auto& [path, file] : version)
        if (path != "data.txt")
            entries.push_back({std::string(top) + "/" + path, test::bytes_of(file.first), file.second ? 0100755u : 0100644u});
    return test::zip_of(entries);
}

using test::Child;
constexpr int max_steps = test::max_killed_steps;

class InstallKills : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    void reset() { fresh_service(); }
    // The service of a process started anew; the one before goes first, with the lock it held.
    void fresh_service() {
        m_service.reset();
        m_service = std::make_unique<UpdateService>();
    }

    fs::path dir() const { return m_round / "apps" / "Game"; }
    InstallPlan plan() const { return PerFile{dir(), dir() / "quorvane"}; }
    fs::path staging() const { return m_round / "apps" / ".Game.update"; }

    // A fresh installation of the old version with the new one staged and recorded beside it.
    void new_round() {
        fresh_service();
        m_round = m_dir.path() / ("round-" + std::to_string(++m_rounds));
        for (const auto& [path, file] : old_version) {
            test::write_text(dir() / path, file.first);
            fs::permissions(dir() / path, fs::perms(file.second ? 0755 : 0644));
        }
        stage(new_version, "1.2.0", 120);
    }
    void stage(const Files& version, const std::string& name, uint32_t code) {
        ASSERT_TRUE((stage_update_package(package_of(version, "Game"), plan(), m_service->profile())).ok());
        ASSERT_OK(write_staged_record(name, code, staging()));
    }
    // A start as the program makes it; true when a copy is still staged: taken by a start with
    // the check on, left for a later one with it off.
    bool plain_start(Check check = Check::On) {
        fresh_service();
        return start_here(check);
    }
    // The same in the service there is (a child process's, with its hook).
    bool start_here(Check check) {
        (void)mend_installation(plan(), m_service->profile().display_name, m_service->file_steps());
        if (check == Check::Off) return something_at(staging());
        prepare_update_start(*m_service, plan(), 1);
        return m_service->staged_update().has_value();
    }
    static std::string version_of(const Files& files) {
        if (files == old_version) return "old";
        if (files == new_version) return "new";
        if (files == later_version) return "later";
        return "none";
    }
    // The version the installation holds whole; a failure naming the round and step otherwise.
    std::string whole_version(const std::string& when) {
        const Files now = files_in(dir());
        const std::string version = version_of(now);
        if (version != "none") return version;
        std::string shown;
        for (const auto& [path, file] : now) shown += "\n  " + path + ": " + file.first;
        ADD_FAILURE() << when << ": the installation is no one version:" << shown;
        return version;
    }
    // The hidden entries beside and inside the installation other than the lock and, while a
    // copy is staged, its tree and record.
    std::vector<std::string> leftovers(bool staged) const {
        std::vector<std::string> out;
        for (const fs::path& folder : {m_round / "apps", dir()})
            for (const auto& entry : fs::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                if (!name.starts_with(".") || name == ".Game.lock") continue;
                if (staged && (name == ".Game.update" || name == ".Game.staged.json")) continue;
                out.push_back(name);
            }
        return out;
    }
    // Two plain starts: each leaves the same whole version and nothing of the update but a copy
    // still staged, which is whole, a start with the check on takes, and installs whole at exit.
    // Gives the version the starts left.
    std::string expect_whole_after_starts(const std::string& when, const std::map<std::string, const Files*>& stageable,
                                          Check check = Check::On) {
        const bool staged = plain_start(check);
        const std::string first = whole_version(when + ", first start");
        EXPECT_EQ(leftovers(staged), std::vector<std::string>{}) << when;
        EXPECT_EQ(plain_start(check), staged) << when;
        EXPECT_EQ(whole_version(when + ", second start"), first) << when;
        EXPECT_EQ(leftovers(staged), std::vector<std::string>{}) << when << ", second start";
        if (!staged) return first;
        if (check == Check::Off) {
            EXPECT_TRUE(plain_start(Check::On)) << when << ": the copy left staged";
        }
        const std::string name = m_service->staged_update()->version_name;
        if (!stageable.contains(name)) {
            ADD_FAILURE() << when << ": staged " << name;
            return first;
        }
        Files want = *stageable.at(name);
        want.erase("data.txt");
        EXPECT_EQ(files_in(staging()), want) << when << ": the staged tree of " << name;
        EXPECT_TRUE(install_staged_update(*m_service)) << when;
        EXPECT_EQ(files_in(dir()), *stageable.at(name)) << when << ": installing what was staged";
        return first;
    }
    // For each kind of start, an installation of its own cut short by `kill` and started twice;
    // Ended once `kill` runs to its end. Counts in `seen` the versions the starts left, and the
    // kills that left files of both versions for the start to put right.
    Child kill_then_start(const std::string& when, const std::function<Child()>& kill,
                          const std::map<std::string, const Files*>& stageable, std::map<std::string, int>& seen) {
        for (const Check check : {Check::On, Check::Off}) {
            new_round();
            if (kill() == Child::Ended) return Child::Ended;
            if (version_of(files_in(dir())) == "none") ++seen["half and half before the start"];
            ++seen[expect_whole_after_starts(when + (check == Check::On ? ", check on" : ", check off"), stageable, check)];
        }
        return Child::Killed;
    }

    // The old version's start and its install at exit in a child, killed at the install's
    // `kill_at`th step (its `fail_at`th failing).
    Child kill_install(int kill_at, std::optional<int> fail_at = {}) {
        return test::run_killed_child(m_service->file_steps(), [this] { (void)start_here(Check::On); },
                         [this] { (void)install_staged_update(*m_service); }, kill_at, fail_at);
    }

    test::TempDir m_dir;
    fs::path m_round;
    int m_rounds = 0;
    // The child processes use their copy of it, as a run uses its own.
    std::unique_ptr<UpdateService> m_service;
};

TEST_F(InstallKills, AKillAtAnyStepOfTheInstallLeavesOneWholeVersion) {
    std::map<std::string, int> seen;
    int kill_at = 1;
    for (; kill_at < max_steps; ++kill_at) {
        const std::string when = "install killed at step " + std::to_string(kill_at);
        SCOPED_TRACE(when);
        if (kill_then_start(when, [&] { return kill_install(kill_at); }, {{"1.2.0", &new_version}}, seen) == Child::Ended)
            break;
    }
    // Every step was reached, a four-file install takes many, and kills on either side of the
    // executable's move end in either version; between the kill and the start the files are of
    // both at some steps, which is what the start is for.
    EXPECT_LT(kill_at, max_steps);
    EXPECT_GE(kill_at, 12);
    EXPECT_GT(seen["new"], 0);
    EXPECT_GT(seen["old"], 0);
    EXPECT_GT(seen["half and half before the start"], 0);
    // Uninterrupted, the install went in whole.
    EXPECT_EQ(files_in(dir()), new_version);
}

TEST_F(InstallKills, AKillDuringTheRollbackLeavesOneWholeVersion) {
    // The install's own run to count its steps; its last move in is the one that fails.
    new_round();
    int moves = 0, steps = 0;
    std::optional<int> last_move;
    ASSERT_TRUE(plain_start());
    m_service->file_steps().set_hook([&](FileStep step, const fs::path& from, const fs::path&) -> std::error_code {
        ++steps;
        if (step == FileStep::Rename && from.string().starts_with(staging().string() + "/")) {
            ++moves;
            last_move = steps;
        }
        return {};
    });
    ASSERT_TRUE(install_staged_update(*m_service));
    m_service->file_steps().set_hook({});
    ASSERT_EQ(moves, 4);
    std::map<std::string, int> seen;
    int kill_at = 1;
    for (; kill_at < max_steps; ++kill_at) {
        const std::string when = "rollback killed at step " + std::to_string(kill_at);
        SCOPED_TRACE(when);
        if (kill_then_start(when, [&] { return kill_install(kill_at, last_move); }, {{"1.2.0", &new_version}}, seen) ==
            Child::Ended)
            break;
    }
    EXPECT_LT(kill_at, max_steps);
    EXPECT_GT(kill_at, *last_move + 3) << "the rollback's own steps were killed too";
    EXPECT_GT(seen["half and half before the start"], 0);
    // Uninterrupted, the failed install is rolled back whole.
    EXPECT_EQ(files_in(dir()), old_version);
}

TEST_F(InstallKills, AKillWhileTheStartPutsItRightLeavesOneWholeVersion) {
    // Kills of the install that leave it cut short, each followed by a start of either kind
    // killed at each of its own steps, and then by plain starts of that kind.
    for (int kill_at = 1; kill_at < max_steps; ++kill_at) {
        new_round();
        if (kill_install(kill_at) == Child::Ended) break;
        if (!fs::exists(m_round / "apps" / ".Game.installing")) continue;
        for (const Check check : {Check::On, Check::Off}) {
            for (int start_kill = 1; start_kill < max_steps; ++start_kill) {
                const std::string when = "install killed at step " + std::to_string(kill_at) + ", start with the check " +
                                         (check == Check::On ? "on" : "off") + " at " + std::to_string(start_kill);
                SCOPED_TRACE(when);
                new_round();
                ASSERT_EQ(kill_install(kill_at), Child::Killed);
                const Child start = test::run_killed_child(
                    m_service->file_steps(), [] {}, [this, check] { (void)start_here(check); }, start_kill);
                expect_whole_after_starts(when, {{"1.2.0", &new_version}}, check);
                if (start == Child::Ended) break;
            }
        }
    }
}

TEST_F(InstallKills, AKillWhileRestagingNeverLeavesAHalfTreeTrusted) {
    const std::vector<uint8_t> later = package_of(later_version, "Game-1.3.0");
    const UpdateOffer offer{"linux", "https://example.invalid/downloads/later.zip", test::sha256_hex(later), later.size(),
                            "1.3.0"};
    DownloadSeams seams;
    seams.downloads.downloads_dir = [this] { return m_round / "Downloads"; };
    seams.downloads.reveal = [](const fs::path&) -> Result<void> { return ok(); };
    int kill_at = 1;
    std::map<std::string, int> staged;
    for (; kill_at < max_steps; ++kill_at) {
        const std::string when = "staging killed at step " + std::to_string(kill_at);
        SCOPED_TRACE(when);
        new_round();
        const Child child = test::run_killed_child(
            m_service->file_steps(), [this] { (void)start_here(Check::On); },
            [&] {
                m_service->set_offered_version_code(130);
                stage_verified_package(*m_service, later, offer, plan(), seams);
            },
            kill_at);
        // The installation is never touched; what a start takes is one whole tree.
        EXPECT_EQ(files_in(dir()), old_version);
        const bool accepted = plain_start();
        ++staged[accepted ? m_service->staged_update()->version_name : "nothing"];
        expect_whole_after_starts(when, {{"1.2.0", &new_version}, {"1.3.0", &later_version}});
        if (child == Child::Ended) break;
    }
    EXPECT_LT(kill_at, max_steps);
    EXPECT_GE(kill_at, 8);
    EXPECT_GT(staged["nothing"], 0) << "the first copy's record went before its tree";
    EXPECT_GT(staged["1.2.0"], 0);
    EXPECT_EQ(staged["1.3.0"], 1) << "staged whole only when not killed";
}

}  // namespace
}  // namespace quorvane::update

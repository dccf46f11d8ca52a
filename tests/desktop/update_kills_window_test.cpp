// An update's install at exit killed (SIGKILL) at every rename, link and delete that it and its
// rollback make, and the installation then started as a user starts it: the executable in a
// window with the update check on, the same with QUORVANE_NO_UPDATE_CHECK=1, and headless. The
// package is shaped like a real one (the executable, quorvane.toml with another version code, a
// file in a folder, a file the old version lacks) and the old version has files the package
// does not hold. After each start the installation is one version whole, file hash by file
// hash; nothing of the update is left beside it but its lock and a copy still staged whole; and
// a second start (in serve mode, the quickest) leaves it so.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/read_file.h"
#include "core/subprocess.h"
#include "desktop/exe_folder.h"
#include "support/xvfb_server.h"
#include "test_support.h"
#include "update/fake_update_server.h"
#include "update/install_at_exit.h"
#include "update/killed_steps.h"
#include "update/staging.h"
#include "update/update_check.h"
#include "update/update_packages.h"
#include "update/update_service.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Relative path → SHA-256 of the file there, "" where there is none.
using Hashes = std::map<std::string, std::string>;

// The rounds link the same few files, which nothing writes to once made: each is hashed once,
// known by its inode, size and modification time (which moves and new names leave as they are).
std::string hash_of(const fs::path& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
    using Key = std::tuple<dev_t, ino_t, off_t, time_t, long>;
    static std::map<Key, std::string> hashed;
    auto [at, added] =
        hashed.try_emplace(Key{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec});
    if (added) at->second = test::sha256_hex(test::read_bytes(file));
    return at->second;
}

Hashes hashes_of(const fs::path& dir, const std::vector<std::string>& names) {
    Hashes out;
    for (const std::string& name : names) out[name] = hash_of(dir / name);
    return out;
}

// Every file below `from` linked into `to` at the same place: the rounds share the versions'
// bytes, and the install and the starts only ever move and delete names.
void link_tree(const fs::path& from, const fs::path& to) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / entry.path().lexically_relative(from);
        if (entry.is_directory()) {
            fs::create_directories(target);
            continue;
        }
        fs::create_directories(target.parent_path());
        fs::create_hard_link(entry.path(), target);
    }
}

// Whether a process runs an executable of `dir` (a copy an install at exit reopened).
bool program_of_runs(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const fs::path exe = fs::read_symlink(it->path() / "exe", link_ec);
        if (!link_ec && exe.parent_path() == dir) return true;
    }
    return false;
}

// The installation's files in both versions, made once: the old version as installed (with the
// shell module and the GPU library, which no package holds), and the new one as staging leaves
// its package beside the installation.
struct Versions {
    test::TempDir dir;
    fs::path old_dir = dir.path() / "old";
    fs::path new_dir = dir.path() / "new";
    // The package's files, and every file either version has.
    std::vector<std::string> packaged{"new-only.txt", "quorvane", "quorvane.toml", "zz/data.bin"};
    std::vector<std::string> all{"libwebgpu_wrapper.so", "new-only.txt", "old-notes.txt", "quorvane",
                                 "quorvane.toml", "quorvane.wasm", "zz/data.bin"};
    Hashes old_hashes, new_hashes, package_hashes;

    Versions() {
        fs::create_directories(old_dir / "zz");
        fs::create_directories(new_dir / "zz");
        fs::copy_file(test::build_dir() / "quorvane", old_dir / "quorvane");
        fs::copy_file(test::build_dir() / "libwebgpu_wrapper.so", old_dir / "libwebgpu_wrapper.so");
        fs::copy_file(test::fixture("desktop/shell_quits.wasm"), old_dir / "quorvane.wasm");
        test::write_text(old_dir / "quorvane.toml", "app_id = \"quorvane\"\nversion_name = \"1.0.0\"\nversion_code = 1\n");
        test::write_text(old_dir / "zz" / "data.bin", "old data");
        test::write_text(old_dir / "old-notes.txt", "notes no package holds");
        // The new executable is the same program with bytes after its end, which no loader reads.
        fs::copy_file(test::build_dir() / "quorvane", new_dir / "quorvane");
        fs::resize_file(new_dir / "quorvane", fs::file_size(new_dir / "quorvane") + 64);
        test::write_text(new_dir / "quorvane.toml", "app_id = \"quorvane\"\nversion_name = \"1.2.0\"\nversion_code = 120\n");
        test::write_text(new_dir / "zz" / "data.bin", "new data");
        test::write_text(new_dir / "new-only.txt", "a file the old version lacks");
        old_hashes = hashes_of(old_dir, all);
        package_hashes = hashes_of(new_dir, packaged);
        new_hashes = old_hashes;
        for (const auto& [name, hash] : package_hashes) new_hashes[name] = hash;
    }
};

const Versions& versions() {
    static const Versions made;
    return made;
}

// The starts a killed install meets, and the second start after each: serve mode with no
// service to run, which reads nothing of the installation but its quorvane.toml and is the
// quickest start there is.
enum class Start { WindowCheckOn, WindowCheckOff, Headless, Serve };

std::string name_of(Start start) {
    switch (start) {
        case Start::WindowCheckOn: return "a window with the check on";
        case Start::WindowCheckOff: return "a window with QUORVANE_NO_UPDATE_CHECK=1";
        case Start::Headless: return "headless";
        case Start::Serve: return "serve";
    }
    return "";
}

std::vector<std::string> args_of(Start start) {
    if (start == Start::Headless) return {"--headless"};
    if (start == Start::Serve) return {"serve"};
    return {};
}

// An installation of the old version with the new one staged and recorded beside it, which one
// kind of start finds after the install was killed.
struct Round {
    fs::path root;
    Start kind;
    std::string when;

    fs::path apps() const { return root / "apps"; }
    fs::path dir() const { return apps() / "Game"; }
    fs::path staging() const { return apps() / ".Game.update"; }
    update::InstallPlan plan() const { return update::PerFile{dir(), dir() / "quorvane"}; }

    void make() const {
        link_tree(versions().old_dir, dir());
        link_tree(versions().new_dir, staging());
        ASSERT_OK(update::write_staged_record("1.2.0", 120, staging()));
    }

    // "old" or "new" for the version the installation holds whole; a failure naming it otherwise.
    std::string whole_version(const std::string& after) const {
        const Hashes now = hashes_of(dir(), versions().all);
        if (now == versions().old_hashes) return "old";
        if (now == versions().new_hashes) return "new";
        std::string shown;
        for (const auto& [name, hash] : now) {
            const char* of = hash.empty()                          ? "missing"
                             : hash == versions().old_hashes.at(name) ? "old"
                             : hash == versions().new_hashes.at(name) ? "new"
                                                                    : "other";
            shown += "\n  " + name + ": " + of;
        }
        ADD_FAILURE() << when << after << ": the installation is no one version:" << shown;
        return "none";
    }

    // Whether the new version waits staged beside the installation, whole and with its record.
    bool staged_whole() const {
        std::error_code ec;
        if (!fs::exists(staging(), ec)) return false;
        const auto record = core::read_regular_file(update::staged_record_path(staging()), 4096);
        return record && update::parse_staged_record(*record).tree == update::staged_tree_id(staging()) &&
               hashes_of(staging(), versions().packaged) == versions().package_hashes;
    }

    // The names beside and inside the installation that an update made, other than its lock and
    // a copy still staged whole.
    std::vector<std::string> leftovers() const {
        const bool staged = staged_whole();
        std::vector<std::string> out;
        for (const fs::directory_entry& entry : fs::directory_iterator(apps())) {
            const std::string name = entry.path().filename().string();
            if (name == "Game" || name == ".Game.lock") continue;
            if (staged && (name == ".Game.update" || name == ".Game.staged.json")) continue;
            out.push_back(name);
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(dir()))
            if (entry.path().filename().string().starts_with(".")) out.push_back("Game/" + entry.path().filename().string());
        return out;
    }
};

class UpdateKills : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)versions(); }
    void SetUp() override {
        m_display.emplace(TRY_OR_FAIL(test::XvfbServer::start()));
        // The server ends once its last client goes; this one keeps it for every window start.
        core::Command x_client;
        x_client.program = "xev";
        x_client.args = {"-display", m_display->name(), "-root", "-event", "property"};
        m_x_client.emplace(TRY_OR_FAIL(core::Subprocess::start(x_client, core::StdinMode::Null, core::OutputMode::Null)));
        // Nothing newer on offer: the starts only look beside themselves.
        m_server.write_manifest("1.0.0", 1);
    }

    Round new_round(Start kind, const std::string& when) {
        Round round{m_root.path() / ("round-" + std::to_string(++m_rounds)), kind, when + ", then " + name_of(kind)};
        round.make();
        return round;
    }

    // The old version's start and its install at exit, as the program makes them, in a child
    // killed at the install's `kill_at`th step (its `fail_at`th failing as on a full disk).
    static test::Child kill_install(const Round& round, int kill_at, std::optional<int> fail_at = {}) {
        update::UpdateService service;
        return test::run_killed_child(
            service.file_steps(),
            [&] {
                (void)update::mend_installation(round.plan(), service.profile().display_name, service.file_steps());
                update::prepare_update_start(service, round.plan(), 1);
            },
            [&] { (void)update::install_staged_update(service); }, kill_at, fail_at);
    }

    // A start of the executable in the round's installation, to its end and the end of any copy
    // it reopened.
    void start(const Round& round, Start kind) const {
        const std::string when = round.when + (kind == round.kind ? "" : ", then " + name_of(kind));
        core::Command c = test::exe_command(round.dir() / "quorvane", round.dir(), round.root / "home", args_of(kind));
        c.remove_env("QUORVANE_NO_UPDATE_CHECK");
        c.remove_env("TOVANDRY_VUVUD_NO_UPDATE_CHECK");
        if (kind == Start::WindowCheckOff) c.set_env("QUORVANE_NO_UPDATE_CHECK", "1");
        if (kind == Start::WindowCheckOn || kind == Start::WindowCheckOff) c.set_env("DISPLAY", m_display->name());
        c.set_env("QUORVANE_UPDATE_HOST", m_server.origin());
        c.set_env("SSL_CERT_FILE", m_server.ca().string());
        for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            c.set_env(name, (round.root / "xdg" / name).string());
        core::RunOptions options;
        options.time_limit = test::exe_run_limit;
        options.input = "q\n";
        const auto out = core::Subprocess::run(c, options);
        ASSERT_TRUE(out.ok()) << when << ": " << out.error().to_string();
        if (kind == Start::Serve)
            EXPECT_NE(out->err.find("Error: no services to run."), std::string::npos) << when << ":\n" << out->err;
        else
            EXPECT_EQ(out->status.code, 0) << when << ":\n" << out->err;
        EXPECT_TRUE(test::wait_until([&] { return !program_of_runs(round.dir()); }, "the reopened copy's end")) << when;
    }

    // Every killed round's start of its kind (else `kind`), several side by side as separate
    // installations allow.
    void start_killed_rounds(std::optional<Start> kind = {}) const {
        const unsigned workers = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 6u);
        std::atomic<size_t> next{0};
        std::vector<std::thread> runs;
        for (unsigned i = 0; i < workers; ++i)
            runs.emplace_back([&, this] {
                for (size_t at = next++; at < m_killed.size(); at = next++)
                    start(m_killed[at], kind.value_or(m_killed[at].kind));
            });
        for (std::thread& run : runs) run.join();
    }

    // A round for each kind of start and each step `kill` is killed at, from step `from` on,
    // until it runs to its end (that round is `m_last`). Gives the step it ended at.
    int kill_at_every_step(const std::string& what, int from, const std::function<test::Child(const Round&, int)>& kill) {
        for (int kill_at = from; kill_at < test::max_killed_steps; ++kill_at) {
            for (const Start kind : {Start::WindowCheckOn, Start::WindowCheckOff, Start::Headless}) {
                Round round = new_round(kind, what + " killed at step " + std::to_string(kill_at));
                if (kill(round, kill_at) == test::Child::Ended) {
                    m_last = std::move(round);
                    return kill_at;
                }
                m_killed.push_back(std::move(round));
            }
        }
        return test::max_killed_steps;
    }

    // Each killed round started, then started again: each start leaves one version whole and
    // nothing of the update but a copy staged whole, the second start as the first. Counts the
    // versions the first starts left.
    void start_every_killed_round_twice() {
        start_killed_rounds();
        std::vector<std::pair<std::string, bool>> first;
        for (const Round& round : m_killed) {
            first.emplace_back(round.whole_version(""), round.staged_whole());
            EXPECT_EQ(round.leftovers(), std::vector<std::string>{}) << round.when;
            ++m_seen[first.back().first];
        }
        start_killed_rounds(Start::Serve);
        for (size_t i = 0; i < m_killed.size(); ++i) {
            const Round& round = m_killed[i];
            const std::string twice = ", then serve";
            EXPECT_EQ(round.whole_version(twice), first[i].first) << round.when << twice;
            EXPECT_EQ(round.leftovers(), std::vector<std::string>{}) << round.when << twice;
            EXPECT_EQ(round.staged_whole(), first[i].second) << round.when << twice;
        }
    }

    test::TempDir m_root;
    int m_rounds = 0;
    std::map<std::string, int> m_seen;
    std::vector<Round> m_killed;
    // The round whose install ran to its end.
    std::optional<Round> m_last;
    test::TempDir m_server_dir;
    test::FakeUpdateServer m_server{m_server_dir.path()};
    std::optional<test::XvfbServer> m_display;
    std::optional<core::Subprocess> m_x_client;
};

TEST_F(UpdateKills, EveryStartAfterAKilledInstallFindsOneWholeVersion) {
    const int ended_at = kill_at_every_step("install", 1, [](const Round& round, int kill_at) {
        return kill_install(round, kill_at);
    });
    EXPECT_LT(ended_at, test::max_killed_steps);
    EXPECT_GE(ended_at, 12);
    start_every_killed_round_twice();
    EXPECT_GT(m_seen["old"], 0);
    EXPECT_GT(m_seen["new"], 0);
    // Uninterrupted, the install went in whole.
    ASSERT_TRUE(m_last);
    EXPECT_EQ(m_last->whole_version(""), "new");
}

TEST_F(UpdateKills, EveryStartAfterAKilledRollbackFindsOneWholeVersion) {
    // The install's own run, to find its steps: the last move in of a staged file fails, and
    // every step after it is the rollback's.
    const Round counted = new_round(Start::Headless, "counting");
    int steps = 0;
    std::optional<int> last_move;
    {
        update::UpdateService service;
        update::prepare_update_start(service, counted.plan(), 1);
        service.file_steps().set_hook([&](update::FileStep step, const fs::path& from, const fs::path&) -> std::error_code {
            ++steps;
            if (step == update::FileStep::Rename && from.string().starts_with(counted.staging().string() + "/"))
                last_move = steps;
            return {};
        });
        ASSERT_TRUE(update::install_staged_update(service));
    }
    ASSERT_TRUE(last_move);
    // The kills before the failing step are the install's own, which the test above makes.
    const int ended_at = kill_at_every_step("rollback", *last_move + 1, [&](const Round& round, int kill_at) {
        return kill_install(round, kill_at, last_move);
    });
    EXPECT_LT(ended_at, test::max_killed_steps);
    EXPECT_GT(ended_at, *last_move + 3) << "the rollback's steps were killed";
    start_every_killed_round_twice();
    // Uninterrupted, the failed install was rolled back whole.
    ASSERT_TRUE(m_last);
    EXPECT_EQ(m_last->whole_version(""), "old");
}

}  // namespace
}  // namespace quorvane

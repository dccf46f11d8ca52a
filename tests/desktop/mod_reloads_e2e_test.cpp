// Hot loads into a running game through the executable, run headless: a reload that fails (its
// start function, a data segment past the memory, its mod_init, a start function that writes
// outside its own data, a game and a reload with no data segment) leaves the game counting and
// drawing as it was; an overlap that would take a library from under the game that imports it is
// refused; five hundred reloads, of a plain game and of a mod with 64 MiB of its own, leave the
// process no bigger than fifty did; and a /run whose hot load fails says so in its reply.

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/agent_e2e.h"
#include "desktop/console_session.h"
#include "desktop/exe_folder.h"
#include "desktop/privileged_probe.h"
#include "host/env_imports.h"
#include "support/plain_mod.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using test::ConsoleSession;
using test::PrivilegedProbe;

constexpr std::string_view count_line = " runtime::wasm_imports] [wasm] ";
// The reloads measured, and the growth they may cost past the first ones (allocator and V8 heap
// settling).
constexpr uint32_t early_reloads = 50;
constexpr uint32_t measured_reloads = 500;
constexpr uint64_t max_reload_growth_bytes = uint64_t{16} << 20;
// The frames shell_reloads lets pass before it reloads: the process's own allocations grow over
// its first few hundred frames, with or without reloads.
constexpr uint32_t settling_frames = 600;

// What the counting games logged, in order.
std::vector<long> logged_counts(const std::string& log) {
    std::vector<long> counts;
    for (size_t at = log.find(count_line); at != std::string::npos; at = log.find(count_line, at + 1))
        counts.push_back(std::atol(log.c_str() + at + count_line.size()));
    return counts;
}

// Whether every count follows the one before by `step`, from `step` on: no frame lost its
// update, and no reload reset or overwrote the count.
testing::AssertionResult counts_on(const std::vector<long>& counts, long step) {
    for (size_t i = 0; i < counts.size(); ++i)
        if (counts[i] != step * static_cast<long>(i + 1))
            return testing::AssertionFailure() << "count " << i << " is " << counts[i] << ", not " << step * long(i + 1);
    return testing::AssertionSuccess() << counts.size() << " counts";
}

// Frames until the log holds `fragment` one more time than `before`; false, with a failure.
bool logged_again(PrivilegedProbe& probe, std::string_view fragment, size_t before) {
    const bool logged = test::wait_until(
        [&] { return ConsoleSession::occurrences(probe.log_text(), fragment) > before || probe.say("tick 1").empty(); },
        "'" + std::string(fragment) + "' in the log", test::console_reply_limit);
    if (!logged || ConsoleSession::occurrences(probe.log_text(), fragment) <= before) {
        ADD_FAILURE() << "the log lacks '" << fragment << "':\n" << probe.log_text();
        return false;
    }
    return true;
}

// The module of `mod` at `file`, hot-loaded through /load; the log line it must end in.
void hot_load(PrivilegedProbe& probe, const std::string& mod, const std::string& file, const std::string& logged) {
    const size_t before = ConsoleSession::occurrences(probe.log_text(), logged);
    EXPECT_EQ(probe.text("sys.set_active_mod", {mod}), "Active mod: " + mod);
    EXPECT_EQ(probe.text("build.load", {file}), "Mod queued for loading: " + file);
    EXPECT_TRUE(logged_again(probe, logged, before));
}

bool draws(PrivilegedProbe& probe) {
    const std::string ops = probe.say("ops");
    EXPECT_TRUE(ops.starts_with("[ok] ops last=1 ")) << ops;
    return ops.starts_with("[ok] ops last=1 ");
}

// Hot-loads each of `bad` into the running `game`, by the game's name (it would replace the game)
// and by another (its data, if any, would take the game's memory and the game would go): every
// load fails, and the game keeps counting on from where it was, and drawing.
void failed_reloads_leave_the_game_counting(const std::string& game, const std::vector<std::string>& bad) {
    // Every count line is a witness here: the game's lines are not held back.
    PrivilegedProbe::Options options{
        .env = {{"QUORVANE_AUTOLOAD", "game/build/game.wasm"}, {"QUORVANE_GUEST_LOG_LINES", "0"}}};
    options.mod_files.push_back({"desktop/" + game + ".wasm", "game/build/game.wasm"});
    for (const std::string& fixture : bad)
        for (const char* mod : {"game", "other"})
            options.mod_files.push_back({"desktop/" + fixture + ".wasm", std::string(mod) + "/" + fixture + ".wasm"});
    PrivilegedProbe probe(std::move(options));
    ASSERT_TRUE(draws(probe));

    for (const std::string& fixture : bad) {
        for (const std::string mod : {"game", "other"}) {
            SCOPED_TRACE(mod + "/" + fixture);
            const std::string cause = fixture.ends_with("init_traps") ? "mod_init failed for '" + mod + "': "
                                                                     : std::string("failed to start mod module: ");
            hot_load(probe, mod, fixture + ".wasm", "failed to hot-load mod '" + mod + "': " + cause);
            EXPECT_EQ(probe.say("tick 3"), "[ok] tick 3 frames");
            EXPECT_TRUE(draws(probe));
        }
    }
    const std::string log = probe.log_text();
    EXPECT_EQ(log.find("unloaded mod 'game'"), std::string::npos) << log;
    EXPECT_EQ(log.find("reloaded mod 'game'"), std::string::npos) << log;
    const std::vector<long> counts = logged_counts(log);
    EXPECT_GT(counts.size(), bad.size() * 2 * 3);
    EXPECT_TRUE(counts_on(counts, 1)) << log;

    const auto status = probe.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->to_string();
}

TEST(ModReloadsE2e, AReloadThatFailsLeavesTheRunningGameCountingAndDrawing) {
    failed_reloads_leave_the_game_counting("reload_counter_game",
                                           {"reload_start_traps", "reload_segment_oob", "reload_init_traps"});
}

// Neither the game nor the reload has a data segment, or the reload writes outside its own: the
// whole shared memory comes back, not only the mods' data.
TEST(ModReloadsE2e, AReloadThatFailsLeavesAGameWithoutDataCountingAndDrawing) {
    failed_reloads_leave_the_game_counting("reload_counter_game_no_data",
                                           {"reload_no_data_start_traps", "reload_start_writes_elsewhere_traps"});
}

TEST(ModReloadsE2e, AnOverlapThatWouldUnloadALibraryAGameImportsIsRefusedWithBothNames) {
    PrivilegedProbe probe({.env = {{"QUORVANE_AUTOLOAD", "lib/lib.wasm"}, {"QUORVANE_GUEST_LOG_LINES", "0"}},
                           .mod_files = {{"desktop/reload_library.wasm", "lib/lib.wasm"},
                                         {"desktop/reload_library_user.wasm", "game/game.wasm"},
                                         {"desktop/reload_over_library.wasm", "third/third.wasm"}}});
    hot_load(probe, "game", "game.wasm", "hot-loaded mod 'game'\n");
    ASSERT_TRUE(draws(probe));
    hot_load(probe, "third", "third.wasm",
             "failed to hot-load mod 'third': mod 'third' overlaps the memory of loaded mod 'lib', which loaded mod "
             "'game' imports from");
    EXPECT_EQ(probe.say("tick 3"), "[ok] tick 3 frames");
    EXPECT_TRUE(draws(probe));
    const std::string log = probe.log_text();
    EXPECT_EQ(log.find("unloaded mod 'lib'"), std::string::npos) << log;
    // The game still counts by the library's value, frame after frame.
    EXPECT_TRUE(counts_on(logged_counts(log), 7)) << log;

    const auto status = probe.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->to_string();
}

// A plain game the size of a real one: every env function, 400 functions of its own, 60 kB of
// data, no memory of its own.
std::string plain_game_bytes() {
    std::vector<test::ModImport> imports;
    for (const host::EnvImportRow& row : host::env_import_table()) imports.push_back({row.name, row.type});
    const std::vector<uint8_t> bytes = test::plain_mod(imports, 400, 60'000);
    return std::string(bytes.begin(), bytes.end());
}

// A shell that hot-loads its active mod again at every frame: the process must give back what
// each replaced instance held (its code, its host functions, its own memory), or a long agent
// session ends in a kill.
TEST(ModReloadsE2e, FiveHundredReloadsLeaveTheProcessNoBiggerThanFifty) {
    for (const char* mod : {"plain game", "reload_own_memory"}) {
        SCOPED_TRACE(mod);
        test::ExeFolder folder;
        folder.add_shell("desktop/shell_reloads.wasm");
        const fs::path module = folder.path() / "mods" / "reloader" / "reload.wasm";
        fs::create_directories(module.parent_path());
        if (std::string_view(mod) == "plain game") test::write_text(module, plain_game_bytes());
        else fs::copy_file(test::fixture(fmt::format("desktop/{}.wasm", mod)), module);
        ConsoleSession session(folder, {});
        ASSERT_TRUE(session.running());
        auto tick = [&](uint32_t frames) {
            EXPECT_EQ(session.command(fmt::format("tick {}", frames)), fmt::format("[ok] tick {} frames", frames));
        };
        tick(settling_frames);
        tick(early_reloads);
        const std::optional<uint64_t> early = test::resident_bytes(session.pid());
        tick(measured_reloads - early_reloads);
        const std::optional<uint64_t> late = test::resident_bytes(session.pid());
        const std::string log = session.log_text();
        // A frame queues the module, the next loads it: one reload a frame after the first.
        EXPECT_GE(ConsoleSession::occurrences(log, "hot-loaded mod 'reloader'\n"), measured_reloads - 2) << log;
        EXPECT_EQ(log.find("failed to hot-load"), std::string::npos) << log;
        const auto status = session.quit();
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->success()) << status->to_string();

        ASSERT_TRUE(early && late) << "no VmRSS for pid " << session.pid();
        EXPECT_LE(*late, *early + max_reload_growth_bytes)
            << "resident " << *early / 1024 << " KiB after " << early_reloads << " reloads, " << *late / 1024
            << " KiB after " << measured_reloads;
    }
}

TEST(ModReloadsE2e, ARunWhoseHotLoadFailsSaysSoInItsReply) {
    test::AgentConsole console(test::Compiler::Yes);
    console.enter("/newmod demo");
    ASSERT_TRUE(console.wait_for_log("Created mod 'demo' and switched to it."));
    test::write_text(console.mods() / "demo" / "main.ts",
                     "export function mod_init(): void {\n  unreachable();\n}\n\nexport function mod_update(): void {}\n");
    const std::string line = "/run main.ts";
    console.enter(line);
    // The build's own message, then the load that followed it.
    const std::string failed = "LOAD FAILED: couldn't hot-load mod 'demo': mod_init failed for 'demo': ";
    EXPECT_TRUE(console.wait_for(
        [&](const auto& grid) {
            const auto rows = test::reply_rows(grid, line);
            return rows.size() >= 3 && rows[0] == "Compiling demo (main.ts)..." && rows[1] == "Compiled: demo" &&
                   rows[2].starts_with(failed);
        },
        "the build and its failed load in the reply to " + line));
    EXPECT_NE(console.log_text().find("failed to hot-load mod 'demo' from /run: mod_init failed for 'demo'"),
              std::string::npos)
        << console.log_text();

    const auto status = console.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->to_string();
}

}  // namespace
}  // namespace quorvane

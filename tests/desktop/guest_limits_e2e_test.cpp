#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/exe_folder.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view short_limit_ms = "300";
constexpr std::string_view limit_trap = "wasm trap: guest call exceeded 300 ms";

size_t count_of(std::string_view text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The headless console over a shell that draws every frame, with one runaway mod in the mods
// folder, under a short call limit so a stopped call costs little.
class RunawayGuest : public ::testing::Test {
protected:
    void SetUp() override { m_folder.add_shell("desktop/headless_shell.wasm"); }
    void add_mod(const std::string& name, std::string_view fixture_name, const fs::path& rel) {
        fs::create_directories((m_folder.path() / "mods" / name / rel).parent_path());
        fs::copy_file(test::fixture(fixture_name), m_folder.path() / "mods" / name / rel);
    }
    core::Output run(std::string input, std::vector<std::pair<std::string, std::string>> env = {}) {
        env.emplace_back("QUORVANE_GUEST_CALL_LIMIT_MS", std::string(short_limit_ms));
        return m_folder.run({"--headless"}, std::move(input), std::move(env));
    }
    // Log lines go to the log file; stderr has only what the console prints itself.
    std::string log_text() const { return test::read_text(m_folder.home() / "quorvane" / "logs" / "quorvane.log"); }
    test::ExeFolder m_folder;
};

TEST_F(RunawayGuest, AnEndlessModUpdateIsStoppedEveryFrameAndTheConsoleGoesOn) {
    add_mod("spin", "desktop/mod_update_loops.wasm", "spin.wasm");
    core::Output out = run("tick 3\nstate\nq\n", {{"QUORVANE_AUTOLOAD", "spin/spin.wasm"}});
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_NE(out.out.find("[ok] tick 3 frames\n[ok] cols="), std::string::npos) << out.out;
    EXPECT_NE(out.out.find("[ok] bye\n"), std::string::npos) << out.out;
    // One line per frame: the first frame before the ready line, then the three ticks.
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, fmt::format("mod 'spin' mod_update failed: {}", limit_trap)), 4u) << log;
}

TEST_F(RunawayGuest, AnEndlessModInitIsAStartUpErrorNamingTheLimit) {
    add_mod("spin", "desktop/mod_init_loops.wasm", "spin.wasm");
    core::Output out = run("q\n", {{"QUORVANE_AUTOLOAD", "spin/spin.wasm"}});
    EXPECT_EQ(out.status.code, 1) << out.err;
    EXPECT_NE(out.err.find(fmt::format("Error: mod_init failed for 'spin'\n\nCaused by:\n    {}\n", limit_trap)), std::string::npos)
        << out.err;
}

TEST_F(RunawayGuest, AGameWhoseInitNeverEndsLeavesTheGamesMenuShowing) {
    add_mod("spin", "desktop/mod_init_loops.wasm", "build/spin.wasm");
    core::Output out = run("navigate spin\ntick 1\nstate\nq\n");
    EXPECT_EQ(out.status.code, 0) << out.err;
    EXPECT_NE(out.out.find(fmt::format("[err] navigate: could not open 'spin': mod_init failed for 'spin': {}; "
                                       "location=games\n[ok] tick 1 frames\n[ok] cols=",
                                       limit_trap)),
              std::string::npos)
        << out.out;
}

}  // namespace
}  // namespace quorvane

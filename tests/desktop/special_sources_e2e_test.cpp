// A mod whose folder holds a FIFO (`pipe.ts`) and a link to /dev/zero (`zero.ts`) beside its
// source, built through the executable with the real compiler: from the shell's build row and
// from the agent's compile_mod, each ends within the compile limit and `quit` ends the run at
// once. And an agent compile that hangs in a compiler that never answers, with the compiler's
// own limits, when the run is told to quit: the run still ends at once, the compiler with it.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/agent_e2e.h"
#include "desktop/privileged_probe.h"
#include "support/process_state.h"
#include "support/test_support.h"
#include "toolchain/asc_daemon.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ModelFake;

// What `quit` may take, whatever the compiler's limits.
constexpr auto quit_limit = std::chrono::seconds(10);
// A build must end within the compiler's limit; the frames that bring its message come on top.
constexpr auto build_limit = std::chrono::seconds(toolchain::compile_time_limit_s) + std::chrono::seconds(30);

void add_special_files(const fs::path& mod) {
    ASSERT_EQ(::mkfifo((mod / "pipe.ts").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", mod / "zero.ts");
}

TEST(SpecialSourcesE2e, TheShellBuildRowBuildsAModWithAFifoAndALinkToDevZero) {
    test::PrivilegedProbe probe({.with_compiler = true});
    EXPECT_EQ(probe.text("sys.new_mod", {std::string("demo")}), "Created mod 'demo' and switched to it.");
    const fs::path demo = probe.mods() / "demo";
    test::write_text(demo / "main.ts", "export function mod_update(): void {}\n");
    add_special_files(demo);

    for (const std::string expected : {"Compiled: demo", "Up to date: demo"}) {
        EXPECT_EQ(probe.text("build.compile", {std::string("main.ts")}), "Compiling demo (main.ts)...");
        ASSERT_TRUE(test::wait_until([&] { return probe.value("sys.busy_count") == 0; }, "the build to end",
                                     build_limit))
            << probe.log_text();
        EXPECT_EQ(probe.text("sys.poll_msg"), expected);
    }
    const auto status = probe.quit(quit_limit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
}

TEST(SpecialSourcesE2e, TheAgentsCompileBuildsAModWithAFifoAndALinkToDevZero) {
    test::AgentConsole console(test::Compiler::Yes);
    add_special_files(console.pong());
    ASSERT_TRUE(console.use_fake_model());
    console.fake().script({
        ModelFake::calls({{"todo_add", {{"tasks", "Build pong"}}}}),
        ModelFake::calls({{"compile_mod", json::object()}}),
        ModelFake::says({"Built."}),
    });
    console.enter("build pong");
    ASSERT_TRUE(console.wait_for_last_log("Built."));
    const json seen = console.fake().requests();
    ASSERT_EQ(seen.size(), 3u);
    const std::vector<std::string> results = ModelFake::tool_results(seen[2]);
    ASSERT_EQ(results.size(), 2u) << seen[2].dump();
    EXPECT_EQ(results[1], "Compiled: pong");

    const auto status = console.quit(quit_limit);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
}

// The fake compiler's record of its processes beside the executable: each compile, and the
// process each compile started of its own.
std::vector<int> compiler_processes(const fs::path& folder) {
    std::vector<int> pids;
    std::ifstream helpers(folder / "helpers.log");
    for (std::string line; std::getline(helpers, line);) pids.push_back(std::stoi(line));
    std::ifstream calls(folder / "calls.jsonl");
    for (std::string line; std::getline(calls, line);) {
        const json call = json::parse(line, nullptr, false);
        if (call.is_object() && call.contains("pid")) pids.push_back(call["pid"].get<int>());
    }
    return pids;
}

TEST(SpecialSourcesE2e, QuittingDuringAnAgentCompileStopsItsCompiler) {
    test::AgentConsole console;
    fs::copy_file(test::fixture_source("toolchain/fake_asc.py"), console.folder() / "asc");
    test::write_text(console.folder() / "behaviour.json", json{{"sleep", 600}, {"helper", true}}.dump());
    ASSERT_TRUE(console.use_fake_model());
    console.fake().script({
        ModelFake::calls({{"todo_add", {{"tasks", "Build pong"}}}}),
        ModelFake::calls({{"compile_mod", json::object()}}),
        ModelFake::says({"Built."}),
    });
    console.enter("build pong");
    ASSERT_TRUE(test::wait_until([&] { return compiler_processes(console.folder()).size() == 2; },
                                 "the compile and its helper", build_limit))
        << console.log_text();

    const auto status = console.quit(quit_limit);
    ASSERT_TRUE(status.has_value()) << console.log_text();
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(console.log_text().find("agent worker still busy"), std::string::npos) << console.log_text();
    for (int pid : compiler_processes(console.folder())) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(test::wait_until([&] { return test::process_ended(pid); }, "a compiler process to end"));
    }
}

}  // namespace
}  // namespace quorvane

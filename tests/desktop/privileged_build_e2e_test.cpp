// Making, versioning, building, trying, loading and searching a mod through the executable, run
// headless with the real compiler beside it. The probe shell calls the functions by name and
// real git reads the repository they write; the bundled shell does the same from its console,
// as a user types it, and shows the build's outcome when the job posts it.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/subprocess.h"
#include "desktop/agent_e2e.h"
#include "desktop/privileged_probe.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using test::AgentConsole;
using test::PrivilegedProbe;
using test::run_program;

// A build on a loaded machine starts node and the compiler first; this bounds the wait for one.
constexpr auto build_limit = std::chrono::minutes(5);

constexpr std::string_view demo_source =
    "let frames: i32 = 0;\n"
    "\n"
    "export function mod_update(): void {\n"
    "  frames++;\n"
    "}\n";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= text.size()) {
        const size_t end = text.find('\n', from);
        out.push_back(text.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos) break;
        from = end + 1;
    }
    return out;
}

bool has_line(const std::string& text, std::string_view line) {
    const auto lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The probe run with the compiler, and the waits its builds and hot-loads need.
class ProbeWorkbench {
public:
    ProbeWorkbench() : m_probe({.with_compiler = true}) {}

    PrivilegedProbe& probe() { return m_probe; }
    fs::path demo() const { return m_probe.mods() / "demo"; }

    // Frames until no build job runs; false, with a failure, when one still does at the limit.
    bool wait_for_jobs() {
        int64_t busy = -1;
        const bool idle = test::wait_until(
            [&] {
                busy = m_probe.value("sys.busy_count");
                return busy == 0;
            },
            "the build jobs to end", build_limit);
        if (!idle) ADD_FAILURE() << busy << " jobs still run\n" << m_probe.log_text();
        return idle;
    }

    // Frames until the log holds `fragment`; false, with a failure showing the log, otherwise.
    bool wait_for_log(std::string_view fragment) {
        const bool logged = test::wait_until(
            [&] { return m_probe.log_text().find(fragment) != std::string::npos || m_probe.say("tick 1").empty(); },
            "'" + std::string(fragment) + "' in the log", test::console_reply_limit);
        if (!logged || m_probe.log_text().find(fragment) == std::string::npos) {
            ADD_FAILURE() << "the log lacks '" << fragment << "':\n" << m_probe.log_text();
            return false;
        }
        return true;
    }

private:
    PrivilegedProbe m_probe;
};

TEST(PrivilegedBuildE2e, AModIsMadeCommittedBuiltTestedRunLoadedAndFound) {
    ProbeWorkbench bench;
    PrivilegedProbe& probe = bench.probe();
    EXPECT_EQ(probe.text("sys.new_mod", {std::string("demo")}), "Created mod 'demo' and switched to it.");
    EXPECT_TRUE(has_line(probe.text("sys.list_mods"), "* demo"));
    test::write_text(bench.demo() / "main.ts", demo_source);

    // The commit, as real git reads it.
    const std::string committed = probe.text("git.commit", {std::string("Add the demo")});
    const std::string head = run_program("git", {"-C", bench.demo().string(), "rev-parse", "HEAD"});
    ASSERT_GE(head.size(), 7u) << head;
    EXPECT_EQ(committed, "Committed: " + head.substr(0, 7));
    EXPECT_EQ(run_program("git", {"-C", bench.demo().string(), "log", "--format=%s"}), "Add the demo\n");
    EXPECT_EQ(run_program("git", {"-C", bench.demo().string(), "fsck", "--strict"}), "");
    EXPECT_EQ(probe.text("git.status"), "(clean)");
    EXPECT_EQ(probe.text("git.log", {0}), head.substr(0, 7) + " Add the demo");

    // A build posts its outcome once its job ends.
    EXPECT_EQ(probe.text("build.compile", {std::string("main.ts")}), "Compiling demo (main.ts)...");
    ASSERT_TRUE(bench.wait_for_jobs());
    EXPECT_EQ(probe.text("sys.poll_msg"), "Compiled: demo");
    EXPECT_EQ(probe.text("sys.poll_msg"), "");
    ASSERT_TRUE(fs::is_regular_file(bench.demo() / "main.wasm"));

    const std::string report = probe.text("build.test", {std::string("main.wasm"), 5, std::string("ab")});
    EXPECT_TRUE(report.starts_with("OK: ran 5 frames, ")) << report;

    // /run builds again (nothing changed) and hot-loads what it built in the next frame.
    EXPECT_EQ(probe.text("build.run", {std::string("main.ts")}), "Compiling demo (main.ts)...");
    ASSERT_TRUE(bench.wait_for_jobs());
    EXPECT_EQ(probe.text("sys.poll_msg"), "Up to date: demo");
    EXPECT_TRUE(bench.wait_for_log("hot-loaded mod 'demo' from /run"));

    EXPECT_EQ(probe.text("build.load", {std::string("main.wasm")}), "Mod queued for loading: main.wasm");
    EXPECT_TRUE(bench.wait_for_log("hot-loaded mod 'demo'\n"));

    // The searches name the files by their mod's folder.
    const std::string sources = probe.text("build.glob", {std::string("**/*.ts")});
    EXPECT_TRUE(has_line(sources, "demo/main.ts")) << sources;
    EXPECT_TRUE(has_line(sources, "demo/env.ts")) << sources;
    EXPECT_EQ(probe.text("build.glob", {std::string("demo/*.wasm")}), "demo/main.wasm");
    EXPECT_EQ(probe.text("build.grep", {std::string("frames++"), 0}), "demo/main.ts:4:   frames++;\n");
    const std::string files = probe.text("git.list_files");
    EXPECT_TRUE(has_line(files, "main.ts")) << files;
    EXPECT_TRUE(has_line(files, "main.wasm")) << files;

    const auto status = probe.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->to_string();
}

TEST(PrivilegedBuildE2e, TheBundledShellMakesChoosesAndBuildsModsFromItsConsole) {
    AgentConsole console(test::Compiler::Yes);
    // Until a frame shows `rows` as the reply to `line`, entered now.
    auto answers = [&](const std::string& line, const std::vector<std::string>& rows) {
        console.enter(line);
        return console.wait_for([&](const auto& grid) { return test::reply_rows(grid, line) == rows; },
                                "the reply to " + line + ": " + fmt::format("{}", fmt::join(rows, " / ")));
    };

    EXPECT_TRUE(answers("/mods", {"* pong"}));
    EXPECT_TRUE(answers("/newmod demo", {"Created mod 'demo' and switched to it."}));
    EXPECT_TRUE(answers("/newmod road", {"Created mod 'road' and switched to it."}));
    EXPECT_TRUE(answers("/mod demo", {"Active mod: demo"}));
    EXPECT_EQ(test::read_text(console.mods() / ".active"), "demo");
    EXPECT_TRUE(answers("/mods", {"* demo", "  pong", "  road"}));

    test::write_text(console.mods() / "demo" / "main.ts", demo_source);
    // The job's message comes in a later frame, below the reply.
    EXPECT_TRUE(answers("/compile main.ts", {"Compiling demo (main.ts)...", "Compiled: demo"}));
    EXPECT_TRUE(console.answers_with("/test main.wasm 5 ab", "OK: ran 5 frames, "));
    EXPECT_TRUE(console.answers_with("/git commit Add the demo", "Committed: "));
    EXPECT_EQ(run_program("git", {"-C", (console.mods() / "demo").string(), "log", "--format=%s"}), "Add the demo\n");
    EXPECT_TRUE(answers("/git status", {"(clean)"}));
    // A reply of several lines takes a log row each; a listing's last line feed leaves none.
    EXPECT_TRUE(answers("/files", {"env.ts", "main.ts", "main.wasm", "tsconfig.json"}));
    EXPECT_TRUE(answers("/grep frames++", {"demo/main.ts:4:   frames++;"}));
    EXPECT_TRUE(answers("/glob demo/*.wasm", {"demo/main.wasm"}));

    // /run hot-loads what it built in the frame after its job queued it.
    EXPECT_TRUE(answers("/run main.ts", {"Compiling demo (main.ts)...", "Up to date: demo"}));
    EXPECT_TRUE(console.wait_for(
        [&](const auto&) { return console.log_text().find("hot-loaded mod 'demo' from /run") != std::string::npos; },
        "the hot-load of the run's module in the log"));
    EXPECT_TRUE(answers("/load main.wasm", {"Mod queued for loading: main.wasm"}));
    // A failed build's message shows the compiler's own lines below its first.
    test::write_text(console.mods() / "demo" / "broken.ts", "export function mod_update(): void {\n");
    console.enter("/compile broken.ts");
    EXPECT_TRUE(console.wait_for(
        [](const auto& grid) {
            const auto rows = test::reply_rows(grid, "/compile broken.ts");
            return rows.size() > 2 && rows[0] == "Compiling demo (broken.ts)..." && rows[1] == "COMPILE FAILED:";
        },
        "the failed build's message"));

    const auto status = console.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->to_string();
}

}  // namespace
}  // namespace quorvane

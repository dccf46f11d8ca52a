/*
 * Drives the mod and service tools by name over a real temp folder and checks the answer text, the
 * files left on disk and the active target. Each call goes through run(), which executes the tool
 * and then applies its outcome to the shared agent state, so a switch made by one call is what the
 * next call sees. The steps inside a test therefore depend on their order: a service is scaffolded
 * before it is built, and its module must exist before it runs. Compiling is done by a fake
 * compiler whose output the test sets, while running a service uses a real module and real HTTP
 * requests.
 */
#include "agent_tools/project_tools.h"

#include <string>

#include "agent/scripted_turn.h"
#include "agent/tool_calls.h"
#include "agent_tools/real_git.h"
#include "host/env_ts.h"
#include "services/raw_http.h"
#include "toolchain/fake_compiler.h"

namespace quorvane::agent_tools {
namespace {

using namespace agent::scripted;

// An agent over a temp folder: mods/ and services/ beside it, the agent's own service host.
class ProjectToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = make_state(m_dir.path(), custom_provider());
        m_settings.compiler.tool_folder = m_compiler.folder();
    }
    fs::path mods() const { return m_dir.path() / "mods"; }
    fs::path services() const { return m_dir.path() / "services"; }
    // The tool's answer, with what it changed applied as the turn applies it.
    std::string run(std::string_view name, const json& args = json::object()) {
        // Executing a tool and applying its outcome are two steps. Without the second, new_mod
        // would answer that it switched while m_state->active_target still held the old target.
        m_outcome = execute_tool(*m_state, name, args, m_state->mods_dir, m_settings);
        agent::apply_tool_outcome(*m_state, m_outcome);
        return m_outcome.text;
    }
    // A built service whose module answers 201 with the request path.
    void build_echo() {
        // The module must be named after the service folder, since run_service looks for
        // services/echo/build/echo.wasm. The bytes come from a ready fixture, so no compiler is
        // involved.
        fs::create_directories(services() / "echo" / "build");
        fs::copy_file(test::fixture("services/echo_path.wasm"), services() / "echo" / "build" / "echo.wasm",
                      fs::copy_options::overwrite_existing);
    }
    uint16_t port_in(const std::string& answer) {
        // The port is the text after the last space, so "Service 'echo' running on port 4321"
        // gives 4321. std::stoul throws when no digits follow, so callers first assert how the
        // answer starts.
        const size_t at = answer.rfind(' ');
        return static_cast<uint16_t>(std::stoul(answer.substr(at + 1)));
    }

    // Members are destroyed in reverse order, so the folder declared first outlives the agent
    // state that works inside it.
    test::TempDir m_dir;
    test::FakeCompiler m_compiler{test::Daemon::No};
    std::unique_ptr<agent::AgentState> m_state;
    ToolSettings m_settings;
    agent::ToolOutcome m_outcome;  // of the last run
};

TEST_F(ProjectToolsTest, NewModScaffoldsSwitchesAndKeepsTsconfig) {
    // The spaces around the name are trimmed before it is checked and used, so the folder and the
    // answer both say pong.
    EXPECT_EQ(run("new_mod", {{"name", " pong "}}), "Created mod 'pong' and switched to it.");
    EXPECT_EQ(test::read_text(mods() / "pong" / "env.ts"), host::mods_env_ts());
    EXPECT_EQ(test::read_text(mods() / "pong" / "tsconfig.json"), host::tsconfig_json());
    EXPECT_EQ(test::read_text(mods() / ".active"), "pong");
    EXPECT_EQ(m_state->active_target, (agent::ActiveTarget{agent::TargetKind::Mod, "pong"}));

    // A second new_mod on an existing mod treats the two files differently: tsconfig.json keeps
    // the user's "{}", while env.ts is written anew from the host's current text. The answer is
    // the same as for a fresh mod.
    test::write_text(mods() / "pong" / "tsconfig.json", "{}");
    test::write_text(mods() / "pong" / "env.ts", "old");
    EXPECT_EQ(run("new_mod", {{"name", "pong"}}), "Created mod 'pong' and switched to it.");
    EXPECT_EQ(test::read_text(mods() / "pong" / "tsconfig.json"), "{}");
    EXPECT_EQ(test::read_text(mods() / "pong" / "env.ts"), host::mods_env_ts());

    // One name for each kind of refused character: a space, a letter outside ASCII (é as two UTF-8
    // bytes), a path separator and a dot.
    for (std::string name : {"my game", "caf\xC3\xA9", "a/b", "x.y"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run("new_mod", {{"name", name}}), "Error: mod name must be [a-zA-Z0-9_-]+");
        EXPECT_FALSE(fs::exists(mods() / name));
    }
    // A name that is blank after trimming and one that is not a string both count as missing, so
    // they get a different error from a badly formed name.
    EXPECT_EQ(run("new_mod", {{"name", " "}}), "Error: new_mod requires 'name'");
    EXPECT_EQ(run("new_mod", {{"name", 3}}), "Error: new_mod requires 'name'");
    EXPECT_EQ(test::read_text(mods() / ".active"), "pong");

    // What the console's /newmod refuses, the tool refuses too, and switches nowhere.
    fs::create_directories(m_dir.path() / "outside");
    // The link leads to a real folder, so a plain existence check would accept it. The outside
    // folder must still be empty afterwards, which shows that no scaffold was written through the
    // link.
    fs::create_directory_symlink(m_dir.path() / "outside", mods() / "linked");
    test::write_text(mods() / "file", "a file");
    EXPECT_EQ(run("new_mod", {{"name", "storage"}}), "Error: 'storage' holds the games' saved data and cannot be a mod");
    EXPECT_EQ(run("new_mod", {{"name", "linked"}}), "Error: 'linked' in the mods folder is a link, not a folder");
    EXPECT_TRUE(run("new_mod", {{"name", "file"}}).starts_with("Error: "));
    EXPECT_TRUE(fs::is_empty(m_dir.path() / "outside"));
    EXPECT_EQ(m_state->active_target, (agent::ActiveTarget{agent::TargetKind::Mod, "pong"}));
}

TEST_F(ProjectToolsTest, ListAndSwitchMods) {
    m_state->active_target = {agent::TargetKind::Service, "svc"};
    // The active name is reported even when it belongs to a service and there are no mods to mark.
    EXPECT_EQ(run("list_mods"), "(no mods yet; active: svc)");
    // Of these entries only a and b may be listed: a dot folder, a plain file and a link to a
    // folder do not count as mods.
    for (const char* name : {"b", "a", ".hidden"}) fs::create_directories(mods() / name);
    test::write_text(mods() / "file", "x");
    fs::create_directory_symlink(mods() / "a", mods() / "link");
    m_state->active_target = {agent::TargetKind::Mod, "b"};
    EXPECT_EQ(run("list_mods"), "  a\n* b");
    m_state->active_target = {agent::TargetKind::Service, "b"};
    EXPECT_EQ(run("list_mods"), "  a\n* b") << "the name marks, whatever the kind";

    // "../mods/a" leads to the existing folder a, yet it is refused, so a name has to be a listed
    // mod and not just a path that resolves.
    for (std::string name : {".hidden", "file", "link", "c", "../mods/a"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run("set_active_mod", {{"name", name}}),
                  "Error: mod '" + name + "' does not exist. Use new_mod to create it.");
    }
    // The five refusals above left the service active.
    EXPECT_EQ(m_state->active_target.kind, agent::TargetKind::Service);
    EXPECT_EQ(run("set_active_mod", {{"name", " a "}}), "Active mod: a");
    EXPECT_EQ(m_state->active_target, (agent::ActiveTarget{agent::TargetKind::Mod, "a"}));
    EXPECT_EQ(test::read_text(mods() / ".active"), "a");
    EXPECT_EQ(run("set_active_mod"), "Error: set_active_mod requires 'name'");
}

TEST_F(ProjectToolsTest, NewServiceScaffoldsARepositoryGitReads) {
    const std::string answer = run("new_service", {{"name", "demo"}});
    EXPECT_EQ(answer, "Created service 'demo' at " + (services() / "demo").string() +
                          " and switched to it. Edit assembly/main.ts, then build_service + run_service.");
    const fs::path folder = services() / "demo";
    EXPECT_EQ(test::read_text(folder / "package.json"),
              "{\n  \"name\": \"demo\",\n  \"scripts\": {\n    \"build\": \"asc assembly/main.ts --outFile "
              "build/demo.wasm --runtime stub --noAssert\"\n  }\n}");
    EXPECT_EQ(test::read_text(folder / "assembly" / "main.ts"),
              "import { setStatus, writeBody } from \"../env\";\n\nexport function handle_request(): i32 {\n"
              "setStatus(200);\nwriteBody(\"hello from a quorservice\\n\");\nreturn 0;\n}\n");
    EXPECT_EQ(test::read_text(folder / ".gitignore"), "build/\ndata/\n");
    EXPECT_EQ(test::read_text(folder / "env.ts"), host::services_env_ts());
    EXPECT_EQ(test::read_text(folder / "tsconfig.json"), host::tsconfig_json());
    EXPECT_TRUE(fs::is_directory(folder / "data"));
    EXPECT_EQ(m_state->active_target, (agent::ActiveTarget{agent::TargetKind::Service, "demo"}));
    EXPECT_EQ(test::real_git(folder, m_dir.path(), {"status", "--porcelain", "--untracked-files=all"}),
              "?? .gitignore\n?? assembly/main.ts\n?? env.ts\n?? package.json\n?? tsconfig.json\n");

    test::write_text(folder / "package.json", "mine");
    EXPECT_EQ(run("new_service", {{"name", "demo"}}), "Error: service 'demo' already exists");
    EXPECT_EQ(test::read_text(folder / "package.json"), "mine");
    // 65 bytes is one past the limit, and the letters themselves are allowed, so only the length
    // can cause this refusal.
    EXPECT_EQ(run("new_service", {{"name", std::string(65, 'a')}}), "Error: service name must be at most 64 bytes");
    EXPECT_EQ(run("new_service", {{"name", "a b"}}), "Error: service name must be [a-zA-Z0-9_-]+");

    // With this folder in place "a/b" exists on disk, as do "." and "..", so those names are
    // refused for their form and not because nothing is there.
    fs::create_directories(services() / "a" / "b");
    m_state->active_target = {agent::TargetKind::Mod, "pong"};
    for (std::string name : {"..", "a/b", "a\\b", ".", "nope"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run("set_active_service", {{"name", name}}), "Error: no service named '" + name + "'");
    }
    EXPECT_EQ(m_state->active_target.kind, agent::TargetKind::Mod);
    EXPECT_EQ(run("list_services"), "  a\n  demo") << "nothing marked while a mod is active";
    EXPECT_EQ(run("set_active_service", {{"name", "demo"}}), "Active service: demo");
    EXPECT_EQ(run("list_services"), "  a\n* demo");
}

TEST_F(ProjectToolsTest, BuildServiceReportsTheModuleAndWarnings) {
    // Without a name the tool falls back on the active service, and a fresh state has none.
    EXPECT_EQ(run("build_service"), "Error: build_service requires 'name' or an active service");
    EXPECT_EQ(run("build_service", {{"name", "demo"}}),
              "Error: service 'demo' does not exist. Use new_service to create it.");
    run("new_service", {{"name", "demo"}});
    // Both streams are trimmed in the answer: "  done\n" appears as "done", and what the compiler
    // wrote to stderr follows under "Warnings:" although the build succeeded.
    m_compiler.behave({{"stdout", "  done\n"}, {"stderr", "warning: unused\n"}});
    EXPECT_EQ(run("build_service"), "Compiled successfully: build/demo.wasm\ndone\nWarnings:\nwarning: unused");
    ASSERT_FALSE(m_compiler.calls().empty());
    EXPECT_EQ(m_compiler.calls().back()["cwd"], (services() / "demo").string());

    // A failing compile is reported as the compiler's result, so the answer starts with "Compile
    // failed:" and not with "Error: ".
    m_compiler.behave({{"exit", 1}, {"stderr", "ERROR TS2304: Cannot find name 'x'."}});
    test::write_text(services() / "demo" / "assembly" / "main.ts", "x;\n");
    EXPECT_TRUE(run("build_service", {{"name", "demo"}}).starts_with("Compile failed:")) << "no prefix";
}

TEST_F(ProjectToolsTest, RunStopAndWatchAServiceInTheAgentsHost) {
    EXPECT_EQ(run("service_status"), "(no services registered with the host)");
    EXPECT_EQ(run("list_services"), "(no services yet \u2014 use new_service to scaffold one)");
    const fs::path module = services() / "echo" / "build" / "echo.wasm";
    EXPECT_EQ(run("run_service", {{"name", "echo"}, {"port", 0}}),
              "Error: " + module.string() + " not found. Run build_service first.");
    build_echo();
    // 65536 is one more than a 16-bit port can hold. The service still starts, and the answer
    // names the port it really got, which the request below relies on.
    const std::string running = run("run_service", {{"name", " echo "}, {"port", 65536}});
    ASSERT_TRUE(running.starts_with("Service 'echo' running on port ")) << running;
    const uint16_t port = port_in(running);
    EXPECT_NE(port, 0);
    auto reply = test::http_exchange(port, "GET /hi HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "/hi");

    // Without a usable port, run_service on a registered service only swaps the module. The status
    // check that follows still shows the first port.
    EXPECT_EQ(run("run_service", {{"name", "echo"}, {"port", "9"}}), "Service 'echo' hot-reloaded")
        << "a port given as text counts as absent";
    EXPECT_TRUE(run("service_status").starts_with(fmt::format("echo: running (port {}, uptime ", port)));
    EXPECT_EQ(run("list_services"), fmt::format("  echo (running, port {})", port));

    EXPECT_EQ(run("stop_service", {{"name", "echo"}}), "Service 'echo' stopped");
    EXPECT_EQ(run("service_status"), "echo: stopped") << "still registered";
    // Stopping leaves the service registered, so this call finds it and reloads it but does not
    // start it.
    EXPECT_EQ(run("run_service", {{"name", "echo"}}), "Service 'echo' hot-reloaded");
    EXPECT_EQ(run("service_status"), "echo: stopped") << "a reload does not start it";
    EXPECT_EQ(run("stop_service", {{"name", "x"}}), "Error: no service named 'x'");
    EXPECT_EQ(run("stop_service"), "Error: stop_service requires 'name'");

    // Port 0 does count as a given port, so this call starts the stopped service again. The new
    // port is read from the answer because it may differ from the first.
    const std::string again = run("run_service", {{"name", "echo"}, {"port", 0}});
    ASSERT_TRUE(again.starts_with("Service 'echo' running on port ")) << again;
    EXPECT_EQ(test::http_exchange(port_in(again), "GET /again HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").body, "/again");

    EXPECT_EQ(run("service_logs", {{"name", "x"}}), "(no logs for service 'x')");
    EXPECT_EQ(run("service_logs", {{"name", "echo"}, {"tail", 0}}), "(no logs for service 'echo')");
    // 60 reloads push the log past the default of 50 lines, so that default can be told apart from
    // the whole log below.
    for (int i = 0; i < 60; ++i) run("run_service", {{"name", "echo"}});  // each reload logs a line
    const std::string all = run("service_logs", {{"name", "echo"}, {"tail", 5000}});
    // The answer has no newline at its end, which is checked below, so the number of lines is the
    // number of newlines plus one.
    const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n') + 1; };
    EXPECT_GE(lines(all), 60);
    EXPECT_LE(lines(all), 1000);
    EXPECT_EQ(all, run("service_logs", {{"name", "echo"}, {"tail", 1000}}));
    EXPECT_FALSE(all.ends_with('\n'));
    struct Case {
        json tail;
        long lines;
    };
    // A tail that is text, missing or negative falls back to 50 lines, and 3 gives exactly 3. The
    // null case stands for leaving the argument out.
    for (const Case& c : {Case{"5", 50}, Case{json(), 50}, Case{-3, 50}, Case{3, 3}}) {
        SCOPED_TRACE(c.tail.dump());
        json args = {{"name", "echo"}};
        if (!c.tail.is_null()) args["tail"] = c.tail;
        const std::string logs = run("service_logs", args);
        EXPECT_EQ(lines(logs), c.lines);
        EXPECT_TRUE(all.ends_with(logs)) << "the newest lines, oldest first";
    }
}

}  // namespace
}  // namespace quorvane::agent_tools

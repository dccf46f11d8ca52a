// What a user or a model reads of a failure quotes one message, the outermost, never the chain
// of causes beneath it: the agent's turn, its aside questions, its tools and the shell's
// privileged rows, each made to fail by real means where the error has more than one layer.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/aside_question.h"
#include "agent/scripted_turn.h"
#include "agent/turn_loop.h"
#include "agent_tools/executor.h"
#include "host/http_test_server.h"
#include "privileged/build_jobs.h"
#include "privileged_shell.h"
#include "support/test_support.h"

namespace quorvane::privileged {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;

// One failing path: the text it gives, what that text must be, and a cause below the outermost
// message that must not show in it.
struct ErrorPath {
    std::string name;
    std::function<std::string()> text;
    std::string expected;
    std::string hidden_cause;
};

class ErrorTextsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = agent::scripted::make_state(m_dir.path(), agent::scripted::custom_provider());
        m_state->active_target = {agent::TargetKind::Mod, "game"};
        fs::create_directories(mod() / "src");
        // A link out of the mod: the resolver's refusal is the cause under "resolve path within".
        fs::create_directories(m_dir.path() / "outside");
        test::write_text(m_dir.path() / "outside" / "x.wasm", "not a module");
        fs::create_directory_symlink(m_dir.path() / "outside", mod() / "out");
        m_shell.host().active_mod_name = "game";
        fs::create_directories(shell_mod() / "src");
        fs::create_directory_symlink(m_dir.path() / "outside", shell_mod() / "out");
    }

    fs::path mod() const { return m_dir.path() / "mods" / "game"; }
    fs::path shell_mod() const { return m_shell.dir() / "mods" / "game"; }
    std::string tool(std::string_view name, const json& args) {
        return agent_tools::execute_tool(*m_state, name, args, m_state->mods_dir, m_settings).text;
    }
    std::string row(std::string_view module, std::string_view name, std::vector<int32_t> args = {}) {
        return m_shell.text(module, name, std::move(args));
    }
    // The build message a build.compile whose build fails with `error` posts.
    std::string failed_build_message(Error error) {
        BuildPool::of(m_shell.host())
            .set_compile([error](const fs::path&, std::string_view, const toolchain::CompilerSetup&)
                             -> Result<std::vector<toolchain::CompiledMod>> { return error; });
        const std::string answer = row("build", "compile", m_shell.put("main.ts"));
        if (answer != "Compiling game (main.ts)...") return answer;
        if (!test::wait_until([&] { return m_shell.word("sys", "busy_count") == 0; }, "the build to end"))
            return "<the build did not end>";
        return row("sys", "poll_msg");
    }
    // What a turn shows when the model's backend fails with `error`.
    std::string failed_turn_text(Error error) {
        agent::scripted::ScriptedBackend backend({agent::scripted::answer(std::move(error))});
        agent::scripted::ScriptedTools tools;
        agent::run_agent_turn(*m_state, "hello", {backend, tools});
        return host::drain_concat_strings(*m_state->cells.output);
    }
    // A service of the agent's host started on a port another one already listens on.
    std::string service_on_a_taken_port() {
        for (std::string_view name : {"first", "second"}) {
            const fs::path module = m_dir.path() / "services" / name / "build" / fmt::format("{}.wasm", name);
            fs::create_directories(module.parent_path());
            fs::copy_file(test::fixture("services/echo_path.wasm"), module, fs::copy_options::overwrite_existing);
        }
        const std::string first = tool("run_service", {{"name", "first"}, {"port", 0}});
        const std::string prefix = "Service 'first' running on port ";
        if (!first.starts_with(prefix)) return first;
        m_taken_port = first.substr(prefix.size());
        return tool("run_service", {{"name", "second"}, {"port", std::stoi(m_taken_port)}});
    }

    // An https server whose certificate nobody here trusts: the client's refusal carries
    // libcurl's detail beneath its own words.
    std::string untrusted_origin() {
        if (!m_untrusted) {
            const test::TestCertificates certs = test::make_test_certificates(m_dir.path() / "certs");
            m_untrusted = std::make_unique<test::TestServer>("agent_tools/curl_server.py",
                                                             std::vector<std::string>{certs.cert.string(), certs.key.string()});
        }
        return m_untrusted->tls_url("");
    }
    // What an aside question to `origin` answers.
    std::string aside_answer(const std::string& origin) {
        auto output = std::make_shared<host::AgentOutput>(host::OutputStart::Finished);
        const uint64_t ticket = output->restart();
        const host::AsideRequest request{host::LlmProvider{}, "sk-test", "what is a quad?", output, ticket};
        const std::atomic<bool> never = false;
        agent::run_aside_question(request, {}, {origin, origin, origin, origin}, {}, never);
        return host::drain_concat_strings(*output);
    }

    test::TempDir m_dir;
    std::unique_ptr<test::TestServer> m_untrusted;
    std::unique_ptr<agent::AgentState> m_state;
    agent_tools::ToolSettings m_settings;
    PrivilegedShell m_shell{ShellMemory::OnePage, PrivilegedShell::Agent::Absent};
    std::string m_taken_port;
};

TEST_F(ErrorTextsTest, AFailureShowsItsOutermostMessageOnly) {
    const std::string tool_root = fs::canonical(mod()).string();
    const std::string shell_root = (m_shell.dir() / "mods" / "game").string();
    const fs::path not_a_folder = m_shell.dir() / "plain";
    test::write_text(not_a_folder, "a file where the key's folder would be");
    const std::vector<ErrorPath> paths = {
        // The agent's turn.
        {"turn", [&] { return failed_turn_text(Error("connection refused").context("asking the model")); },
         "Error: asking the model", "connection refused"},
        // An aside question.
        {"aside question", [&] { return aside_answer(untrusted_origin()); },
         "Error: send: SSL peer certificate or SSH remote key was not OK\n", "certificate problem"},
        // The agent's tools.
        {"curl", [&] { return tool("curl", {{"url", untrusted_origin() + "/text/3"}}); },
         "Error: send: SSL peer certificate or SSH remote key was not OK", "certificate problem"},
        {"read_file", [&] { return tool("read_file", {{"path", "out/x.wasm"}}); },
         "Error: resolve path within " + tool_root + ": out/x.wasm", "escapes"},
        {"write_file", [&] { return tool("write_file", {{"path", "out/y.ts"}, {"content", "x"}}); },
         "Error: resolve path within " + tool_root + ": out/y.ts", "escapes"},
        {"run_service", [&] { return service_on_a_taken_port(); },
         "Error starting service: binding 127.0.0.1:{port} for service 'second'", "in use"},
        // The shell's privileged rows.
        {"build.load", [&] { return row("build", "load", m_shell.put("out/x.wasm")); },
         "Error: resolve path within " + shell_root + ": out/x.wasm", "escapes"},
        {"build.test", [&] {
             auto path = m_shell.put("out/x.wasm");
             auto keys = m_shell.put("", 0x200);
             return row("build", "test", {path[0], path[1], 1, keys[0], keys[1]});
         },
         "Error: resolve path within " + shell_root + ": out/x.wasm", "escapes"},
        {"build.compile", [&] { return failed_build_message(Error("exit status 2").context("Compile failed:\nmain.ts")); },
         "COMPILE FAILED:\nCompile failed:\nmain.ts", "exit status"},
        {"key.save", [&] {
             m_shell.host().anthropic_key_path = (not_a_folder / ".api_key.enc").string();
             auto key = m_shell.put("sk-test");
             auto password = m_shell.put("secret", 0x200);
             return row("key", "save", {key[0], key[1], password[0], password[1]});
         },
         "Error saving key: writing key file", "directory"},
        {"key.unlock", [&] {
             const fs::path file = m_shell.dir() / "keys" / ".api_key.enc";
             test::write_text(file, "!!! not base64 !!!");
             m_shell.host().anthropic_key_path = file.string();
             return row("key", "unlock", m_shell.put("secret"));
         },
         "Anthropic key error: base64 decode", "Invalid symbol"},
    };
    for (const ErrorPath& path : paths) {
        SCOPED_TRACE(path.name);
        const std::string text = path.text();
        std::string expected = path.expected;
        if (const size_t at = expected.find("{port}"); at != std::string::npos)
            expected.replace(at, 6, m_taken_port);
        EXPECT_EQ(text, expected);
        EXPECT_EQ(text.find("caused by"), std::string::npos) << text;
        EXPECT_EQ(text.find(path.hidden_cause), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace quorvane::privileged

/*
 * Drives the backend that runs claude, codex and gemini as child processes, mostly with fakes that
 * follow a script and log what they were given. A test builds an agent state for one provider,
 * scripts the runs, makes the call, and then compares the log, the chunks shown, the reply and the
 * session id kept in the state. That id and the working folder link one call to the next, so calls
 * that continue a conversation share one state. Further tests read single output lines without a
 * process, and the last suite starts the real programs without a login.
 */
#include "agent/cli_backend.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "agent/fake_cli.h"
#include "agent/model_backend.h"
#include "agent/scripted_turn.h"
#include "agent/system_prompt.h"
#include "agent/tool_host.h"
#include "agent/turn_loop.h"
#include "support/process_state.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeCli;

// Ends with --model, so a test has to append the model text next. The empty string is an argument
// of its own, the value of --tools. The list is compared in order, so a moved option fails.
const std::vector<std::string> claude_fixed = {"-p",       "--output-format",      "stream-json",          "--verbose",
                                               "--include-partial-messages",      "--tools",              "",
                                               "--strict-mcp-config",             "--disable-slash-commands",
                                               "--disallowedTools",               "LSP",                  "--model"};

// claude wraps each event of the model's stream in an outer stream_event line; the text sits three
// levels down.
std::string delta_line(std::string_view text) {
    return json({{"type", "stream_event"},
                 {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}}})
        .dump();
}
// Its result text "x" differs from what the tests stream, so a reply built from this line instead
// of the deltas would be noticed.
const std::string result_line = R"({"type":"result","subtype":"success","is_error":false,"result":"x","session_id":"s-1"})";

// A version 4 UUID in its usual text form, as gemini takes a session id.
bool is_uuid_v4(std::string_view id) {
    // The length is checked first, so positions 14 and 19 exist. Position 14 holds the version
    // digit and 19 the variant, one of 8, 9, a or b.
    if (id.size() != 36 || id[14] != '4' || std::string_view("89ab").find(id[19]) == std::string_view::npos) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        // Dashes stand between groups of 8, 4, 4, 4 and 12 digits. Upper-case digits are refused.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
    }
    return true;
}

// The agent's state as the worker holds it, each program found on PATH, and the fakes as those
// programs; the keys of every provider and the unlock password are in this process's environment.
class CliBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the keys so that they are set on top of the environment the fakes need.
        m_fake.install_env();
        for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY",
                                 "OPENROUTER_API_KEY", "ELEVENLABS_API_KEY", "QUORVANE_LLM_UNLOCK"})
            m_fake.set_env(name, std::string("secret-") + name);
    }

    // Each call replaces the state, which ends the old session and makes earlier references to it
    // invalid. A test that continues a conversation must therefore call this once and then make
    // its calls.
    AgentState& state(ProviderKind kind, std::string model = "auto") {
        AgentConfig config;
        config.provider = {kind, {}};
        m_state = scripted::make_state(m_dir.path(), config);
        // Bare names, so the start goes through PATH and finds the fakes there.
        m_state->cli_path(CliProgram::Claude) = "claude";
        m_state->cli_path(CliProgram::Codex) = "codex";
        m_state->cli_path(CliProgram::Gemini) = "gemini";
        m_state->resolved_model = std::move(model);
        return *m_state;
    }

    // Prompt and state go straight to the backend, without the turn loop and its history.
    Result<ModelReply> call(const std::string& prompt, const CliLimits& limits = {}) {
        return call_cli_streaming(*m_state, prompt, *m_state->cells.output, limits);
    }

    // Each chunk pushed so far, in order.
    std::vector<std::string> chunks() { return m_state->cells.output->take_chunks(); }

    // Built afresh from the state each time, so files added to the target folder show up in it.
    std::string system_prompt() const { return build_system_prompt(m_state->active_target, m_state->mods_dir); }

    // Neither run `n` of `program` nor what it left running is still about.
    void expect_ended(const std::string& program, int n = 1) {
        // Works from the process ids the fake wrote down, so a run that was stopped before it
        // wrote its log fails here.
        const json log = m_fake.log(program, n);
        ASSERT_TRUE(log.is_object()) << program << " run " << n << " left no log";
        // Polled, because a process that was killed may need a moment until it is gone.
        test::wait_until([&] { return test::process_ended(log["pid"]); }, program + " to end");
        if (log["child_pid"].is_number())
            test::wait_until([&] { return test::process_ended(log["child_pid"]); }, "what " + program + " left running to end");
    }

    // Members are destroyed from the last to the first: the state and its working folder go before
    // the fake's temporary folder that contains it.
    FakeCli m_fake;
    test::TempDir m_dir;
    std::unique_ptr<AgentState> m_state;
};

TEST_F(CliBackendTest, EachProgramGetsItsArgumentsInputEnvironmentAndPrivateFolder) {
    struct Case {
        ProviderKind kind;
        std::string program;
        std::string model;
        bool model_argument;
    };
    // claude is given each model text as it stands. codex and gemini get no model for "auto" or
    // for a claude name, and "gpt-5" is passed to both.
    const Case cases[] = {
        {ProviderKind::ClaudeCli, "claude", "auto", true},
        {ProviderKind::ClaudeCli, "claude", "claude-sonnet-4-6", true},
        {ProviderKind::ClaudeCli, "claude", "gpt-5", true},
        {ProviderKind::CodexCli, "codex", "auto", false},
        {ProviderKind::CodexCli, "codex", "claude-sonnet-4-6", false},
        {ProviderKind::CodexCli, "codex", "gpt-5", true},
        {ProviderKind::GeminiCli, "gemini", "auto", false},
        {ProviderKind::GeminiCli, "gemini", "claude-opus-4-6", false},
        {ProviderKind::GeminiCli, "gemini", "gpt-5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " with " + c.model);
        state(c.kind, c.model);
        // An empty script entry is a run that writes nothing and exits with 0.
        m_fake.script(c.program, json::array({json::object()}));
        auto reply = call("make the snake faster");
        ASSERT_TRUE(reply.ok()) << reply.error().to_string();
        EXPECT_EQ(reply->kind, ModelReply::Kind::Text) << "a program that writes nothing answers empty text";
        EXPECT_EQ(reply->text, "");

        const json log = m_fake.log(c.program);
        // The fake reports the folder it ran in; it must lie directly in the temporary folder, not
        // in the user's project.
        const fs::path cwd = log["cwd"].get<std::string>();
        EXPECT_EQ(cwd.parent_path(), m_fake.tmp());
        // The prefix is the same for all three programs, although it names one of them.
        EXPECT_TRUE(cwd.filename().string().starts_with("quorvane-codex-1700000000-")) << cwd;
        // Only the owner may enter, which matters in a temporary folder that other users can
        // share.
        EXPECT_EQ(test::mode_of(cwd), 0700u);

        std::vector<std::string> argv;
        if (c.program == "claude") {
            argv = claude_fixed;
            // claude takes the system prompt as an argument; the other two read it from stdin, as
            // the input check below shows.
            argv.insert(argv.end(), {c.model, "--system-prompt", system_prompt()});
        } else if (c.program == "codex") {
            // No --ephemeral: the next call resumes the thread.
            argv = {"exec", "--json", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules",
                    "--cd", cwd.string(), "--sandbox", "read-only"};
            if (c.model_argument) argv.insert(argv.end(), {"-m", c.model});
            // The dash makes codex read its prompt from stdin. It has to stay last, after the
            // optional model.
            argv.push_back("-");
        } else {
            argv = {"--skip-trust"};
            if (c.model_argument) argv.insert(argv.end(), {"-m", c.model});
            // The id is made up by the backend, so it is read from the log. Without a model argv
            // holds 1 entry so far and the id is at index 2; with one it holds 3 and the id is at
            // index 4. The size check keeps a shorter log from being read past its end.
            const std::string id = log["argv"].size() > argv.size() + 1 ? log["argv"][argv.size() + 1].get<std::string>() : "";
            EXPECT_TRUE(is_uuid_v4(id)) << id;
            // The empty -p value leaves the whole prompt to stdin.
            argv.insert(argv.end(), {"--session-id", id, "-p", ""});
        }
        EXPECT_EQ(log["argv"], json(argv));
        // The separator and the heading are part of the expected bytes; a change in either changes
        // what codex and gemini read.
        const std::string input = c.program == "claude"
                                      ? "make the snake faster"
                                      : system_prompt() + "\n\n---\n\nUser request:\nmake the snake faster";
        EXPECT_EQ(log["stdin"], input);

        // Each program gets the key of its own provider and nobody else's, though all of them are
        // set in this process. gemini has two names for its key.
        EXPECT_EQ(FakeCli::has_env(log, "ANTHROPIC_API_KEY"), c.program == "claude");
        EXPECT_EQ(FakeCli::has_env(log, "OPENAI_API_KEY"), c.program == "codex");
        EXPECT_EQ(FakeCli::has_env(log, "GEMINI_API_KEY"), c.program == "gemini");
        EXPECT_EQ(FakeCli::has_env(log, "GOOGLE_API_KEY"), c.program == "gemini");
        // Keys that belong to none of the three, and the unlock password, must not reach a child
        // at all.
        EXPECT_FALSE(FakeCli::has_env(log, "OPENROUTER_API_KEY"));
        EXPECT_FALSE(FakeCli::has_env(log, "ELEVENLABS_API_KEY"));
        EXPECT_FALSE(FakeCli::has_env(log, "QUORVANE_LLM_UNLOCK"));
        EXPECT_TRUE(FakeCli::has_env(log, "PATH"));
        expect_ended(c.program);
        // gemini's conversation goes on under the id its first call was given; the others name theirs.
        std::optional<std::string> started;
        // Stops one short of the end, since the id is the argument after the option.
        for (size_t i = 0; i + 1 < log["argv"].size(); ++i)
            if (log["argv"][i] == "--session-id") started = log["argv"][i + 1].get<std::string>();
        // claude and codex wrote nothing in this run, so they named no session and none may be
        // kept.
        EXPECT_EQ(m_state->cli_session_id, c.program == "gemini" ? started : std::nullopt);

        // The folder lives as long as the state, so the state has to go before the check.
        m_state.reset();
        EXPECT_FALSE(fs::exists(cwd)) << "dropping the state removes the working folder";
    }
}

TEST_F(CliBackendTest, LaterCallsContinueEachProgramsConversation) {
    struct Case {
        ProviderKind kind;
        std::string program;
        json first_run;
    };
    // The first run names the session in its output for claude and codex. For gemini a single line
    // of text is enough, because the id was chosen by the backend.
    const Case cases[] = {
        {ProviderKind::ClaudeCli, "claude", {{"stdout_file", "claude_two_deltas.jsonl"}}},
        {ProviderKind::CodexCli, "codex", {{"stdout_file", "codex_two_messages.jsonl"}}},
        {ProviderKind::GeminiCli, "gemini", {{"stdout", {"Sure."}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // gpt-5 is a name that all three programs are given, so the model argument must appear
        // again in the second call.
        state(c.kind, "gpt-5");
        // Two entries for two runs: the first starts the conversation, the second writes nothing
        // and serves to show its arguments.
        m_fake.script(c.program, json::array({c.first_run, json::object()}));
        ASSERT_OK(call("first"));
        const json first = m_fake.log(c.program, 1);
        // Remembered from the first run, because the folder must be the same one for the program
        // to find its session again.
        const std::string folder = first["cwd"];
        ASSERT_OK(call("second"));
        const json log = m_fake.log(c.program, 2);
        EXPECT_EQ(log["stdin"], "second") << "no system prompt once the program holds the conversation";
        EXPECT_EQ(log["cwd"], folder) << "one working folder per session";
        const std::vector<std::string> argv = log["argv"];
        std::vector<std::string> expected;
        if (c.program == "claude") {
            expected = claude_fixed;
            // --resume takes the place of the system prompt, and the id is the one in the recorded
            // output.
            expected.insert(expected.end(), {"gpt-5", "--resume", "5f0c2a4e-claude-session"});
        } else if (c.program == "codex") {
            // exec's options before its resume command, which takes neither --cd nor --sandbox.
            expected = {"exec",      "--json", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules",
                        "--cd",      folder,   "--sandbox",             "read-only",            "-m",
                        "gpt-5",     "resume", "0199a1b2-codex-thread", "-"};
        } else {
            // The session the first call started.
            ASSERT_EQ(first["argv"][3], "--session-id");
            // With the model given, the first call's arguments are --skip-trust, -m, gpt-5,
            // --session-id and the id, so the id is at index 4.
            expected = {"--skip-trust", "-m", "gpt-5", "--resume", first["argv"][4], "-p", ""};
        }
        EXPECT_EQ(argv, expected);
        expect_ended(c.program, 2);
    }
}

// One turn of two model calls through the turn loop: the model asks for a tool, the loop runs
// it, and the second call carries its result into the conversation the first call began.
TEST_F(CliBackendTest, ASecondCallOfATurnContinuesTheFirstCallsConversation) {
    // The request for a tool travels as plain text in the answer; the backend finds the tags and
    // turns them into a tool use.
    const std::string asks_for_a_tool = "<tool_call name=\"echo\">{\"result\": \"R1\"}</tool_call>";
    // Built with the loop's own formatter, so the test checks which message is sent rather than
    // how it is worded.
    const std::string results = format_tool_results_message(std::vector<ToolResultText>{{"echo", "R1"}});
    struct Case {
        ProviderKind kind;
        std::string program;
        json first_run;
        json second_run;
        std::string model;
    };
    auto codex_says = [](const std::string& text) {
        return json({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}}).dump();
    };
    // Each first run asks for the tool and, for claude and codex, names a session. Each second run
    // only answers "done", which ends the turn.
    const Case cases[] = {
        {ProviderKind::ClaudeCli,
         "claude",
         {{"stdout",
           {R"({"type":"system","subtype":"init","session_id":"c-1"})", delta_line(asks_for_a_tool),
            R"({"type":"result","subtype":"success","is_error":false,"result":"x","session_id":"c-1"})"}}},
         {{"stdout", {delta_line("done"), result_line}}},
         "claude-sonnet-4-6"},
        {ProviderKind::CodexCli,
         "codex",
         {{"stdout", {R"({"type":"thread.started","thread_id":"t-1"})", codex_says(asks_for_a_tool), R"({"type":"turn.completed"})"}}},
         {{"stdout", {codex_says("done"), R"({"type":"turn.completed"})"}}},
         "gpt-5"},
        {ProviderKind::GeminiCli, "gemini", {{"stdout", {asks_for_a_tool}}}, {{"stdout", {"done"}}}, "gemini-2.5-pro"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        AgentConfig config;
        config.provider = {c.kind, {}};
        config.model_choice = c.model;
        m_state = scripted::make_state(m_dir.path(), config);
        m_state->cli_path(CliProgram::Claude) = "claude";
        m_state->cli_path(CliProgram::Codex) = "codex";
        m_state->cli_path(CliProgram::Gemini) = "gemini";
        // A plan already stands, so the planning gate stays out of the turn.
        m_state->todos.push_back({"plan", m_state->next_todo_id++, false, false});
        m_fake.script(c.program, json::array({c.first_run, c.second_run}));
        scripted::ScriptedTools tools;
        // The real backend runs with scripted tools, so the processes and the parsing are real
        // while the tool has no effect outside the test.
        run_agent_turn(*m_state, "make pong", {*built_in_model_backend(), tools, 10s});
        // Exactly two starts: fewer means the tool call was not seen, more means the loop did not
        // take "done" as the end.
        ASSERT_EQ(m_fake.starts(c.program), 2) << host::drain_concat_strings(*m_state->cells.output);
        EXPECT_EQ(tools.executed, std::vector<std::string>{"echo"});
        const json first = m_fake.log(c.program, 1);
        const json second = m_fake.log(c.program, 2);
        const std::vector<std::string> argv = second["argv"];
        EXPECT_EQ(second["stdin"], results) << "the tool's result alone: the program holds the rest";
        // Looks for the arguments as one unbroken run, so an option followed by the wrong value
        // does not pass.
        auto has = [&](std::initializer_list<std::string> run) {
            return std::search(argv.begin(), argv.end(), run.begin(), run.end()) != argv.end();
        };
        if (c.program == "claude") {
            EXPECT_TRUE(has({"--resume", "c-1"})) << json(argv);
        } else if (c.program == "codex") {
            // The dash follows the id at once, so the second prompt comes from stdin too.
            EXPECT_TRUE(has({"resume", "t-1", "-"})) << json(argv);
        } else {
            EXPECT_TRUE(has({"--resume", first["argv"][4].get<std::string>()})) << json(argv);
            EXPECT_EQ(first["argv"][3], "--session-id");
        }
        const std::string system_prompt = build_system_prompt(m_state->active_target, m_state->mods_dir);
        // claude has the system prompt as its last argument in the first call, while the others
        // have it ahead of the user's request on stdin.
        if (c.program == "claude") EXPECT_EQ(first["argv"].back(), system_prompt);
        else EXPECT_EQ(first["stdin"], system_prompt + "\n\n---\n\nUser request:\nmake pong");
        // The loop stores the final answer as plain text, not as blocks, since no tool was asked
        // for in it.
        EXPECT_EQ(m_state->history.back(), (json{{"role", "assistant"}, {"content", "done"}}));
    }
}

TEST_F(CliBackendTest, ClaudeStreamsEachDeltaAsOneChunk) {
    state(ProviderKind::ClaudeCli);
    // The extra line follows the recording and must leave no trace in the reply or the chunks.
    m_fake.script("claude", json::array({{{"stdout_file", "claude_two_deltas.jsonl"}, {"stdout", {"{\"type\":\"late\"}"}}}}));
    auto reply = call("hello");
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    EXPECT_EQ(reply->kind, ModelReply::Kind::Text);
    EXPECT_EQ(reply->text, "Hello there, é");
    // One chunk for each delta, in order, and not one for the whole answer.
    EXPECT_EQ(chunks(), (std::vector<std::string>{"Hello", " there, é"}));
    EXPECT_EQ(m_state->cli_session_id, "5f0c2a4e-claude-session");
    expect_ended("claude");
}

// claude's answer ends at its result line: what it writes after it, staying open, is never read,
// and the call ends once the program is stopped.
TEST_F(CliBackendTest, ClaudesReadingStopsAtItsResult) {
    state(ProviderKind::ClaudeCli);
    // A second session id after the result. Taking it over would make the next call resume the
    // wrong conversation.
    const std::string late_session = R"({"type":"system","subtype":"init","session_id":"late-session"})";
    // The late lines are a delta, a session and another result, each of which would change
    // something if it were read. Hanging afterwards means the program has to be stopped from
    // outside.
    m_fake.script("claude", json::array({{{"stdout_file", "claude_two_deltas.jsonl"},
                                          {"stdout", {delta_line(" and more"), late_session, result_line}},
                                          {"hang", true}}}));
    CliLimits limits;
    // Keeps the test short: the program does not exit by itself, so the call waits this long
    // before it stops it.
    limits.exit_wait = 500ms;
    limits.silence = 30s;  // a reading that went on would end here, failing the call
    auto reply = call("hello", limits);
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    EXPECT_EQ(reply->text, "Hello there, é");
    EXPECT_EQ(chunks(), (std::vector<std::string>{"Hello", " there, é"}));
    EXPECT_EQ(m_state->cli_session_id, "5f0c2a4e-claude-session");
    expect_ended("claude");
}

TEST_F(CliBackendTest, ToolCallsInTheTextBecomeToolUsesNumberedAcrossCalls) {
    state(ProviderKind::CodexCli);
    // Two tool uses are already counted, so the next one has to be cli_tool_3. Starting again at 1
    // would repeat an id used earlier in the same history.
    m_state->cli_tool_counter = 2;
    m_fake.script("codex", json::array({{{"stdout_file", "codex_two_messages.jsonl"}}}));
    auto reply = call("read main.ts");
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    ASSERT_EQ(reply->kind, ModelReply::Kind::Blocks);
    // The line feed that joined the two messages is gone from the text block, and the input is
    // parsed JSON rather than text.
    EXPECT_EQ(reply->blocks, json::parse(R"([
        {"type": "text", "text": "Reading the file."},
        {"type": "tool_use", "id": "cli_tool_3", "name": "read_file", "input": {"path": "main.ts"}}
    ])")) << reply->blocks.dump(2);
    // The display gets each message as it arrives, the tool call's tags included; they are taken
    // out in the reply alone.
    EXPECT_EQ(chunks(), (std::vector<std::string>{"Reading the file.\n",
                                                  "<tool_call name=\"read_file\">{\"path\": \"main.ts\"}</tool_call>"}));
    EXPECT_EQ(m_state->cli_session_id, "0199a1b2-codex-thread");
}

TEST_F(CliBackendTest, GeminiLinesAreTextJoinedByLineFeeds) {
    state(ProviderKind::GeminiCli);
    // Two blank lines, one line of bytes that are not UTF-8, and a last line with a carriage
    // return.
    m_fake.script("gemini", json::array({{{"stdout", {"", "first", "", {{"hex", "ff"}}, "last\r"}}}}));
    // Has to exist before the call, since it collects what is logged while it lives.
    test::LogCapture logs;
    auto reply = call("hi");
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    // The chunks join to "\nfirst\n\nlast\n". The reply drops the line feeds at both ends and
    // keeps the blank line in the middle; the carriage return is gone from both.
    EXPECT_EQ(reply->text, "first\n\nlast");
    EXPECT_EQ(chunks(), (std::vector<std::string>{"\n", "first\n", "\n", "last\n"}));
    EXPECT_EQ(logs.count_exact("gemini CLI: 1 output lines skipped"), 1u) << logs.all();
}

TEST_F(CliBackendTest, LinesThatAreNoEventsAreSkippedAndCountedOnce) {
    state(ProviderKind::ClaudeCli);
    // The brackets are balanced, so this is well-formed JSON and the nesting of 65 levels is what
    // stands out.
    const std::string deep = std::string(65, '[') + std::string(65, ']');
    // Nine lines, of which the last two are the events that matter. The reply must be the same as
    // if the other seven had not been written.
    m_fake.script("claude", json::array({{{"stdout",
                                           {"", "   ", "not json", json{{"hex", "7b22ff227d"}}, deep, "[1]",
                                            R"({"type": 7})", delta_line("kept"), result_line}}}}));
    test::LogCapture logs;
    auto reply = call("hi");
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    EXPECT_EQ(reply->text, "kept");
    // Five of those seven lines are counted, and the whole run gives one log line rather than one
    // for each.
    EXPECT_EQ(logs.count_exact("claude CLI: 5 output lines skipped"), 1u) << logs.all();
    EXPECT_EQ(logs.count("not json"), 0u) << "a skipped line's text stays out of the log";
}

TEST_F(CliBackendTest, FailuresNameTheProgramAndEndIt) {
    struct Case {
        std::string what;
        ProviderKind kind;
        std::string program;
        json run;
        std::string error;
    };
    // The worst kind of program to end: it stays open, ignores the polite signal and has a child.
    // Ending it takes a kill that also reaches the child.
    const json hang_after = {{"hang", true}, {"ignore_sigterm", true}, {"leave_child", true}};
    // Takes the run by value, so the merged copy leaves the original alone. On equal keys the
    // second object wins.
    auto with = [](json run, const json& more) {
        run.update(more);
        return run;
    };
    // A failure reported in the output is named after the program with a colon. Without one, a
    // nonzero exit gives the trimmed stderr, or the exit code when stderr is empty. Text that came
    // before the failure, such as "so far" or "partial", does not turn the call into a success.
    const Case cases[] = {
        {"claude result error without a result text", ProviderKind::ClaudeCli, "claude",
         with({{"stdout", {delta_line("so far"), R"({"type":"result","is_error":true,"session_id":"s-2"})"}}}, hang_after),
         "claude CLI: Unknown CLI error"},
        {"claude result error with its text", ProviderKind::ClaudeCli, "claude",
         {{"stdout", {R"({"type":"result","is_error":true,"result":"Not logged in"})"}}}, "claude CLI: Not logged in"},
        {"codex turn.failed", ProviderKind::CodexCli, "codex",
         with({{"stdout", {R"({"type":"turn.failed","error":{"message":"model is overloaded"}})"}}}, hang_after),
         "codex CLI: model is overloaded"},
        {"codex error event", ProviderKind::CodexCli, "codex",
         {{"stdout", {"", "garbage", R"({"type":"error","message":"stream disconnected"})"}}},
         "codex CLI: stream disconnected"},
        {"gemini exit 2 without stderr", ProviderKind::GeminiCli, "gemini", {{"stdout", {"partial"}}, {"exit", 2}},
         "gemini CLI exited with status exit code: 2"},
        {"gemini exit 1 with stderr", ProviderKind::GeminiCli, "gemini", {{"stderr", "  Please log in.\n"}, {"exit", 1}},
         "gemini CLI error: Please log in."},
        {"claude exit 1 without output, stderr", ProviderKind::ClaudeCli, "claude", {{"stderr", "boom\n"}, {"exit", 1}},
         "claude CLI error: boom"},
        {"claude exit 3 without output", ProviderKind::ClaudeCli, "claude", {{"exit", 3}},
         "claude CLI exited with status exit code: 3"},
        {"codex exit 4 without output", ProviderKind::CodexCli, "codex", {{"exit", 4}, {"leave_child", true}},
         "codex CLI exited with status exit code: 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state(c.kind);
        // One run is scripted for each case, so the failing call is not expected to start the
        // program again.
        m_fake.script(c.program, json::array({c.run}));
        auto reply = call("hi");
        ASSERT_FALSE(reply.ok()) << "replied " << reply->text;
        EXPECT_EQ(reply.error().message(), c.error);
        // Checks the child as well where the script left one behind.
        expect_ended(c.program);
        if (c.kind == ProviderKind::GeminiCli) {
            EXPECT_EQ(m_state->cli_session_id, std::nullopt) << "a failed first call leaves the system prompt for the next one";
        }
    }
}

TEST_F(CliBackendTest, ClaudeExitingNonZeroAfterAnAnswerWarnsWithTheEndOfItsStderr) {
    state(ProviderKind::ClaudeCli);
    // The flood comes before the reason, so a log that kept the start of stderr would lose the
    // part that matters.
    m_fake.script("claude", json::array({{{"stdout", {delta_line("done")}},
                                          {"stderr_flood", 1 << 20},
                                          {"stderr", "\nthe real reason\n"},
                                          {"exit", 1}}}));
    test::LogCapture logs;
    auto reply = call("hi");
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    EXPECT_EQ(reply->text, "done");
    // The answer was complete, so the nonzero exit costs a warning and not the reply.
    const auto warnings = logs.matching("claude CLI stderr: ");
    ASSERT_EQ(warnings.size(), 1u) << logs.all();
    // The line feed inside the stderr text is written as \x0a, which keeps the warning on one
    // line; the one at the end is trimmed off.
    EXPECT_TRUE(warnings[0].ends_with("\\x0athe real reason")) << warnings[0].substr(warnings[0].size() - 100);
    // The extra 200 bytes leave room for what the log line holds besides the stderr text.
    EXPECT_LE(warnings[0].size(), max_shown_stderr_bytes + 200);
}

// More than a mebibyte on stderr before any output cannot stall a program: stderr is drained as
// it comes. The error keeps its last mebibyte, where the reason is.
TEST_F(CliBackendTest, AStderrFloodNeitherStallsTheProgramNorPassesAMebibyteInTheError) {
    state(ProviderKind::GeminiCli);
    const std::string reason = "out of quota";
    // The reason has 12 bytes, so the flood is 1,310,720 - 12 = 1,310,708 bytes. Both together are
    // more than the mebibyte that the error may keep.
    const size_t flood = (size_t{5} << 20) / 4 - reason.size();  // 1.25 MiB in all
    m_fake.script("gemini", json::array({{{"stderr_flood", flood}, {"stderr", reason}, {"stdout", {"a"}}, {"exit", 1}}}));
    auto reply = call("hi");
    ASSERT_FALSE(reply.ok());
    // The error keeps 1,048,576 bytes: the reason at the end and 1,048,564 bytes of the flood
    // before it.
    EXPECT_EQ(reply.error().message(), "gemini CLI error: " + std::string(max_error_stderr_bytes - reason.size(), 'e') + reason);
    EXPECT_EQ(max_error_stderr_bytes, size_t{1} << 20);
    // The line from stdout was already shown when the exit code made the call fail.
    EXPECT_EQ(chunks(), std::vector<std::string>{"a\n"});
}

// A program that closed its output but does not exit holds the call only so long: its answer
// stands once it and its group are killed.
TEST_F(CliBackendTest, AProgramStillRunningAfterItsOutputIsKilledAfterTheExitWait) {
    state(ProviderKind::GeminiCli);
    // Closing stdout ends the reading, so what is left is the wait for the exit. The ignored
    // signal and the child make an ordinary stop fail.
    m_fake.script("gemini", json::array({{{"stdout", {"the answer"}},
                                          {"close_stdout", true},
                                          {"ignore_sigterm", true},
                                          {"leave_child", true}}}));
    // Uses the default limits on purpose, so the test lasts at least the 10 s checked in the next
    // line.
    const CliLimits limits;
    EXPECT_EQ(limits.exit_wait, 10s);
    // A steady clock, because a change of the system time would spoil the measured span.
    const auto before = std::chrono::steady_clock::now();
    auto reply = call("hi", limits);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    EXPECT_EQ(reply->text, "the answer");
    expect_ended("gemini");
    EXPECT_GE(took, limits.exit_wait) << "killed before its time to exit was over";
    // A loose upper bound: it shows that the wait ends without failing on a slow machine.
    EXPECT_LT(took, 60s);
}

// A process the program started in a session of its own keeps stderr open after the program
// exited: the call ends with the program, with all of the stderr it wrote.
TEST_F(CliBackendTest, AHelperHoldingStderrDoesNotStallTheCall) {
    struct Case {
        ProviderKind kind;
        std::string program;
        json run;
        std::optional<std::string> text;
        std::optional<std::string> error;
    };
    // One case succeeds and one fails, because the error text needs all of stderr while the answer
    // does not.
    const Case cases[] = {
        {ProviderKind::ClaudeCli, "claude", {{"stdout", {delta_line("answered")}}, {"stderr_helper", true}}, "answered",
         std::nullopt},
        {ProviderKind::GeminiCli, "gemini", {{"stderr", "the reason\n"}, {"exit", 1}, {"stderr_helper", true}},
         std::nullopt, "gemini CLI error: the reason"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        state(c.kind);
        m_fake.script(c.program, json::array({c.run}));
        CliLimits limits;
        limits.silence = 60s;  // a stalled call would end here, with another error
        auto reply = call("hi", limits);
        const json log = m_fake.log(c.program);
        // Without a helper the case would prove nothing, so its process id is required first.
        ASSERT_TRUE(log["helper_pid"].is_number()) << log.dump();
        if (c.text) {
            ASSERT_TRUE(reply.ok()) << reply.error().to_string();
            EXPECT_EQ(reply->text, *c.text);
        } else {
            ASSERT_FALSE(reply.ok());
            EXPECT_EQ(reply.error().message(), *c.error);
        }
        expect_ended(c.program);
        // A result of 0 means the process existed. The kill also cleans it up, since it is outside
        // the group that the backend ends.
        EXPECT_EQ(::kill(log["helper_pid"].get<int>(), SIGKILL), 0) << "the helper left the group and still runs";
    }
}

// codex reports each retry of a broken stream as an "error" line and goes on; only a turn that
// then does not complete fails, with what it reported.
TEST_F(CliBackendTest, CodexErrorsFailTheCallOnlyWhenTheTurnDoesNotComplete) {
    // The raw string needs its own delimiter: the message contains a closing bracket followed by a
    // quote, which would end a plain one early.
    const std::string reconnecting = R"j({"type":"error","message":"Reconnecting... 2/5 (stream disconnected)"})j";
    const std::string message = R"({"type":"item.completed","item":{"type":"agent_message","text":"fine"}})";
    state(ProviderKind::CodexCli);
    // Both runs write the same error and the same message. They differ in the turn.completed line
    // alone, so that line decides the outcome.
    m_fake.script("codex", json::array({{{"stdout", {reconnecting, message, R"({"type":"turn.completed"})"}}},
                                        {{"stdout", {reconnecting, message}}}}));
    auto completed = call("hi");
    ASSERT_TRUE(completed.ok()) << completed.error().to_string();
    EXPECT_EQ(completed->text, "fine");
    // The second run exits with 0 and has an answer text, and still fails because the turn did not
    // complete.
    auto broken = call("hi");
    ASSERT_FALSE(broken.ok());
    // The error kept from the output becomes the reason, so the user sees more than that the turn
    // was cut short.
    EXPECT_EQ(broken.error().message(), "codex CLI: Reconnecting... 2/5 (stream disconnected)");
}

TEST_F(CliBackendTest, CancelStopsAHungProgramWithTheTextSoFar) {
    struct Case {
        ProviderKind kind;
        std::string program;
        std::vector<std::string> lines;
        std::string shown;
        std::optional<std::string> session;
    };
    // claude named its session before the cancel, so that one is kept and can be resumed.
    const Case cases[] = {
        {ProviderKind::ClaudeCli, "claude",
         {R"({"type":"system","subtype":"init","session_id":"c-1"})", delta_line("partial")}, "partial", "c-1"},
        // gemini may not have kept a session it was stopped in: the next call starts a new one.
        {ProviderKind::GeminiCli, "gemini", {"partial"}, "partial\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        state(c.kind);
        m_fake.script(c.program, json::array({{{"stdout", c.lines},
                                               {"hang", true},
                                               {"ignore_sigterm", true},
                                               {"leave_child", true}}}));
        // Empty until the other thread fills it; a result has no value before the call ends.
        std::optional<Result<ModelReply>> reply;
        // The call blocks until the program ends, so it needs a thread of its own while this one
        // watches the output and cancels.
        std::thread caller([&] { reply.emplace(call("hi")); });
        std::string shown;
        // Waits for the exact text, so the cancel comes after the program has answered in part and
        // not during its start.
        test::wait_until(
            [&] {
                shown += host::drain_concat_strings(*m_state->cells.output);
                return shown == c.shown;
            },
            "the first text");
        m_state->cells.cancel->store(true);
        // The reply may be read after the join alone; before it the other thread could still be
        // writing.
        caller.join();
        // A cancel is no error: what was said so far is returned as the answer.
        ASSERT_TRUE(reply->ok()) << reply->error().to_string();
        EXPECT_EQ((*reply)->kind, ModelReply::Kind::Text);
        // The line feed shown after gemini's line is trimmed from the reply, as in an answer that
        // ended normally.
        EXPECT_EQ((*reply)->text, "partial");
        EXPECT_EQ(m_state->cli_session_id, c.session);
        expect_ended(c.program);
    }
}

TEST_F(CliBackendTest, ASilentProgramIsStoppedAndNotRetried) {
    state(ProviderKind::CodexCli);
    // The silence is counted from the start until the first line, then from each line: the
    // limit leaves a slow start on a busy machine time to write its log (and start its child),
    // and the blank line after the log restarts the count.
    m_fake.script("codex", json::array({{{"stdout", {""}}, {"hang", true}, {"ignore_sigterm", true}, {"leave_child", true}}}));
    CliLimits limits;
    // Much shorter than a user would accept as a limit in some setups, but long enough for the
    // fake to start and write its log.
    limits.silence = 10s;
    auto reply = call("hi", limits);
    ASSERT_FALSE(reply.ok());
    // The limit appears in the message in seconds, so a changed limit changes the text.
    EXPECT_EQ(reply.error().message(), "codex CLI gave no output for 10 s and was stopped");
    // Counting as a passing error would invite a retry, and each retry could wait out the full
    // silence again.
    EXPECT_FALSE(is_transient_error(reply.error()));
    expect_ended("codex");
}

TEST_F(CliBackendTest, TextPastTheCapStopsTheProgram) {
    state(ProviderKind::GeminiCli);
    // The first line alone fits the limit of 1000 bytes, the second takes the sum past it. The
    // program then hangs, so the cap has to end the call, not the end of the output.
    m_fake.script("gemini", json::array({{{"stdout", {std::string(600, 'a'), std::string(600, 'b')}}, {"hang", true}}}));
    CliLimits limits;
    limits.max_text_bytes = 1000;
    auto reply = call("hi", limits);
    ASSERT_FALSE(reply.ok());
    // The call fails as a whole; the first 600 bytes are not returned as a shortened answer.
    EXPECT_EQ(reply.error().message(), "gemini CLI wrote more than 1000 bytes");
    expect_ended("gemini");
}

TEST_F(CliBackendTest, StartFailuresNameTheProgram) {
    // The system's own words for why, nothing of ours.
    AgentState& s = state(ProviderKind::ClaudeCli);
    // A full path to a file that is not there, so PATH plays no part.
    s.cli_path(CliProgram::Claude) = (m_dir.path() / "missing" / "claude").string();
    auto missing = call("hi");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Failed to start claude CLI: No such file or directory");
    // A bare name that PATH does not have gives the same system message as the missing path.
    s.cli_path(CliProgram::Claude) = "quorvane-no-such-agent-program";
    auto not_on_path = call("hi");
    ASSERT_FALSE(not_on_path.ok());
    EXPECT_EQ(not_on_path.error().message(), "Failed to start claude CLI: No such file or directory");
    const fs::path plain = m_dir.path() / "plain-file";
    // The file exists but may not be executed, which is a different error from a missing one.
    test::write_text(plain, "not a program\n");
    s.cli_path(CliProgram::Claude) = plain.string();
    auto not_a_program = call("hi");
    ASSERT_FALSE(not_a_program.ok());
    EXPECT_EQ(not_a_program.error().message(), "Failed to start claude CLI: Permission denied");

    // A system prompt past Linux's limit for one argument: a target with thousands of files.
    s.cli_path(CliProgram::Claude) = "claude";
    // The system prompt lists the files of the active target, so many long names make it grow.
    const fs::path target = fs::path(s.mods_dir) / "default";
    fs::create_directories(target);
    // Each name is 50 characters long, so 3000 of them come to about 150,000 bytes, past the
    // 131,072 that Linux usually allows for one argument.
    for (int i = 0; i < 3000; ++i)
        test::write_text(target / fmt::format("a_source_file_with_a_long_descriptive_name_{:04}.ts", i), "");
    // Guards the setup: if the prompt became shorter, the call would start the fake and the test
    // would miss its point.
    ASSERT_GT(system_prompt().size(), max_argument_bytes);
    // A run is ready, so a zero count below means that the start failed and not that the fake had
    // nothing to do.
    m_fake.script("claude", json::array({json::object()}));
    auto too_long = call("hi");
    ASSERT_FALSE(too_long.ok());
    EXPECT_EQ(too_long.error().message(), "Failed to start claude CLI: Argument list too long");
    EXPECT_EQ(m_fake.starts("claude"), 0);

    // A temporary folder that cannot hold the working folder: no shared folder instead.
    m_fake.set_env("TMPDIR", (m_dir.path() / "no-such-folder").string());
    // Replaces the state that s refers to, so s must not be used from here on.
    AgentState& codex = state(ProviderKind::CodexCli);
    m_fake.script("codex", json::array({json::object()}));
    auto no_folder = call("hi");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error().message(), "Failed to start codex CLI: No such file or directory");
    // Without a private folder the program is not started at all.
    EXPECT_EQ(m_fake.starts("codex"), 0);
    (void)codex;
}

TEST(ReadCliLine, TakesOnlyTheFieldsItKnows) {
    // The fields from stop on have defaults, so a row lists them only as far as the last one it
    // needs. They are filled by position, which makes their order part of the table.
    struct Case {
        std::string what;
        CliProgram program;
        std::string line;
        std::optional<std::string> text;
        std::optional<std::string> session_id;
        bool stop = false;
        std::optional<std::string> failure = std::nullopt;
        bool event = false;
        bool skipped = false;
        std::optional<std::string> note = std::nullopt;
    };
    // A session id later becomes an argument of the program, so one that looks like an option or
    // has a line break is dropped. A field of the wrong type counts as absent: is_error "yes" is
    // no failure. A codex error line yields a note, while turn.failed yields a failure. gemini's
    // text is kept as written, blanks included, even when it looks like an event.
    const std::vector<Case> cases = {
        {"claude text delta", CliProgram::Claude, delta_line("hi"), "hi", std::nullopt},
        {"claude text delta without a string", CliProgram::Claude,
         R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":5}}})",
         std::nullopt, std::nullopt},
        {"claude tool start goes to the decoder", CliProgram::Claude,
         R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use","name":"x"}}})",
         std::nullopt, std::nullopt, false, std::nullopt, true},
        {"claude init", CliProgram::Claude, R"({"type":"system","subtype":"init","session_id":"abc"})", std::nullopt, "abc"},
        {"claude other system line", CliProgram::Claude, R"({"type":"system","subtype":"hook","session_id":"abc"})",
         std::nullopt, std::nullopt},
        {"claude session id that reads as an option", CliProgram::Claude,
         R"({"type":"system","subtype":"init","session_id":"--dangerous"})", std::nullopt, std::nullopt},
        {"claude session id with a line break", CliProgram::Claude,
         R"({"type":"system","subtype":"init","session_id":"a\nb"})", std::nullopt, std::nullopt},
        {"claude result", CliProgram::Claude, result_line, std::nullopt, "s-1", true},
        {"claude result is_error not a boolean", CliProgram::Claude, R"({"type":"result","is_error":"yes"})",
         std::nullopt, std::nullopt, true},
        {"codex thread", CliProgram::Codex, R"({"type":"thread.started","thread_id":"t"})", std::nullopt, "t"},
        {"codex reasoning", CliProgram::Codex, R"({"type":"item.completed","item":{"type":"reasoning","text":"x"}})",
         std::nullopt, std::nullopt},
        {"codex message", CliProgram::Codex, R"({"type":"item.completed","item":{"type":"agent_message","text":"x"}})", "x",
         std::nullopt},
        {"codex end", CliProgram::Codex, R"({"type":"turn.completed"})", std::nullopt, std::nullopt, true},
        {"codex failure with a JSON message", CliProgram::Codex,
         R"({"type":"turn.failed","error":{"message":"{\"error\":{\"message\":\"quota\"}}"}})", std::nullopt,
         std::nullopt, false, "codex CLI: quota"},
        {"codex blank", CliProgram::Codex, " \t", std::nullopt, std::nullopt, false, std::nullopt, false, true},
        {"codex error goes on", CliProgram::Codex, R"({"type":"error","message":"Reconnecting... 1/5"})", std::nullopt,
         std::nullopt, false, std::nullopt, false, false, "codex CLI: Reconnecting... 1/5"},
        {"gemini text as it is", CliProgram::Gemini, " {\"type\":\"result\"} ", " {\"type\":\"result\"} ", std::nullopt},
        {"gemini not UTF-8", CliProgram::Gemini, "\xC3(", std::nullopt, std::nullopt, false, std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reads one line with no process and no state, so each row stands alone.
        const CliLineEvents events = read_cli_line(c.program, c.line);
        // Every field is compared, so a line that sets more than it should fails as well.
        EXPECT_EQ(events.text, c.text);
        EXPECT_EQ(events.session_id, c.session_id);
        EXPECT_EQ(events.stop, c.stop);
        EXPECT_EQ(events.failure, c.failure);
        // Tells whether an event is handed on to the stream decoder; what it holds is the subject
        // of that decoder's tests.
        EXPECT_EQ(events.stream_event.has_value(), c.event);
        EXPECT_EQ(events.skipped, c.skipped);
        EXPECT_EQ(events.note, c.note);
    }
}

// One program with one model text, and how it answers without a login.
struct RealProgram {
    ProviderKind kind;
    std::string program;
    std::string model;
    std::string login_answer;
};

// The real programs as the project installs them (development dependencies in node_modules),
// each with an empty home and no login: the argument vectors the backend builds for both calls
// of a session must get through the program's own parser to its login answer, never to a usage
// error. Neither a login nor the network is needed. One process per case, so ctest runs them
// side by side.
class RealProgramTest : public ::testing::TestWithParam<RealProgram> {
protected:
    void SetUp() override {
        // Both folders must exist before a program is pointed at them.
        fs::create_directories(home());
        fs::create_directories(tmp());
        // The programs inherit this process's environment, so setting it here is enough to give
        // them the empty home.
        m_env.set("HOME", home().string());
        m_env.set("TMPDIR", tmp().string());
        // Whatever could log a program in, or lead it to settings outside the empty home.
        for (const char* name :
             {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CONFIG_DIR", "OPENAI_API_KEY",
              "CODEX_API_KEY", "CODEX_HOME", "GEMINI_API_KEY", "GOOGLE_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI",
              "GOOGLE_GENAI_USE_GCA", "GOOGLE_CLOUD_PROJECT", "GOOGLE_APPLICATION_CREDENTIALS", "GEMINI_CLI_HOME",
              "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            m_env.unset(name);
    }

    fs::path home() const { return m_dir.path() / "home"; }
    fs::path tmp() const { return m_dir.path() / "tmp"; }

    // gemini keeps a session only once a model answered, which takes a login. Its record of one
    // user message, laid down where gemini looks for the sessions of the working folder: the
    // folder its project registry names for that path, else one claiming the path.
    void lay_gemini_session(const fs::path& folder, const std::string& id) {
        const fs::path projects = home() / ".gemini" / "tmp";
        // The folder used when no existing one claims the path; it is then created below.
        fs::path project = projects / "planted";
        // On a first run the projects folder may be missing. With the error code the iterator is
        // then simply empty instead of throwing.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(projects, ec))
            if (fs::exists(entry.path() / ".project_root") &&
                test::read_text(entry.path() / ".project_root") == folder.string())
                project = entry.path();
        fs::create_directories(project / "chats");
        // Ties the folder to the working directory; when an existing folder was found, this writes
        // the same text again.
        test::write_text(project / ".project_root", folder.string());
        // The first line describes the session and carries the full id that --resume is given.
        const json header = {{"sessionId", id},
                             {"projectHash", "0"},
                             {"startTime", "2026-01-01T00:00:00.000Z"},
                             {"lastUpdated", "2026-01-01T00:00:00.000Z"},
                             {"kind", "main"}};
        const json message = {{"id", "m1"},
                              {"timestamp", "2026-01-01T00:00:00.000Z"},
                              {"type", "user"},
                              {"content", json::array({{{"text", "say hello"}}})}};
        // The file name has the first 8 characters of the id, for example 5d7e1c0a. Each record
        // takes one line, the header before the message.
        test::write_text(project / "chats" / ("session-2026-01-01T00-00-" + id.substr(0, 8) + ".jsonl"),
                         header.dump() + "\n" + message.dump() + "\n");
    }

    // Declared before the environment, so the old environment is restored before the folder it
    // pointed to is removed.
    test::TempDir m_dir;
    test::ScopedEnv m_env;
};

TEST_P(RealProgramTest, BothCallsOfASessionReachTheLoginAnswer) {
    const RealProgram& p = GetParam();
    // Taken from the source tree and not from PATH, so a copy installed elsewhere on the machine
    // is not tested by mistake.
    const fs::path program = test::source_dir() / "node_modules" / ".bin" / p.program;
    ASSERT_TRUE(fs::exists(program)) << program << " is missing: tools/setup.sh installs it";
    AgentConfig config;
    config.provider = {p.kind, {}};
    auto state = scripted::make_state(m_dir.path(), config);
    // Every slot gets the same program. That does no harm, since the provider's kind decides which
    // slot a call uses.
    state->cli_paths.fill(program.string());
    state->resolved_model = p.model;

    // Runs with the default limits and starts a real process, which has to parse the arguments
    // before it can ask for a login.
    auto first = call_cli_streaming(*state, "say hello", *state->cells.output);
    ASSERT_FALSE(first.ok()) << "answered without a login: " << first->text;
    // A usage error would fail the call too, so the text is what shows that the parser accepted
    // the arguments.
    EXPECT_NE(first.error().message().find(p.login_answer), std::string::npos) << first.error().message();

    // The resumed call: claude named its session in its first line; codex and gemini start one
    // only once a model answered.
    if (p.program == "claude") {
        ASSERT_TRUE(state->cli_session_id.has_value()) << "claude named no session";
    } else if (p.program == "codex") {
        // A made-up id in the usual form is enough here: the login answer is expected before the
        // conversation is needed.
        state->cli_session_id = "019a2b3c-4d5e-7f60-8a1b-2c3d4e5f6071";
    } else {
        state->cli_session_id = "5d7e1c0a-5d2f-4e8a-9c61-2f4d8e9a7b12";
        // The first call made the folder and the second runs in it again, so the planted session
        // has to belong to exactly this path.
        ASSERT_TRUE(state->cli_scratch.folder().has_value());
        lay_gemini_session(*state->cli_scratch.folder(), *state->cli_session_id);
    }
    // Uses the same state, so the session id set above makes this call take the form that resumes.
    auto second = call_cli_streaming(*state, "and again", *state->cells.output);
    ASSERT_FALSE(second.ok()) << "answered without a login: " << second->text;
    EXPECT_NE(second.error().message().find(p.login_answer), std::string::npos) << second.error().message();
}

// The model is left empty in these three; with_model fills it in for each case.
const RealProgram claude_answer = {ProviderKind::ClaudeCli, "claude", "", "claude CLI: Not logged in"};
const RealProgram codex_answer = {ProviderKind::CodexCli, "codex", "", "Not logged in. Run `codex login`"};
const RealProgram gemini_answer = {ProviderKind::GeminiCli, "gemini", "", "gemini CLI error: Please set an Auth method"};

// The test library finds this by the type's namespace and prints the case readably instead of as
// raw bytes.
void PrintTo(const RealProgram& p, std::ostream* os) { *os << p.program << " with the model text " << p.model; }

// Works on a copy, so one constant can serve several model texts.
RealProgram with_model(RealProgram p, std::string model) {
    p.model = std::move(model);
    return p;
}

// claude is given every model text as it is; codex and gemini get none for "auto".
INSTANTIATE_TEST_SUITE_P(Programs, RealProgramTest,
                         ::testing::Values(with_model(claude_answer, "claude-sonnet-4-6"), with_model(claude_answer, "auto"),
                                           with_model(codex_answer, "auto"), with_model(codex_answer, "gpt-5.5"),
                                           with_model(gemini_answer, "auto"), with_model(gemini_answer, "gemini-2.5-pro")),
                         [](const ::testing::TestParamInfo<RealProgram>& info) {
                             // The model is part of the name because each program appears twice
                             // and test names must differ.
                             std::string name = info.param.program + "_" + info.param.model;
                             // Test names may hold letters, digits and underscores, so codex with
                             // gpt-5.5 becomes codex_gpt_5_5. The cast is needed because isalnum
                             // is undefined for negative values.
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

}  // namespace
}  // namespace quorvane::agent

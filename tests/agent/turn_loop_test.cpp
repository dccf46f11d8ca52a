#include "agent/turn_loop.h"

#include <string>
#include <vector>

#include "agent/llm_worker.h"
#include "agent/planning_gate.h"
#include "agent/spawn_agent.h"
#include "scripted_turn.h"

namespace quorvane::agent {
namespace {

using namespace scripted;
using namespace std::chrono_literals;

class TurnTest : public ::testing::Test {
protected:
    std::unique_ptr<AgentState> state(AgentConfig config = custom_provider()) {
        auto made = make_state(m_dir.path(), std::move(config));
        // A plan already stands, so the planning gate stays out of these tests.
        made->todos.push_back({"plan", made->next_todo_id++, false, false});
        return made;
    }
    void run(AgentState& s, const std::string& text = "make a game") {
        run_agent_turn(s, text, {m_backend, m_tools, 10s});
    }

    test::TempDir m_dir;
    ScriptedBackend m_backend;
    ScriptedTools m_tools;
};

TEST_F(TurnTest, AnUnavailableBackendSaysSoAndChangesNothingElse) {
    struct Case {
        ProviderKind provider;
        std::string_view shown;
    };
    const Case cases[] = {
        {ProviderKind::OpenAi, "Error: No API key for openai.\nUse /setkey <key> <password>."},
        {ProviderKind::Anthropic, "Error: No API key for anthropic.\nUse /setkey <key> <password>."},
        {ProviderKind::Gemini, "Error: No API key for gemini.\nUse /setkey <key> <password>."},
        {ProviderKind::OpenRouter, "Error: No API key for openrouter.\nUse /setkey <key> <password>."},
        {ProviderKind::ClaudeCli, "Error: `claude` CLI not found. Install it to use claude-cli."},
        {ProviderKind::GeminiCli, "Error: `gemini` CLI not found. Install it to use gemini-cli."},
        {ProviderKind::CodexCli, "Error: `codex` CLI not found. Install it to use codex-cli."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        AgentConfig config;
        config.provider = {c.provider, {}};
        // Keys of the other providers do not count.
        config.anthropic_key = c.provider == ProviderKind::Anthropic ? "" : "sk-ant-other";
        auto s = state(config);
        s->cells.status_text->set("before");
        s->cells.resolved_model_text->set("earlier-model");
        s->resolved_model = "earlier-model";
        m_backend.calls = 0;
        run(*s);
        EXPECT_EQ(host::drain_concat_strings(*s->cells.output), c.shown);
        EXPECT_EQ(m_backend.calls, 0u);
        EXPECT_TRUE(s->history.empty());
        EXPECT_EQ(host::clone_locked_string(*s->cells.status_text), "before");
        EXPECT_EQ(s->resolved_model, "earlier-model");
        EXPECT_EQ(host::clone_locked_string(*s->cells.resolved_model_text), "earlier-model");
    }
}

TEST_F(TurnTest, ACustomProviderIsAlwaysAvailable) {
    m_backend = ScriptedBackend({answer(ModelReply::of_text("hello"))});
    auto s = state();
    run(*s);
    EXPECT_EQ(m_backend.calls, 1u);
    EXPECT_EQ(s->resolved_model, "llama3");
    EXPECT_EQ(host::clone_locked_string(*s->cells.resolved_model_text), "llama3");
}

TEST_F(TurnTest, EachKindOfReplyEndsTheTurnItsOwnWay) {
    struct Case {
        std::string name;
        Step step;
        std::string output;
        std::optional<json> last_message;  // nothing: only the user's message was added
    };
    const Case cases[] = {
        {"text blocks are joined",
         [](AgentState&, host::AgentOutput& out) {
             out.append("Hel");
             out.append("lo");
             return blocks(json::array({text_block("Hel"), text_block("lo")}));
         },
         "Hello", json{{"role", "assistant"}, {"content", "Hello"}}},
        {"no blocks", answer(blocks(json::array())), "", std::nullopt},
        {"plain text",
         [](AgentState&, host::AgentOutput& out) {
             out.append("so far");
             return ModelReply::of_text("so far");
         },
         "so far", json{{"role", "assistant"}, {"content", "so far"}}},
        {"an error", answer(Error("bad gateway").context("API error: upstream failed")),
         "Error: API error: upstream failed", json{{"role", "assistant"}, {"content", "Error: API error: upstream failed"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_backend = ScriptedBackend({c.step});
        auto s = state();
        run(*s, "hi there");
        EXPECT_EQ(host::drain_concat_strings(*s->cells.output), c.output);
        ASSERT_GE(s->history.size(), 1u);
        EXPECT_EQ(s->history[0], (json{{"role", "user"}, {"content", "hi there"}}));
        if (c.last_message) {
            ASSERT_EQ(s->history.size(), 2u);
            EXPECT_EQ(s->history[1], *c.last_message);
            EXPECT_EQ(saved_messages(*s).size(), 2u);
        } else {
            EXPECT_EQ(s->history.size(), 1u);
        }
        EXPECT_EQ(host::clone_locked_string(*s->cells.status_text), "");
    }
}

TEST_F(TurnTest, StopsAfterAHundredModelRequests) {
    int n = 0;
    m_backend.after = [&n](AgentState&, host::AgentOutput&) {
        ++n;
        return blocks(json::array({tool_use("t" + std::to_string(n), "echo", {{"result", "ok " + std::to_string(n)}})}));
    };
    auto s = state();
    run(*s);
    EXPECT_EQ(m_backend.calls, 100u);
    const std::string out = host::drain_concat_strings(*s->cells.output);
    EXPECT_TRUE(out.ends_with("ok 100\n\n[Agent loop stopped after 100 iterations]")) << out.substr(out.size() - 80);
    // The hundredth results were saved before the turn stopped.
    const json saved = saved_messages(*s);
    EXPECT_EQ(result_messages(saved), 100u);
    EXPECT_EQ(saved.back()["content"][0]["content"][0]["text"], "ok 100");
    EXPECT_EQ(host::clone_locked_string(*s->cells.status_text), "");
}

TEST_F(TurnTest, EachRequestFindsTheEarlierResultsSaved) {
    std::vector<size_t> found;
    m_backend.after = [&](AgentState& st, host::AgentOutput&) -> Result<ModelReply> {
        const size_t k = m_backend.calls - 1;
        found.push_back(k == 0 ? 0 : result_messages(saved_messages(st)));
        if (k == 4) return ModelReply::of_text("done");
        return blocks(json::array({tool_use("t", "echo", {{"result", "r"}})}));
    };
    auto s = state();
    run(*s);
    EXPECT_EQ(found, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

AgentConfig claude_cli() {
    AgentConfig config;
    config.provider = {ProviderKind::ClaudeCli, {}};
    return config;
}

TEST_F(TurnTest, CommandLineCallsRetryTransientFailures) {
    struct Case {
        std::string name;
        std::vector<Result<ModelReply>> replies;
        std::string output;
        size_t calls;
    };
    const Case cases[] = {
        {"two transient, then the reply",
         {Error("connection reset by peer"), Error("read timed out"), ModelReply::of_text("the reply")},
         "\n[CLI error, retrying in 500ms: connection reset by peer]\n"
         "\n[CLI error, retrying in 1000ms: read timed out]\n"
         "streamed",
         3},
        {"three transient",
         {Error("Overloaded"), Error("Overloaded"), Error("third: overloaded")},
         "\n[CLI error, retrying in 500ms: Overloaded]\n"
         "\n[CLI error, retrying in 1000ms: Overloaded]\n"
         "Error: third: overloaded",
         3},
        {"not transient", {Error("claude CLI error: not logged in")}, "Error: claude CLI error: not logged in", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> steps;
        for (const auto& reply : c.replies)
            steps.push_back([reply](AgentState&, host::AgentOutput& out) {
                if (reply) out.append("streamed");
                return reply;
            });
        m_backend = ScriptedBackend(steps);
        auto s = state(claude_cli());
        s->cli_path(CliProgram::Claude) = "claude";
        run(*s, "hello there friend, build me a game");
        EXPECT_EQ(host::drain_concat_strings(*s->cells.output), c.output);
        EXPECT_EQ(m_backend.calls, c.calls);
        // Every attempt got the redacted user text.
        for (const auto& prompt : m_backend.prompts) EXPECT_EQ(prompt, "hello there friend, build me a game");
    }
}

TEST_F(TurnTest, ACancelInTheSecondRetryWaitEndsTheTurn) {
    m_backend = ScriptedBackend({answer(Error("connection reset")),
                                 [](AgentState& st, host::AgentOutput&) -> Result<ModelReply> {
                                     st.cells.cancel->store(true);
                                     return Error("connection reset");
                                 }});
    auto s = state(claude_cli());
    s->cli_path(CliProgram::Claude) = "/usr/local/bin/claude";
    run(*s);
    EXPECT_EQ(m_backend.calls, 2u);
    const std::string out = host::drain_concat_strings(*s->cells.output);
    EXPECT_TRUE(out.ends_with("retrying in 1000ms: connection reset]\nError: Cancelled during retry wait")) << out;
    EXPECT_EQ(s->history.back(), (json{{"role", "assistant"}, {"content", "Error: Cancelled during retry wait"}}));
}

TEST_F(TurnTest, ACancelDuringAToolEndsTheTurnAfterItsResults) {
    m_backend = ScriptedBackend({answer(blocks(json::array({tool_use("t1", "slow", {{"result", "slow result"}})})))});
    m_tools.on_execute = [](AgentState& st, std::string_view) { st.cells.cancel->store(true); };
    auto s = state();
    run(*s);
    EXPECT_EQ(m_backend.calls, 1u);
    EXPECT_EQ(host::drain_concat_strings(*s->cells.output), "slow result\n\n[Cancelled]");
    const json saved = saved_messages(*s);
    EXPECT_EQ(result_messages(saved), 1u);
    EXPECT_EQ(saved.back()["content"][0]["tool_use_id"], "t1");
    EXPECT_EQ(host::clone_locked_string(*s->cells.status_text), "");
}

TEST_F(TurnTest, CommandLineModelsReadTheFormattedResultsNext) {
    m_backend = ScriptedBackend({answer(blocks(json::array({tool_use("cli_tool_1", "echo", {{"result", "R1"}})}))),
                                 answer(ModelReply::of_text("done"))});
    auto s = state(claude_cli());
    s->cli_path(CliProgram::Claude) = "claude";
    run(*s, "first /setkey line\n/setkey sk-ant-abc pw\nthird");
    ASSERT_EQ(m_backend.prompts.size(), 2u);
    EXPECT_EQ(m_backend.prompts[0], "first /setkey line\n/setkey [REDACTED]\nthird");
    const std::vector<ToolResultText> pairs = {{"echo", "R1"}};
    EXPECT_EQ(m_backend.prompts[1], format_tool_results_message(pairs));
    EXPECT_EQ(s->history[0]["content"], "first /setkey line\n/setkey [REDACTED]\nthird");
}

TEST_F(TurnTest, TheStatusFollowsTheTurn) {
    std::vector<std::string> seen;
    m_backend = ScriptedBackend({[&](AgentState& st, host::AgentOutput&) {
                                     seen.push_back(host::clone_locked_string(*st.cells.status_text));
                                     return blocks(json::array({tool_use("a", "echo", {{"path", "src/x.ts"}, {"result", "ok"}})}));
                                 },
                                 [&](AgentState& st, host::AgentOutput&) {
                                     seen.push_back(host::clone_locked_string(*st.cells.status_text));
                                     return blocks(json::array({tool_use("b", "echo", {{"pattern", 3}, {"result", "ok"}})}));
                                 },
                                 answer(blocks(json::array({text_block("done")})))});
    m_tools.on_execute = [&](AgentState& st, std::string_view) { seen.push_back(host::clone_locked_string(*st.cells.status_text)); };
    auto s = state();
    run(*s);
    EXPECT_EQ(seen, (std::vector<std::string>{"thinking", "tool: echo src/x.ts", "thinking", "tool: echo "}));
    // A final answer leaves no stale "thinking" behind.
    EXPECT_EQ(host::clone_locked_string(*s->cells.status_text), "");
}

TEST_F(TurnTest, TheSendLineNamesBackendModelAndChoice) {
    test::LogCapture logs;
    m_backend = ScriptedBackend({answer(ModelReply::of_text("x"))});
    auto config = custom_provider();
    config.model_choice = "my-model\nforged";
    auto s = state(config);
    run(*s, "12345");
    EXPECT_EQ(logs.count_exact("LLM send: backend=api model=my-model\\x0aforged choice=my-model\\x0aforged msg_len=5"),
              1u)
        << logs.all();
    EXPECT_EQ(s->resolved_model, "my-model\nforged");
}

TEST(TransientError, ReadsOnlyTheOutermostMessage) {
    struct Case {
        Error error;
        bool transient;
    };
    const Case cases[] = {
        {Error("error decoding response body"), true},
        {Error("send: Timed out after 30000 ms"), true},
        {Error("Connection reset by peer"), true},
        {Error("connection aborted"), true},
        {Error("send: connection closed before a response"), true},
        {Error("body: unexpected end of stream"), true},
        {Error("Broken pipe"), true},
        {Error("API error: Overloaded"), true},
        {Error("API error: rate_limit_error"), true},
        {Error("API error: 503 upstream"), true},
        {Error("got HTTP 502 from proxy"), true},
        {Error("status 500"), false},
        {Error("API error: 5000 tokens is too many"), true},
        {Error("used 5000 tokens"), false},
        {Error("send: connection refused"), false},
        {Error("timed out").context("claude CLI exited"), false},
        {Error("invalid x-api-key"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.to_string());
        EXPECT_EQ(is_transient_error(c.error), c.transient);
    }
}

// The worker runs the real turn over the seams it was given, and the built-in backend calls the
// custom endpoint, where nothing listens.
TEST(WorkerTurn, RunsTheTurnOverTheSetupsSeams) {
    test::TempDir dir;
    auto backend = std::make_shared<ScriptedBackend>(std::vector<Step>{
        answer(blocks(json::array({tool_use("t1", "todo_add", {{"tasks", "one"}})}))),
        answer(blocks(json::array({tool_use("t2", "show_image", {{"path", "missing.png"}})}))),
        answer(blocks(json::array({text_block("all done")})))});
    for (bool scripted : {true, false}) {
        SCOPED_TRACE(scripted);
        AgentConfig config = custom_provider();
        config.mods_dir = (dir.path() / (scripted ? "a" : "b") / "mods").string();
        WorkerSetup setup;
        setup.cli_folders = {dir.path() / "no-programs"};
        if (scripted) {
            setup.backend = backend;
            setup.tools = std::make_shared<ScriptedTools>();
        }
        auto handle = spawn_agent(std::move(config), std::move(setup));
        test::wait_until([&] { return handle->output->poll() == 2; }, "the sessions listing");
        host::drain_concat_strings(*handle->output);
        agent_send_message(*handle, "make pong");
        std::string text;
        test::wait_until(
            [&] {
                text += host::drain_concat_strings(*handle->output);
                return handle->output->poll() == 2;
            },
            "the turn's end");
        text += host::drain_concat_strings(*handle->output);
        if (scripted)
            EXPECT_EQ(text, "[ ] #1: step\nError: missing.png not found\n");
        else
            EXPECT_EQ(text, "Error: send: connection refused");
        EXPECT_EQ(host::clone_locked_string(*handle->status_text), "");
        EXPECT_EQ(host::clone_locked_string(*handle->resolved_model_text), "llama3");
    }
}

}  // namespace
}  // namespace quorvane::agent

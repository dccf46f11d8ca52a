#include "privileged/llm_functions.h"

#include "privileged_shell.h"
#include "support/test_support.h"

namespace quorvane::privileged {
namespace {

using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;
using Agent = PrivilegedShell::Agent;

// The test plays the worker: it takes the message and streams into the output as the agent does.
TEST(LlmConversation, PollGoesFromNothingToTextToFinishedAndResultsTakeEverything) {
    PrivilegedShell shell;
    auto& output = *shell.agent().output;
    EXPECT_TRUE(shell.call("llm", "send", shell.put("hello")).ok());
    auto commands = shell.commands();
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<agent::command::Send>(commands[0]));
    EXPECT_EQ(std::get<agent::command::Send>(commands[0]).text, "hello");

    EXPECT_EQ(shell.word("llm", "poll"), 0);
    output.take_message();
    output.append("Hel");
    EXPECT_EQ(shell.word("llm", "poll"), 1);
    EXPECT_EQ(shell.text("llm", "result"), "Hel");
    EXPECT_EQ(shell.word("llm", "poll"), 0);
    output.append("lo");
    output.finish();
    EXPECT_EQ(shell.word("llm", "poll"), 2);
    EXPECT_EQ(shell.text("llm", "result"), "lo");
    EXPECT_EQ(shell.text("llm", "result"), "");
    EXPECT_EQ(shell.word("llm", "poll"), 2);

    // Clearing starts a new history but leaves the finished reply's state alone.
    EXPECT_TRUE(shell.call("llm", "clear").ok());
    EXPECT_EQ(shell.word("llm", "poll"), 2);
    commands = shell.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<agent::command::Clear>(commands[0]));
}

// A reply longer than the result area arrives whole over two results, never split inside a
// character.
TEST(LlmConversation, AReplyLongerThanTheResultAreaArrivesWholeInTwoResults) {
    PrivilegedShell shell;
    std::string reply(20000, 'a');
    const std::string e_acute = "\xC3\xA9";
    reply.replace(0x3F00 - 1, 2, e_acute);  // straddles the 0x3F00-byte cut
    shell.agent().output->append(reply.substr(0, 9000));
    shell.agent().output->append(reply.substr(9000));
    shell.agent().output->finish();
    const std::string first = shell.text("llm", "result");
    EXPECT_EQ(first.size(), 0x3F00u - 1);
    EXPECT_EQ(shell.word("llm", "poll"), 2);
    const std::string second = shell.text("llm", "result");
    EXPECT_EQ(first + second, reply);
    EXPECT_EQ(shell.text("llm", "result"), "");
}

TEST(LlmConversation, WithoutUsableMemoryTheReplyWaits) {
    PrivilegedShell shell(ShellMemory::ZeroPages);
    shell.agent().output->append("kept");
    EXPECT_EQ(shell.word("llm", "result"), 0);
    EXPECT_EQ(host::drain_concat_strings(*shell.agent().output), "kept");
}

TEST(LlmConversation, SessionCommandsAndCancelReachTheWorker) {
    PrivilegedShell shell;
    EXPECT_TRUE(shell.call("llm", "sessions").ok());
    EXPECT_TRUE(shell.call("llm", "resume", shell.put(" 20260101-abc ")).ok());
    EXPECT_TRUE(shell.call("llm", "session_info").ok());
    EXPECT_TRUE(shell.call("llm", "cancel").ok());
    auto commands = shell.commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<agent::command::ListSessions>(commands[0]));
    ASSERT_TRUE(std::holds_alternative<agent::command::Resume>(commands[1]));
    EXPECT_EQ(std::get<agent::command::Resume>(commands[1]).id, " 20260101-abc ");
    EXPECT_TRUE(std::holds_alternative<agent::command::SessionInfo>(commands[2]));
    EXPECT_TRUE(shell.agent().cancel->load());
}

TEST(LlmState, TextsAndFlagsComeFromTheAgentsCells) {
    PrivilegedShell shell;
    auto& agent = shell.agent();
    agent.status_text->set("thinking");
    agent.todo_text->set("[ ] plan");
    agent.resolved_model_text->set("claude-sonnet-4-6");
    agent.session_id->set("s-1");
    agent.has_key->store(true);
    agent.programs_found->store(1u << 1);  // codex
    EXPECT_EQ(shell.text("llm", "status_text"), "thinking");
    EXPECT_EQ(shell.text("llm", "todo_text"), "[ ] plan");
    EXPECT_EQ(shell.text("llm", "resolved_model"), "claude-sonnet-4-6");
    EXPECT_EQ(shell.text("llm", "get_session_id"), "s-1");
    EXPECT_EQ(shell.word("llm", "backend_status"), 5);
    EXPECT_EQ(shell.word("llm", "is_busy"), 0);
    agent.busy->store(true);
    EXPECT_EQ(shell.word("llm", "is_busy"), 1);

    PrivilegedShell alone(ShellMemory::OnePage, Agent::Absent);
    EXPECT_EQ(alone.text("llm", "status_text"), "");
    EXPECT_EQ(alone.text("llm", "get_model"), "auto");
    EXPECT_EQ(alone.word("llm", "backend_status"), 0);
    EXPECT_EQ(alone.word("llm", "poll"), 0);
    EXPECT_EQ(alone.text("llm", "result"), "");
}

TEST(LlmModel, AnAliasIsShownResolvedAndSetOnlyWithAnAgent) {
    PrivilegedShell alone(ShellMemory::OnePage, Agent::Absent);
    EXPECT_EQ(alone.text("llm", "set_model", alone.put("fast")), "Model set to: claude-haiku-4-5-20251001");
    EXPECT_EQ(alone.text("llm", "get_model"), "auto");

    PrivilegedShell shell;
    EXPECT_EQ(shell.text("llm", "set_model", shell.put(" AUTO ")), "Model set to: auto");
    EXPECT_EQ(shell.text("llm", "set_model", shell.put("opus")), "Model set to: claude-opus-4-6");
    EXPECT_EQ(shell.text("llm", "get_model"), "claude-opus-4-6");
    auto commands = shell.commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(std::get<agent::command::SetModel>(commands[0]).model, std::nullopt);
    EXPECT_EQ(std::get<agent::command::SetModel>(commands[1]).model, "claude-opus-4-6");
}

// One sequence per row: the words typed in order, each with its reply; then the provider shown.
TEST(LlmProvider, WordsSelectProvidersWithTheirModels) {
    const std::string unknown_tail = ". Use: anthropic, claude-cli, codex-cli, gemini-cli, openai, openrouter, custom:<url>";
    struct Case {
        Agent agent;
        std::vector<std::pair<std::string, std::string>> steps;  // word typed, reply
        std::string provider;                                    // get_provider afterwards
    };
    const std::vector<Case> cases = {
        {Agent::Absent, {{" Claude ", "LLM provider set to: anthropic (model: auto)"}}, "anthropic"},
        {Agent::Absent, {{"or", "LLM provider set to: openrouter (model: minimax/minimax-m2.7)"}}, "openrouter"},
        {Agent::Absent, {{"google", "LLM provider set to: gemini (model: gemini-2.5-flash)"}}, "gemini"},
        {Agent::Absent, {{"gpt", "LLM provider set to: openai (model: auto)"}}, "openai"},
        {Agent::Present, {{"custom: http://x ", "LLM provider set to: custom:http://x"}}, "custom:http://x"},
        {Agent::Present, {{"custom:", "Unknown LLM provider: custom:" + unknown_tail}}, "anthropic"},
        {Agent::Present, {{"Custom:x", "Unknown LLM provider: Custom:x" + unknown_tail}}, "anthropic"},
        {Agent::Present, {{"  nope  ", "Unknown LLM provider:   nope  " + unknown_tail}}, "anthropic"},
        {Agent::Present, {{"", "Unknown LLM provider: " + unknown_tail}}, "anthropic"},
        // The model chosen under a provider comes back with it.
        {Agent::Present,
         {{"anthropic", "LLM provider set to: anthropic (model: auto)"},
          {"@opus", ""},
          {"gemini", "LLM provider set to: gemini (model: gemini-2.5-flash)"},
          {"anthropic", "LLM provider set to: anthropic (model: claude-opus-4-6)"}},
         "anthropic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.agent == Agent::Present ? "agent: " : "no agent: ") << c.steps[0].first);
        PrivilegedShell shell(ShellMemory::OnePage, c.agent);
        for (const auto& [word, reply] : c.steps) {
            if (word.starts_with("@")) {
                EXPECT_EQ(shell.text("llm", "set_model", shell.put(word.substr(1))), "Model set to: claude-opus-4-6");
                continue;
            }
            EXPECT_EQ(shell.text("llm", "set_provider", shell.put(word)), reply);
        }
        EXPECT_EQ(shell.text("llm", "get_provider"), c.provider);
        if (c.agent == Agent::Present && c.steps.size() > 1) {
            EXPECT_EQ(shell.text("llm", "get_model"), "claude-opus-4-6");
        }
    }
}

TEST(LlmProvider, TheWorkerSwitchesProviderBeforeItTakesTheModel) {
    PrivilegedShell shell;
    EXPECT_EQ(shell.text("llm", "set_provider", shell.put("google")), "LLM provider set to: gemini (model: gemini-2.5-flash)");
    auto commands = shell.commands();
    ASSERT_EQ(commands.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<agent::command::SetProvider>(commands[0]));
    EXPECT_EQ(std::get<agent::command::SetProvider>(commands[0]).provider.kind, agent::ProviderKind::Gemini);
    ASSERT_TRUE(std::holds_alternative<agent::command::SetModel>(commands[1]));
    EXPECT_EQ(std::get<agent::command::SetModel>(commands[1]).model, "gemini-2.5-flash");
    EXPECT_EQ(shell.host().llm_provider, host::LlmProvider{host::ProviderKind::Gemini});

    // A custom endpoint has no model of its own: only the provider is sent.
    shell.text("llm", "set_provider", shell.put("custom:http://127.0.0.1:9/v1/"));
    commands = shell.commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(std::get<agent::command::SetProvider>(commands[0]).provider.url, "http://127.0.0.1:9/v1/");
}

}  // namespace
}  // namespace quorvane::privileged

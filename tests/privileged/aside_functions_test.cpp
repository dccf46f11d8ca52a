#include "privileged/aside_functions.h"

#include <optional>

#include "agent/provider_table.h"
#include "privileged_shell.h"
#include "support/test_support.h"

namespace quorvane::privileged {
namespace {

using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;

TEST(AsideQuestions, WithoutAKeyTheNoKeyAnswerComesAtOnceAndAddsUp) {
    PrivilegedShell shell;
    bool started = false;
    shell.agent().start_aside = [&](host::AsideRequest) { started = true; };
    shell.run("llm", "btw_send", shell.put("why?"));
    EXPECT_EQ(shell.word("llm", "btw_poll"), 2);
    shell.run("llm", "btw_send", shell.put("why?"));
    EXPECT_EQ(shell.text("llm", "btw_result"), std::string(no_aside_key_text) + std::string(no_aside_key_text));
    EXPECT_EQ(shell.word("llm", "btw_poll"), 2);
    EXPECT_FALSE(started);
}

// The starter receives the question with the aside key and the shell's provider, and the output
// it answers into, which is empty and running at once; the conversation's output is not touched.
TEST(AsideQuestions, WithAKeyTheStarterAnswersIntoTheAsideOutput) {
    PrivilegedShell shell;
    auto& agent = shell.agent();
    agent.aside_key->set("sk-ant-aside");
    agent.aside_openai_key->set("sk-aside");
    shell.host().llm_provider = {host::ProviderKind::OpenAi, {}};
    agent.aside_output->append("stale");
    agent.output->append("conversation");
    std::vector<host::AsideRequest> asked;
    agent.start_aside = [&](host::AsideRequest question) { asked.push_back(std::move(question)); };

    shell.run("llm", "btw_send", shell.put(" what is 2+2 "));
    EXPECT_EQ(shell.word("llm", "btw_poll"), 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].provider, (host::LlmProvider{host::ProviderKind::OpenAi, {}}));
    EXPECT_EQ(asked[0].api_key, "sk-aside");
    EXPECT_EQ(asked[0].question, " what is 2+2 ");
    EXPECT_EQ(asked[0].output, agent.aside_output);

    asked[0].output->append("4");
    EXPECT_EQ(shell.word("llm", "btw_poll"), 1);
    asked[0].output->finish();
    EXPECT_EQ(shell.word("llm", "btw_poll"), 2);
    EXPECT_EQ(shell.text("llm", "btw_result"), "4");
    EXPECT_EQ(shell.word("llm", "poll"), 1);
    EXPECT_EQ(shell.text("llm", "result"), "conversation");
    EXPECT_TRUE(shell.commands().empty());
}

// A question carries the key of the service it goes to: OpenAI's only to OpenAI, Anthropic's to
// every other provider, and without that key it is not asked.
TEST(AsideQuestions, TheKeyIsTheOneOfTheServiceAsked) {
    struct Case {
        std::string provider;
        std::string anthropic_key;
        std::string openai_key;
        std::optional<std::string> sent;
    };
    const Case cases[] = {
        {"openai", "sk-ant", "sk-oai", "sk-oai"},
        {"openai", "sk-ant", "", std::nullopt},
        {"anthropic", "sk-ant", "sk-oai", "sk-ant"},
        {"gemini", "sk-ant", "sk-oai", "sk-ant"},
        {"custom:http://127.0.0.1:9/v1", "sk-ant", "sk-oai", "sk-ant"},
        {"claude-cli", "", "sk-oai", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider + " " + c.anthropic_key + " " + c.openai_key);
        PrivilegedShell shell;
        auto& agent = shell.agent();
        shell.host().llm_provider = *agent::parse_llm_provider(c.provider);
        agent.aside_key->set(c.anthropic_key);
        agent.aside_openai_key->set(c.openai_key);
        agent.aside_output->append("waiting");
        std::vector<host::AsideRequest> asked;
        agent.start_aside = [&](host::AsideRequest question) { asked.push_back(std::move(question)); };
        shell.run("llm", "btw_send", shell.put("q"));
        if (!c.sent) {
            EXPECT_TRUE(asked.empty());
            EXPECT_EQ(shell.text("llm", "btw_result"), "waiting" + std::string(no_aside_key_text));
            continue;
        }
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].api_key, *c.sent);
        // The starter's ticket writes; an older one no longer does.
        EXPECT_FALSE(agent.aside_output->append_as(asked[0].ticket - 1, "stale"));
        EXPECT_TRUE(agent.aside_output->append_as(asked[0].ticket, "fresh"));
        EXPECT_EQ(shell.text("llm", "btw_result"), "fresh");
    }
}

TEST(AsideQuestions, WithoutAStarterAKeyedQuestionIsAnsweredNotAvailable) {
    PrivilegedShell shell;
    shell.agent().aside_key->set("sk");
    shell.run("llm", "btw_send", shell.put("q"));
    EXPECT_EQ(shell.word("llm", "btw_poll"), 2);
    EXPECT_EQ(shell.text("llm", "btw_result"), aside_unavailable_text);
}

TEST(AsideQuestions, WithoutAnAgentNothingIsLeftBehind) {
    PrivilegedShell shell(ShellMemory::OnePage, PrivilegedShell::Agent::Absent);
    shell.run("llm", "btw_send", shell.put("q"));
    EXPECT_EQ(shell.word("llm", "btw_poll"), 0);
    EXPECT_EQ(shell.text("llm", "btw_result"), "");
}

}  // namespace
}  // namespace quorvane::privileged

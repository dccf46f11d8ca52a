#include "privileged/aside_functions.h"

#include "privileged_shell.h"
#include "support/test_support.h"

namespace quorvane::privileged {
namespace {

using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;

TEST(AsideQuestions, WithoutAKeyTheNoKeyAnswerComesAtOnceAndAddsUp) {
    PrivilegedShell shell;
    bool started = false;
    shell.agent().start_aside = [&](host::AsideQuestion) { started = true; };
    shell.run("llm", "btw_send", shell.put("why?"));
    EXPECT_EQ(shell.word("llm", "btw_poll"), 2);
    shell.run("llm", "btw_send", shell.put("why?"));
    EXPECT_EQ(shell.text("llm", "btw_result"), std::string(no_aside_key_text) + std::string(no_aside_key_text));
    EXPECT_EQ(shell.word("llm", "btw_poll"), 2);
    EXPECT_FALSE(started);
}

// The starter receives the question with the aside key and provider, and the output it answers
// into, which is empty and running at once; the conversation's output is not touched.
TEST(AsideQuestions, WithAKeyTheStarterAnswersIntoTheAsideOutput) {
    PrivilegedShell shell;
    auto& agent = shell.agent();
    agent.aside_key->set("sk-aside");
    agent.aside_provider->set("openai");
    agent.aside_output->append("stale");
    agent.output->append("conversation");
    std::vector<host::AsideQuestion> asked;
    agent.start_aside = [&](host::AsideQuestion question) { asked.push_back(std::move(question)); };

    shell.run("llm", "btw_send", shell.put(" what is 2+2 "));
    EXPECT_EQ(shell.word("llm", "btw_poll"), 0);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].provider, "openai");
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

#include "agent_tools/repo_tools.h"

#include <string>

#include "agent/scripted_turn.h"
#include "agent/sessions.h"
#include "agent_tools/real_git.h"

namespace quorvane::agent_tools {
namespace {

using namespace agent::scripted;

// Typed text is a plain string, while an assistant message and a tool result hold an array of
// blocks. The summary depends on this difference to quote only what the user typed.
json user_text(std::string text) { return {{"role", "user"}, {"content", std::move(text)}}; }
json assistant(json blocks) { return {{"role", "assistant"}, {"content", std::move(blocks)}}; }
// Tool results also travel under the role "user", so the role alone does not show that a person
// wrote something.
json results(std::string id) {
    return {{"role", "user"},
            {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", std::move(id)}, {"content", "ok"}}})}};
}

// The mod "pong" active in a temp mods folder, read back with real git.
class RepoToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_state = make_state(m_dir.path(), custom_provider());
        m_state->active_target = {agent::TargetKind::Mod, "pong"};
        fs::create_directories(mod());   // as new_mod leaves it
    }
    fs::path mod() const { return m_dir.path() / "mods" / "pong"; }
    std::string run(std::string_view name, const json& args = json::object()) {
        return execute_tool(*m_state, name, args, m_state->mods_dir, m_settings).text;
    }
    // What the turn loop holds while it runs a git_commit call: the call is the last message.
    std::string commit(std::string message) {
        m_state->history.push_back(assistant({tool_use("c" + std::to_string(++m_calls), "git_commit",
                                                       {{"message", message}})}));
        std::string answer = run("git_commit", {{"message", message}});
        // The id must equal that of the call pushed above, c1 for the first commit. An answered
        // git_commit is what ends the stretch already told, so without this message the next
        // commit would repeat the old conversation.
        m_state->history.push_back(results("c" + std::to_string(m_calls)));
        return answer;
    }
    std::string git(std::vector<std::string> args) { return test::real_git(mod(), m_dir.path(), std::move(args)); }

    test::TempDir m_dir;
    std::unique_ptr<agent::AgentState> m_state;
    ToolSettings m_settings;
    int m_calls = 0;
};

TEST_F(RepoToolsTest, CommitWritesTheSummaryAndGitReadsIt) {
    test::write_text(mod() / "main.ts", "export function update(): void {}\n");
    // The write_file call has both a path and a message, and the path is the one shown. The frames
    // of build_and_test are not shown at all. The two slash commands carry a password and a key,
    // which must stay out of the commit message.
    m_state->history = {
        user_text("  make pong\r\nwith two paddles\n"),
        assistant({tool_use("w", "write_file", {{"path", "main.ts"}, {"message", "not shown"}}),
                   tool_use("b", "build_and_test", {{"frames", 5}})}),
        results("w"),
        user_text(" /unlock hunter2"),
        user_text("/setkey anthropic sk-ant"),
    };
    const std::string answer = commit(" Add pong \n");
    ASSERT_TRUE(answer.starts_with("Committed ")) << answer;
    // "Committed " takes 10 characters and the short id 7, so the id is at 10 to 16 and the rest
    // starts at 17.
    EXPECT_EQ(answer.substr(17), ": Add pong");
    const std::string id = git({"rev-parse", "HEAD"}).substr(0, 7);
    EXPECT_EQ(answer.substr(10, 7), id);
    // The subject is trimmed to "Add pong", but the action line keeps the leading space of the raw
    // argument, hence the two spaces after git_commit. The carriage return in the user's text is
    // gone, and each of its lines gets its own "> ".
    EXPECT_EQ(git({"log", "-1", "--format=%B"}),
              "Add pong\n\nConversation:\n> make pong\n> with two paddles\n\nAgent actions:\n- write_file main.ts\n"
              "- build_and_test\n- git_commit  Add pong\n\n")
        << "the call's own argument, as the model gave it";
    EXPECT_EQ(git({"log", "-1", "--format=%an <%ae>"}), "agent <agent@quorvane.invalid>\n");
    EXPECT_EQ(git({"ls-tree", "-r", "--name-only", "HEAD"}), "main.ts\n");
    // The output is not looked at. The check is in real_git, which expects a successful exit, so a
    // malformed object would fail the test here.
    git({"fsck", "--strict"});
    EXPECT_EQ(run("git_status"), "(clean)");
    EXPECT_EQ(run("git_diff"), "(no changes)");

    // The next commit tells only what followed the first one's answer.
    test::write_text(mod() / "main.ts", "// two\n");
    m_state->history.push_back(user_text("faster ball"));
    EXPECT_TRUE(commit("Speed").starts_with("Committed "));
    EXPECT_EQ(git({"log", "-1", "--format=%B"}),
              "Speed\n\nConversation:\n> faster ball\n\nAgent actions:\n- git_commit Speed\n\n");
}

TEST_F(RepoToolsTest, CommitClearsDoneItemsOnlyWhenSomethingWasCommitted) {
    // An empty, a blank and a non-string message are refused alike. These go through run() and not
    // commit(), so the history stays free of them.
    for (json message : {json(""), json(" \t\n"), json(5)}) {
        SCOPED_TRACE(message.dump());
        EXPECT_EQ(run("git_commit", {{"message", message}}), "Error: git_commit requires 'message'");
    }
    EXPECT_EQ(run("git_commit"), "Error: git_commit requires 'message'");
    EXPECT_FALSE(fs::exists(mod() / ".git")) << "a refused message reads and writes nothing";

    // Two items are done and one is in progress. The commit removes paddles and score, and ball
    // keeps its number 2 instead of being renumbered.
    m_state->todos = {{"paddles", 1, true, false}, {"ball", 2, false, true}, {"score", 3, true, false}};
    test::write_text(mod() / "main.ts", "a\n");
    const std::string answer = commit("Add pong");
    EXPECT_EQ(answer.substr(17), ": Add pong\n(2 completed todo(s) cleared)\n\nRemaining todos:\n[>] #2: ball");
    ASSERT_EQ(m_state->todos.size(), 1u);
    // The text in the shared cell has to follow the list, or its readers would still see the
    // cleared items.
    EXPECT_EQ(host::clone_locked_string(*m_state->cells.todo_text), "[>] #2: ball");

    // No file changed since the last commit, so there is nothing to commit even though an item is
    // done.
    m_state->todos[0].done = true;
    EXPECT_EQ(commit("Again"), "(nothing to commit)");
    EXPECT_TRUE(m_state->todos[0].done) << "an empty commit keeps the plan";

    test::write_text(mod() / "main.ts", "b\n");
    const std::string last = commit("Done");
    EXPECT_EQ(last.substr(17), ": Done\n(1 completed todo(s) cleared)");
    EXPECT_EQ(host::clone_locked_string(*m_state->cells.todo_text), "(empty \u2014 use todo_add to plan your work)");

    m_state->todos = {};
    test::write_text(mod() / "main.ts", "c\n");
    EXPECT_EQ(commit("Plain").substr(17), ": Plain");
}

TEST_F(RepoToolsTest, StatusDiffAndLogOverAHistory) {
    EXPECT_EQ(run("git_log"), "(no commits yet)");
    EXPECT_EQ(test::read_text(mod() / ".git" / "HEAD"), "ref: refs/heads/master\n") << "any tool makes the repository";
    EXPECT_EQ(run("git_status"), "(clean)");
    test::write_text(mod() / "main.ts", "one\n");
    // A new file reads as added, "A", and not as untracked, although no tool call staged it.
    EXPECT_EQ(run("git_status"), "A  main.ts");
    // 25 commits exceed the default of 20 log lines. The log thus runs from Step 25 down to Step
    // 6, and 20 lines without a final newline hold 19 newlines.
    for (int i = 1; i <= 25; ++i) {
        test::write_text(mod() / "main.ts", fmt::format("{}\n", i));
        ASSERT_TRUE(commit(fmt::format("Step {}\r\nwith a body", i)).starts_with("Committed "));
    }
    const std::string log = run("git_log");
    const std::string newest = git({"rev-parse", "HEAD"}).substr(0, 7);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 19);
    EXPECT_TRUE(log.starts_with(newest + " Step 25\n")) << log;
    EXPECT_TRUE(log.ends_with(" Step 6")) << log;
    // The inner find gives the end of the first line and the outer one the end of the second, so
    // the expected text is the first two lines without the last newline.
    EXPECT_EQ(run("git_log", {{"max_count", 2}}), log.substr(0, log.find('\n', log.find('\n') + 1)));
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](char c) { return c == '\r'; }), 0);
    for (json count : {json(-1), json("3"), json(2.5)}) {
        SCOPED_TRACE(count.dump());
        EXPECT_EQ(run("git_log", {{"max_count", count}}), log) << "not a count: the default";
    }

    test::write_text(mod() / "main.ts", "26\n");
    EXPECT_EQ(run("git_status"), "M  main.ts");
    // The hunk header spells out both counts even when they are 1.
    EXPECT_EQ(run("git_diff"), "--- a/main.ts\n+++ b/main.ts\n@@ -1,1 +1,1 @@\n-25\n+26\n");
}

TEST_F(RepoToolsTest, CommitAfterAResumedRecordOfAnyShapeAnswersAText) {
    // Blocks whose members are of other types, as a damaged or foreign session file holds them.
    const fs::path sessions = m_dir.path() / "mods" / ".sessions";
    // Seven messages, several of them not even objects of the usual shape. Only two blocks count
    // as tool calls: the one named [1], which becomes "?", and edit_file, whose path is a number
    // so its message "m" is shown instead. The block with a null type names git_commit but is no
    // call, so it does not move the start of the summary.
    test::write_text(sessions / "1600000000.json", R"({"messages":[
        {"role":"user","content":"make it"},
        {"role":"assistant","content":[{"type":5},{"type":null,"name":"git_commit"},{"type":"tool_use","name":[1],"input":7},
                                       {"type":{"a":1}},7,"text",{"type":"tool_use","name":"edit_file","input":{"path":5,"message":"m"}}]},
        {"role":"user","content":[{"type":5,"tool_use_id":"x"},{"type":"tool_result","tool_use_id":3}]},
        {"role":7,"content":{"type":5}},
        {"role":"assistant","content":5},
        [1,2],
        {"content":[{"type":5}]}
    ]})");
    EXPECT_EQ(agent::resume_session(*m_state, sessions, "1600000000"), "Resumed session 1600000000 (7 messages)");
    test::write_text(mod() / "main.ts", "export {}\n");
    const std::string answer = commit("After resume");
    ASSERT_TRUE(answer.starts_with("Committed ")) << answer;
    EXPECT_EQ(git({"log", "-1", "--format=%B"}),
              "After resume\n\nConversation:\n> make it\n\nAgent actions:\n- ?\n- edit_file m\n- git_commit After resume\n\n");
}

TEST(RepoToolsSummary, FindsTheStartAndShortensArguments) {
    // 60 bytes are kept whole. The accented text has just 51 characters but 62 bytes and is still
    // shortened, so the limit counts bytes, while the cut falls between characters and leaves no
    // half é.
    const std::string sixty(60, 'x');
    const std::string sixty_one = std::string(56, 'a') + "bcdef";
    const std::string accents = std::string(20, 'a') + std::string(20, 'e') + "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                                                             "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                                                                             "\xC3\xA9";  // 51 characters, 62 bytes
    // The commit "first" has its answer, so the summary starts after it. The commit "unanswered"
    // is followed by a text block and not a tool result, so it does not count as finished and is
    // listed as an action. That text block is not quoted either, because its content is an array.
    const std::vector<json> history = {
        user_text("old request"),
        assistant({tool_use("1", "git_commit", {{"message", "first"}})}),
        results("1"),
        user_text("new\nrequest"),
        assistant({tool_use("2", "read_file", {{"path", sixty}}), tool_use("3", "grep", {{"pattern", sixty_one}}),
                   tool_use("4", "show_image", {{"path", accents}}),
                   {{"type", "tool_use"}, {"name", 7}, {"input", {{"name", "n"}}}},
                   tool_use("5", "list_mods", {{"other", "x"}, {"path", 3}})}),
        assistant({tool_use("6", "git_commit", {{"message", "unanswered"}})}),
        {{"role", "user"}, {"content", json::array({text_block("not a result")})}},
        assistant({text_block("done"), tool_use("7", "git_commit", {{"message", "now"}})}),
    };
    EXPECT_EQ(summarize_since_last_commit(history),
              "Conversation:\n> new\n> request\n\nAgent actions:\n- read_file " + sixty + "\n- grep " +
                  std::string(56, 'a') + "...\n- show_image " + std::string(20, 'a') + std::string(20, 'e') +
                  "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9...\n- ? n\n"
                  "- list_mods\n- git_commit unanswered\n- git_commit now");
    // The first three messages end with the commit's own answer, so nothing is left to tell.
    EXPECT_EQ(summarize_since_last_commit(std::span(history).first(3)), "");
    EXPECT_EQ(summarize_since_last_commit({}), "");
    EXPECT_EQ(summarize_since_last_commit(std::vector<json>{user_text("only asked")}), "Conversation:\n> only asked");
}

TEST(RepoToolsLog, LinesTakeTheSubject) {
    // A full id is cut to 7 characters and a shorter one is kept as it is. The subject ends before
    // "\r\n", and an empty message leaves the id with its trailing space.
    const std::vector<toolchain::CommitInfo> commits = {
        {"0123456789abcdef0123456789abcdef01234567", "agent", "Add pong\r\nbody", std::nullopt, 0},
        {"abc", "agent", "", std::nullopt, 0},
    };
    EXPECT_EQ(format_commit_lines(commits), (std::vector<std::string>{"0123456 Add pong", "abc "}));
}

}  // namespace
}  // namespace quorvane::agent_tools

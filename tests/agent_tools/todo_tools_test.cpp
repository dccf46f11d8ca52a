#include "agent_tools/todo_tools.h"

#include <string>

#include "agent/scripted_turn.h"

namespace quorvane::agent_tools {
namespace {

using namespace agent::scripted;

constexpr std::string_view empty_list = "(empty \u2014 use todo_add to plan your work)";

class TodoToolsTest : public ::testing::Test {
protected:
    void SetUp() override { m_state = make_state(m_dir.path(), custom_provider()); }
    std::string run(std::string_view name, const json& args = json::object()) {
        return execute_tool(*m_state, name, args, m_state->mods_dir, m_settings).text;
    }
    std::string shown() const { return host::clone_locked_string(*m_state->cells.todo_text); }

    test::TempDir m_dir;
    std::unique_ptr<agent::AgentState> m_state;
    ToolSettings m_settings;
};

TEST_F(TodoToolsTest, AddSplitsLinesAndNumbersFromOne) {
    EXPECT_EQ(shown(), "");
    const std::string refusal = "Error: todo_add requires 'tasks' (newline-separated task descriptions)";
    EXPECT_EQ(run("todo_add", {{"tasks", " \n\t\n "}}), refusal);
    // A number is refused like blank text; neither call adds an item or publishes anything.
    EXPECT_EQ(run("todo_add", {{"tasks", 3}}), refusal);
    EXPECT_TRUE(m_state->todos.empty());
    EXPECT_EQ(shown(), "");

    const std::string list = "[ ] #1: a\n[ ] #2: b\n[ ] #3: c";
    // Four lines go in and three items come out: the carriage return and outer spaces are trimmed,
    // and the blank line uses up no number.
    EXPECT_EQ(run("todo_add", {{"tasks", "a\r\nb\n\n  c  "}}), list);
    EXPECT_EQ(shown(), list);
    EXPECT_EQ(m_state->next_todo_id, 4u);

    // Ids are never given out twice, even after a commit removed the done items.
    m_state->todos.erase(m_state->todos.begin());
    // Two items are left, yet the new one is #4: the number comes from next_todo_id, not from the
    // list's length.
    EXPECT_EQ(run("todo_add", {{"tasks", "d"}}), "[ ] #2: b\n[ ] #3: c\n[ ] #4: d");
    EXPECT_EQ(run("todo_list"), "[ ] #2: b\n[ ] #3: c\n[ ] #4: d");
}

TEST_F(TodoToolsTest, StartMovesTheMarkAndReadsIdsStrictly) {
    EXPECT_EQ(run("todo_start", {{"id", 1}}), "Not found or already done: #1\n\n" + std::string(empty_list));
    // Even a start that finds nothing publishes, so the cell goes from blank to the empty-list
    // text.
    EXPECT_EQ(shown(), empty_list);
    run("todo_add", {{"tasks", "a\nb\nc"}});
    struct Case {
        json id;
        std::string result;
        std::string list;  // published afterwards
    };
    const std::string refusal = "Error: todo_start requires 'id' (task ID number)";
    // The order matters, as each case starts from the mark the one before left. Malformed ids keep
    // the mark on #2, while the well-formed but unknown 9 clears it. 2.0 is refused because JSON
    // holds it as a float, and 4294967296 is one more than 32 bits can hold.
    const Case cases[] = {
        {1, "Working on #1: a\n\n[>] #1: a\n[ ] #2: b\n[ ] #3: c", "[>] #1: a\n[ ] #2: b\n[ ] #3: c"},
        {" 3 ", "Working on #3: c\n\n[ ] #1: a\n[ ] #2: b\n[>] #3: c", "[ ] #1: a\n[ ] #2: b\n[>] #3: c"},
        {"+2", "Working on #2: b\n\n[ ] #1: a\n[>] #2: b\n[ ] #3: c", "[ ] #1: a\n[>] #2: b\n[ ] #3: c"},
        {"-3", refusal, "[ ] #1: a\n[>] #2: b\n[ ] #3: c"},
        {"3.0", refusal, "[ ] #1: a\n[>] #2: b\n[ ] #3: c"},
        {"", refusal, "[ ] #1: a\n[>] #2: b\n[ ] #3: c"},
        {2.0, refusal, "[ ] #1: a\n[>] #2: b\n[ ] #3: c"},
        {-1, refusal, "[ ] #1: a\n[>] #2: b\n[ ] #3: c"},
        {"4294967296", refusal, "[ ] #1: a\n[>] #2: b\n[ ] #3: c"},
        {9, "Not found or already done: #9\n\n[ ] #1: a\n[ ] #2: b\n[ ] #3: c", "[ ] #1: a\n[ ] #2: b\n[ ] #3: c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.dump());
        EXPECT_EQ(run("todo_start", {{"id", c.id}}), c.result);
        EXPECT_EQ(shown(), c.list);
    }
    // A done item cannot be started, and afterwards nothing is in progress.
    run("todo_start", {{"id", 1}});
    run("todo_done", {{"ids", "2"}});
    EXPECT_EQ(run("todo_start", {{"id", 2}}), "Not found or already done: #2\n\n[ ] #1: a\n[x] #2: b\n[ ] #3: c");
    EXPECT_EQ(shown(), "[ ] #1: a\n[x] #2: b\n[ ] #3: c");
}

TEST_F(TodoToolsTest, DoneMarksWhatItFindsAndNamesTheRest) {
    run("todo_add", {{"tasks", "a\nb\nc"}});
    run("todo_start", {{"id", 2}});
    // Of the five pieces between commas, 1 and 2 match, x and the blank one are dropped silently,
    // and 99 is a number without an item, so it is reported.
    EXPECT_EQ(run("todo_done", {{"ids", "1, 2,x,,99"}}),
              "Marked done: #1, #2\nNot found: #99\n\n[x] #1: a\n[x] #2: b\n[ ] #3: c");
    EXPECT_EQ(shown(), "[x] #1: a\n[x] #2: b\n[ ] #3: c");
    // Repeats are not merged: the second 3 finds an item already done and is listed again.
    EXPECT_EQ(run("todo_done", {{"ids", "3,3"}}), "Marked done: #3, #3\n\n[x] #1: a\n[x] #2: b\n[x] #3: c");
    for (const json& args : {json::object(), json{{"ids", 3}}, json{{"ids", json::array({1})}}}) {
        SCOPED_TRACE(args.dump());
        EXPECT_EQ(run("todo_done", args), "\n[x] #1: a\n[x] #2: b\n[x] #3: c");
    }
    for (const auto& item : m_state->todos) EXPECT_FALSE(item.in_progress);
}

TEST_F(TodoToolsTest, AnEmptyListIsPublishedByStartAndDone) {
    run("todo_done", {{"ids", "1"}});
    EXPECT_EQ(shown(), empty_list);
    EXPECT_EQ(run("todo_list"), empty_list);
    EXPECT_EQ(render_todos({}), empty_list);
    const agent::TodoItem one[] = {{"plan", 5, false, false}};
    EXPECT_EQ(render_todos(one), "[ ] #5: plan");
    const uint32_t ids[] = {3, 1};
    // The ids keep the order given; they are not sorted.
    EXPECT_EQ(format_todo_ids(ids), (std::vector<std::string>{"#3", "#1"}));
}

}  // namespace
}  // namespace quorvane::agent_tools

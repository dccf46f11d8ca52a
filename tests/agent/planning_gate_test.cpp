#include "agent/planning_gate.h"

#include <string>

#include "scripted_turn.h"

namespace quorvane::agent {
namespace {

using namespace scripted;
using namespace std::chrono_literals;

class PlanningGateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The state comes first because target() reads mods_dir from it. The mod folder is left
        // empty, so there is no entry file until a test writes one.
        m_state = make_state(m_dir.path(), custom_provider());
        m_state->active_target = {TargetKind::Mod, "pong"};
        fs::create_directories(target());
    }
    fs::path target() const { return fs::path(m_state->mods_dir) / "pong"; }
    void turn(std::vector<Step> steps) {
        m_backend = ScriptedBackend(std::move(steps));
        run_agent_turn(*m_state, "make pong", {m_backend, m_tools, 10s});
    }
    // The last user message the model was sent before request `n` (from 1), seen by the backend.
    Step seeing(json& seen, Result<ModelReply> reply) {
        // The step runs after this function has returned, so the reply is captured by copy, while
        // `seen` is a reference and must outlive the turn.
        return [&seen, reply](AgentState& state, host::AgentOutput&) {
            seen = state.history.back();
            return reply;
        };
    }
    // The reminders after an iteration whose results carry these names (as written).
    IterationResults reminders_after(std::vector<std::string> names) {
        // Only the texts are filled, so whatever is in blocks afterwards is a reminder. Failures
        // are not counted from these texts: a test that wants the error note sets
        // tool_error_streak itself.
        IterationResults results;
        for (auto& name : names) results.texts.push_back({std::move(name), "result"});
        add_iteration_reminders(*m_state, results);
        return results;
    }
    // Reminders stand among the tool results under the name "SYSTEM", which tells them apart here.
    static std::vector<std::string> system_texts(const IterationResults& results) {
        std::vector<std::string> texts;
        for (const auto& pair : results.texts)
            if (pair.name == "SYSTEM") texts.push_back(pair.text);
        return texts;
    }

    test::TempDir m_dir;
    std::unique_ptr<AgentState> m_state;
    ScriptedBackend m_backend;
    ScriptedTools m_tools;
};

// The other tests compare with these constants and would follow any edit of them; the lengths are
// what makes a changed wording show up. Whoever edits a text has to update its number here.
TEST_F(PlanningGateTest, TheTextsKeepTheirLength) {
    EXPECT_EQ(whole_reply_refusal.size(), 186u);
    EXPECT_EQ(planning_reminder.size(), 269u);
    EXPECT_EQ(first_response_refusal.size(), 223u);
    EXPECT_EQ(planning_overlay_reminder.size(), 264u);
    EXPECT_EQ(no_entry_file_text.size(), 59u);
    EXPECT_EQ(commit_load_reminder.size(), 171u);
    EXPECT_EQ(foreign_name_reminder().size(), 479u);
}

TEST_F(PlanningGateTest, AFirstReplyThatPlansNothingRunsNothing) {
    json second, third;
    json read = tool_use("r1", "read_file", {{"path", "main.ts"}});
    json other = tool_use("r2", "list_files");
    // A call without an id must still be answered; its result carries an empty tool_use_id.
    other.erase("id");
    turn({answer(blocks(json::array({text_block("Let me look."), read, other}))),
          [&](AgentState& state, host::AgentOutput&) -> Result<ModelReply> {
              second = state.history.back();
              // The refusal was not saved: nothing ran.
              EXPECT_FALSE(fs::exists(state.sessions_dir / (state.session_id + ".json")));
              return blocks(json::array({tool_use("r3", "read_file", {{"path", "main.ts"}})}));
          },
          seeing(third, ModelReply::of_text("done"))});
    // Each refused call gets a result of its own, in the order of the calls, and the reminder
    // follows as text. The text block of the reply gets no answer.
    EXPECT_EQ(second, (json{{"role", "user"},
                            {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "r1"}, {"content", whole_reply_refusal}},
                                                     {{"type", "tool_result"}, {"tool_use_id", ""}, {"content", whole_reply_refusal}},
                                                     {{"type", "text"}, {"text", planning_reminder}}})}}));
    // The gate belongs to the first reply alone.
    EXPECT_EQ(m_tools.executed, (std::vector<std::string>{"read_file"}));
    EXPECT_EQ(third["content"][0]["tool_use_id"], "r3");
    // The scripted tools do not know read_file, so the one call that ran failed. A streak of 1
    // shows that the two refused calls were not counted as failures.
    EXPECT_EQ(host::drain_concat_strings(*m_state->cells.output), unknown_tool_text("read_file") + "\n");
    EXPECT_EQ(m_state->tool_error_streak, 1u);
}

// This provider is sent a prompt instead of result blocks. Of the refusal only the planning
// reminder goes into it, as a SYSTEM pair; the refusal text for each call is left out.
TEST_F(PlanningGateTest, ACommandLineModelReadsTheRefusalAsItsNextPrompt) {
    m_state->provider = {ProviderKind::ClaudeCli, {}};
    m_state->cli_path(CliProgram::Claude) = "claude";
    turn({answer(blocks(json::array({tool_use("cli_tool_1", "read_file")}))), answer(ModelReply::of_text("ok"))});
    ASSERT_EQ(m_backend.prompts.size(), 2u);
    const std::vector<ToolResultText> pairs = {{"SYSTEM", std::string(planning_reminder)}};
    EXPECT_EQ(m_backend.prompts[1], format_tool_results_message(pairs));
}

// In a mixed reply the planning call runs and the other is refused, yet both get a result in call
// order, so each tool_use_id stays matched.
TEST_F(PlanningGateTest, AFirstReplyThatPlansRunsOnlyItsPlan) {
    json second;
    turn({answer(blocks(json::array({tool_use("t1", "todo_add", {{"tasks", "one"}}), tool_use("r1", "read_file")}))),
          seeing(second, ModelReply::of_text("done"))});
    EXPECT_EQ(m_tools.executed, (std::vector<std::string>{"todo_add"}));
    EXPECT_EQ(host::drain_concat_strings(*m_state->cells.output), "[ ] #1: step\n");
    const json& content = second["content"];
    ASSERT_EQ(content.size(), 3u);
    EXPECT_EQ(content[0]["tool_use_id"], "t1");
    EXPECT_EQ(content[1], (json{{"type", "tool_result"}, {"tool_use_id", "r1"}, {"content", first_response_refusal}}));
    EXPECT_EQ(content[2], (json{{"type", "text"}, {"text", planning_overlay_reminder}}));
}

TEST_F(PlanningGateTest, APlanInAnotherVocabularyCounts) {
    turn({answer(blocks(json::array({tool_use("t1", "TodoWrite", {{"tasks", "one"}}), tool_use("r1", "read_file")}))),
          answer(ModelReply::of_text("done"))});
    EXPECT_EQ(m_tools.executed, (std::vector<std::string>{"todo_add"}));
}

TEST_F(PlanningGateTest, AnEarlierPlanOpensTheGate) {
    m_state->todos.push_back({"left from before", m_state->next_todo_id++, true, false});
    turn({answer(blocks(json::array({tool_use("r1", "read_file")}))), answer(ModelReply::of_text("done"))});
    EXPECT_EQ(m_tools.executed, (std::vector<std::string>{"read_file"}));
}

// The streak is judged at the end of an iteration. The first reply brings it to 4, so the note
// comes and the count returns to 0. The second makes it 1. The third reaches 4 with its third
// failure, but the success after it resets it to 0 before the check. In the fourth, four failures
// are likewise wiped out by the success.
TEST_F(PlanningGateTest, FourFailuresInARowBringTheNote) {
    m_state->todos.push_back({"plan", m_state->next_todo_id++, false, false});
    const json fail = tool_use("f", "echo", {{"result", "Error: nope"}});
    const json ok = tool_use("o", "echo", {{"result", "fine"}});
    test::write_text(target() / "main.ts", "");
    // Sized in advance because the steps hold references to the elements; growing the vector later
    // would leave them dangling.
    std::vector<json> seen(4);
    turn({answer(blocks(json::array({fail, fail, fail, fail}))), seeing(seen[0], blocks(json::array({fail}))),
          seeing(seen[1], blocks(json::array({fail, fail, fail, ok}))),
          seeing(seen[2], blocks(json::array({fail, fail, fail, fail, ok}))),
          seeing(seen[3], ModelReply::of_text("done"))});
    const std::string note =
        "SYSTEM: You have had 4 consecutive tool errors. Stop and re-read the error messages carefully.\nReminders:\n"
        "- Available tools: read_file, write_file, edit_file, glob, grep, compile_mod, build_and_test, test_mod, "
        "load_mod, list_files, show_image, list_assets, git_status, git_commit, git_log, git_diff, list_mods, "
        "new_mod, set_active_mod, image_transform\n- File paths must be relative (no leading /). No shell/Bash "
        "access.\n- edit_file requires: path, old_string, new_string\n- Active mod: pong. Entry file: main.ts\n- "
        "Parameters cannot be empty strings.\nTake a step back. Use list_files or glob to find the files you need, "
        "then proceed.";
    ASSERT_EQ(seen[0]["content"].size(), 5u);
    EXPECT_EQ(seen[0]["content"][4], (json{{"type", "text"}, {"text", note}}));
    // After the note the count starts again: one failure more is no note.
    EXPECT_EQ(seen[1]["content"].size(), 1u);
    // Three failures and a success, four and a success: no note either.
    EXPECT_EQ(seen[2]["content"].size(), 4u);
    // Five results and no note, unlike the five entries of seen[0], which are four results and the
    // note.
    EXPECT_EQ(seen[3]["content"].size(), 5u);
    EXPECT_EQ(m_state->tool_error_streak, 0u);
}

TEST_F(PlanningGateTest, TheNoteSaysWhenThereIsNoEntryFile) {
    // Above the four of the test before: the note comes from four failures upward and names the
    // actual count.
    m_state->tool_error_streak = 5;
    const auto results = reminders_after({"echo"});
    ASSERT_EQ(system_texts(results).size(), 1u);
    const std::string note = system_texts(results)[0];
    EXPECT_TRUE(note.starts_with("SYSTEM: You have had 5 consecutive tool errors.")) << note;
    EXPECT_NE(note.find("\n- Active mod: pong. No entry file found \u2014 use list_files and glob to explore.\n"),
              std::string::npos)
        << note;
    EXPECT_EQ(m_state->tool_error_streak, 0u);
    EXPECT_EQ(results.blocks.size(), 1u);
}

TEST_F(PlanningGateTest, ChangesWithoutProgressBringTheTodoReminder) {
    // The third field marks an item as done, so b is missing from the pending list while a and c
    // are in it.
    m_state->todos = {{"a", 1, false, true}, {"b", 2, true, false}, {"c", 3, false, false}};
    const std::string reminder =
        "<system-reminder>\nUpdate your todos. Call todo_start with the ID of the step you're working on, and "
        "todo_done for completed steps.\nPending:\n  #1: a\n  #3: c\n</system-reminder>";
    struct Case {
        std::vector<std::string> names;
        bool reminded;
    };
    const Case cases[] = {
        {{"write_file"}, true},
        {{"read_file", "load_mod"}, true},
        {{"git_commit"}, true},
        {{"build_and_test"}, true},
        {{"edit_file", "todo_start"}, false},
        {{"write_file", "todo_done"}, false},
        {{"Edit"}, false},
        {{"read_file"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names[0]);
        const auto texts = system_texts(reminders_after(c.names));
        EXPECT_EQ(texts, c.reminded ? std::vector<std::string>{reminder} : std::vector<std::string>{});
    }
    // With all items done nothing is pending, and even a change brings no reminder.
    for (auto& item : m_state->todos) item.done = true;
    EXPECT_TRUE(system_texts(reminders_after({"edit_file"})).empty());
}

TEST_F(PlanningGateTest, ACommitWithChangesToLoadBringsTheLoadReminder) {
    struct Case {
        bool needs_load;
        std::vector<std::string> names;
        bool reminded;
    };
    const Case cases[] = {
        {true, {"git_commit"}, true},
        {true, {"write_file"}, false},
        {false, {"git_commit"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names[0] + (c.needs_load ? " with changes" : ""));
        m_state->needs_load = c.needs_load;
        const auto texts = system_texts(reminders_after(c.names));
        EXPECT_EQ(texts, c.reminded ? std::vector<std::string>{std::string(commit_load_reminder)}
                                    : std::vector<std::string>{});
    }
}

// All four conditions hold at once, which fixes the order of the reminders. The commit's result is
// an error, and the load reminder comes all the same.
TEST_F(PlanningGateTest, RemindersComeInTheirOrder) {
    m_state->todos = {{"a", 1, false, false}};
    m_state->needs_load = true;
    m_state->tool_error_streak = 4;
    IterationResults results;
    results.first_response_refused = true;
    results.texts = {{"git_commit", "Error: x"}};
    add_iteration_reminders(*m_state, results);
    const auto texts = system_texts(results);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], planning_overlay_reminder);
    EXPECT_TRUE(texts[1].starts_with("SYSTEM: You have had 4"));
    EXPECT_TRUE(texts[2].starts_with("<system-reminder>\nUpdate your todos."));
    EXPECT_EQ(texts[3], commit_load_reminder);
    ASSERT_EQ(results.blocks.size(), 4u);
    // Each reminder is added twice, as a SYSTEM text and as a text block, and the two lists must
    // agree in wording and order.
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(results.blocks[i], (json{{"type", "text"}, {"text", texts[i]}}));
}

}  // namespace
}  // namespace quorvane::agent

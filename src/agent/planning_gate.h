#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "agent/tool_calls.h"
#include "agent/tool_host.h"

// The turn's steering texts, which the model finds among its tool results: the planning gate of
// a turn's first reply (plan with todo_add before anything else) and the reminders after each
// iteration. None of them reaches the user's output.
namespace quorvane::agent {

struct AgentState;

// Every call of a first reply that plans nothing gets this, and the reply the planning reminder.
constexpr std::string_view whole_reply_refusal =
    "BLOCKED: You must call todo_add FIRST before any other tool. Break the user's request into concrete steps so "
    "they can track your progress. After calling todo_add, proceed with your work.";
static_assert(whole_reply_refusal.size() == 186);
constexpr std::string_view planning_reminder =
    "<system-reminder>\nAll tools were blocked because you skipped planning. Call todo_add to break this task into "
    "steps. Then call todo_start with the ID of the first step and continue working. The user sees your todo list "
    "as a real-time progress overlay.\n</system-reminder>";
static_assert(planning_reminder.size() == 269);
// A first reply that plans runs only its todo_add calls; the others get this.
constexpr std::string_view first_response_refusal =
    "BLOCKED: On your first response, todo_add must be the ONLY tool call. Wait for the todo_add result, then call "
    "todo_start with the returned ID before using read_file, glob, grep, edit_file, build_and_test, or any other "
    "tool.";
static_assert(first_response_refusal.size() == 223);
constexpr std::string_view planning_overlay_reminder =
    "<system-reminder>\nPlanning overlay first: after todo_add succeeds, call todo_start with the returned task ID. "
    "Do not inspect the current directory or host workspace. Use Quorvane tools only, and continue with file/tool "
    "work on the next response.\n</system-reminder>";
static_assert(planning_overlay_reminder.size() == 264);
// The tool-error note's entry line when the target has no entry file.
constexpr std::string_view no_entry_file_text = "No entry file found \u2014 use list_files and glob to explore.";
static_assert(no_entry_file_text.size() == 59);
// After an iteration that committed while changed files wait to be loaded into the game.
constexpr std::string_view commit_load_reminder =
    "<system-reminder>\nYou just committed but haven't loaded the mod into the running game yet. Call load_mod now "
    "so the user can see the result immediately.\n</system-reminder>";
static_assert(commit_load_reminder.size() == 171);

// The note comes once more than this many tool results in a row have failed.
constexpr uint32_t tool_error_note_threshold = 3;

// The tool a turn's first reply must plan with before anything else runs.
constexpr std::string_view planning_tool = "todo_add";

// "SYSTEM": the name of the turn's own results.
constexpr std::string_view system_result_name = "SYSTEM";

enum class GateVerdict {
    None,               // the reply's calls run as they are
    WholeReplyRefused,  // nothing runs; `results` holds the iteration's refusals and reminder
    FirstResponseRule,  // only the reply's todo_add calls run
};

// The gate of a turn's first reply (`iteration` 0) while the plan is empty, over the reply's
// calls, which it normalises for the runner to share. A whole refusal fills `results` itself;
// later iterations and a non-empty plan pass.
GateVerdict apply_planning_gate(const AgentState& state, std::span<ReplyCall> calls, uint32_t iteration,
                                const ToolHost& tools, IterationResults& results);

// Appends the iteration's reminders to `results`, in order: the planning-overlay reminder
// after a first-response refusal, the tool-error note (which restarts tool_error_streak), the
// to-do reminder after changes without progress, the commit-load reminder.
void add_iteration_reminders(AgentState& state, IterationResults& results);

}  // namespace quorvane::agent

/*
 * Decides what becomes of a turn's first reply while no to-do exists, and adds the steering texts
 * that an iteration's results call for. Both entry points write to IterationResults: `blocks`
 * takes the JSON blocks, `texts` the named result texts. The reminders are chosen by the names
 * found in `texts`, so add_iteration_reminders must run after the iteration's results have been
 * added.
 */
#include "agent/planning_gate.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/agent_state.h"
#include "agent/target_paths.h"
#include "agent/tool_catalog.h"
#include "toolchain/project_paths.h"

namespace quorvane::agent {
namespace {

using nlohmann::json;

// Used through fmt::runtime, so the compiler does not check it against its arguments. The
// placeholders take, in order, the error count, the tool names, the target's name and the entry
// line; one with no argument throws when formatted.
constexpr std::string_view tool_error_note =
    "SYSTEM: You have had {} consecutive tool errors. Stop and re-read the error messages carefully.\n"
    "Reminders:\n"
    "- Available tools: {}\n"
    "- File paths must be relative (no leading /). No shell/Bash access.\n"
    "- edit_file requires: path, old_string, new_string\n"
    "- Active mod: {}. {}\n"
    "- Parameters cannot be empty strings.\n"
    "Take a step back. Use list_files or glob to find the files you need, then proceed.";

constexpr std::string_view todo_reminder =
    "<system-reminder>\nUpdate your todos. Call todo_start with the ID of the step you're working on, and todo_done "
    "for completed steps.\nPending:\n{}\n</system-reminder>";

// Names as the model wrote them: calls that change the mod, and calls that report progress.
constexpr std::array<std::string_view, 5> change_names = {"load_mod", "edit_file", "git_commit", "write_file",
                                                          "build_and_test"};
constexpr std::array<std::string_view, 2> progress_names = {"todo_start", "todo_done"};
// A commit while changed files wait to be loaded brings the load reminder.
constexpr std::array<std::string_view, 1> commit_names = {"git_commit"};

// The block gets a copy and the second push moves the string, so the two lines cannot trade places
// as written.
void add_system_text(IterationResults& results, std::string text) {
    results.blocks.push_back(json{{"type", "text"}, {"text", text}});
    results.texts.push_back({std::string(system_result_name), std::move(text)});
}

// Names must match exactly. The SYSTEM entries that earlier reminders add are in none of the name
// lists, so they do not affect the later checks.
bool any_named(const IterationResults& results, std::span<const std::string_view> names) {
    return std::any_of(results.texts.begin(), results.texts.end(), [&](const ToolResultText& pair) {
        return std::find(names.begin(), names.end(), pair.name) != names.end();
    });
}

std::string entry_line(const AgentState& state) {
    const auto entry = toolchain::find_entry_file(active_target_dir(state.active_target, state.mods_dir));
    return entry ? fmt::format("Entry file: {}", *entry) : std::string(no_entry_file_text);
}

}  // namespace

GateVerdict apply_planning_gate(const AgentState& state, std::span<ReplyCall> calls, uint32_t iteration,
                                const ToolHost& tools, IterationResults& results) {
    // Returns before any call is normalised, so on this path the calls are left as they came.
    if (iteration != 0 || !state.todos.empty()) return GateVerdict::None;
    const std::filesystem::path target_dir = active_target_dir(state.active_target, state.mods_dir);
    bool plans = false;
    for (ReplyCall& call : calls)
        if (normalised_call(call, tools, target_dir).name == planning_tool) plans = true;
    if (plans) return GateVerdict::FirstResponseRule;
    // Each call is answered under its own id, as the Anthropic message form requires for every
    // tool_use. These refusals go only into `blocks`, so any_named does not see the refused calls.
    for (const ReplyCall& call : calls)
        results.blocks.push_back(json{{"type", "tool_result"}, {"tool_use_id", call.id}, {"content", whole_reply_refusal}});
    results.blocks.push_back(json{{"type", "text"}, {"text", planning_reminder}});
    results.texts.push_back({std::string(system_result_name), std::string(planning_reminder)});
    return GateVerdict::WholeReplyRefused;
}

void add_iteration_reminders(AgentState& state, IterationResults& results) {
    if (results.first_response_refused) add_system_text(results, std::string(planning_overlay_reminder));
    // With a threshold of 3, a streak of 3 stays silent and a streak of 4 brings the note. The
    // reset below means the count must pass the threshold afresh before the note returns.
    if (state.tool_error_streak > tool_error_note_threshold) {
        add_system_text(results, fmt::format(fmt::runtime(tool_error_note), state.tool_error_streak,
                                             tool_name_list(ToolNames::GameTools), state.active_target.name,
                                             entry_line(state)));
        state.tool_error_streak = 0;
    }
    if (any_named(results, change_names) && !any_named(results, progress_names)) {
        std::vector<std::string> open;
        for (const TodoItem& item : state.todos)
            if (!item.done) open.push_back(fmt::format("  #{}: {}", item.id, item.text));
        // With every item done, or none planned, there is nothing to list and no reminder is
        // added.
        if (!open.empty()) add_system_text(results, fmt::format(fmt::runtime(todo_reminder), fmt::join(open, "\n")));
    }
    const bool committed = any_named(results, commit_names);
    // Nothing here clears needs_load, so a commit in a later iteration brings the reminder again
    // while it is still set.
    if (state.needs_load && committed) add_system_text(results, std::string(commit_load_reminder));
}

}  // namespace quorvane::agent

/*
 * Keeps the agent's plan: the handlers read their arguments, work on the to-do list in the agent
 * state and answer with the whole list as text, so the model sees where the plan stands after a
 * call. Those that change the list also publish the same rendering to the state's text cell, once
 * their changes are complete. Ids come from a counter in the state and no handler removes an item,
 * so an id keeps naming the same task.
 */
#include "agent_tools/todo_tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "core/utf8.h"

namespace quorvane::agent_tools {
namespace {

using nlohmann::json;

constexpr std::string_view empty_list_text = "(empty \u2014 use todo_add to plan your work)";

// An unsigned 32-bit decimal: an optional "+", then digits only, without overflow.
std::optional<uint32_t> read_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Also refuses a lone "+", which is empty once its sign is gone.
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot wrap however long the text is:
        // "4294967295" passes, "4294967296" is refused at its last digit.
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

agent::ToolOutcome todo_add(ToolContext& call) {
    const std::string tasks = text_arg_or_empty(call.args, "tasks");
    if (core::trim_unicode(tasks).empty())
        return "Error: todo_add requires 'tasks' (newline-separated task descriptions)";
    agent::AgentState& state = call.state;
    size_t at = 0;
    while (at < tasks.size()) {
        size_t end = tasks.find('\n', at);
        if (end == std::string::npos) end = tasks.size();
        const std::string_view line = core::trim_unicode(std::string_view(tasks).substr(at, end - at));
        // Steps over the line feed; after the last line this lands past the end, which stops the
        // loop.
        at = end + 1;
        if (line.empty()) continue;
        state.todos.push_back({std::string(line), state.next_todo_id++, false, false});
    }
    publish_todos(state);
    return render_todos(state.todos);
}

agent::ToolOutcome todo_start(ToolContext& call) {
    // The id may come as a JSON number or as text: 3, "3" and " +3 " all name task 3. It is held
    // at 64 bits, so a huge number is not cut down to another task's id.
    std::optional<uint64_t> id = count_arg(call.args, "id");
    if (!id) {
        if (auto text = text_arg(call.args, "id"))
            if (auto read = read_id(core::trim_unicode(*text))) id = *read;
    }
    if (!id) return "Error: todo_start requires 'id' (task ID number)";
    agent::AgentState& state = call.state;
    // Clearing every mark first leaves at most one task in progress. It happens even when the id
    // is then unknown or done, so that path has to publish too.
    for (agent::TodoItem& item : state.todos) item.in_progress = false;
    for (agent::TodoItem& item : state.todos) {
        if (item.id != *id || item.done) continue;
        item.in_progress = true;
        publish_todos(state);
        return fmt::format("Working on #{}: {}\n\n{}", *id, item.text, render_todos(state.todos));
    }
    publish_todos(state);
    return fmt::format("Not found or already done: #{}\n\n{}", *id, render_todos(state.todos));
}

agent::ToolOutcome todo_done(ToolContext& call) {
    const std::string ids = text_arg_or_empty(call.args, "ids");
    agent::AgentState& state = call.state;
    std::vector<uint32_t> marked, missing;
    size_t at = 0;
    // After a trailing comma the position equals the size, which substr still accepts, giving an
    // empty piece that read_id refuses. Pieces that are no id are passed over: with only tasks 1
    // and 2, "1, x,,9" marks 1 and reports 9 as not found.
    while (!ids.empty() && at <= ids.size()) {
        size_t end = ids.find(',', at);
        if (end == std::string::npos) end = ids.size();
        const auto id = read_id(core::trim_unicode(std::string_view(ids).substr(at, end - at)));
        at = end + 1;
        if (!id) continue;
        auto item = std::find_if(state.todos.begin(), state.todos.end(),
                                 [&](const agent::TodoItem& i) { return i.id == *id; });
        if (item == state.todos.end()) {
            missing.push_back(*id);
            continue;
        }
        item->done = true;
        item->in_progress = false;
        marked.push_back(*id);
    }
    std::string result;
    if (!marked.empty()) result += fmt::format("Marked done: {}\n", fmt::join(format_todo_ids(marked), ", "));
    if (!missing.empty()) result += fmt::format("Not found: {}\n", fmt::join(format_todo_ids(missing), ", "));
    result += "\n" + render_todos(state.todos);
    publish_todos(state);
    return result;
}

agent::ToolOutcome todo_list(ToolContext& call) { return render_todos(call.state.todos); }

constexpr ToolRow rows[] = {
    {"todo_add", NeedsTarget::No, todo_add},
    {"todo_start", NeedsTarget::No, todo_start},
    {"todo_done", NeedsTarget::No, todo_done},
    {"todo_list", NeedsTarget::No, todo_list},
};

}  // namespace

std::string render_todos(std::span<const agent::TodoItem> items) {
    if (items.empty()) return std::string(empty_list_text);
    std::string out;
    for (const agent::TodoItem& item : items) {
        if (!out.empty()) out += '\n';
        // Done is tested before in progress, so it wins if both are set.
        const char mark = item.done ? 'x' : item.in_progress ? '>' : ' ';
        fmt::format_to(std::back_inserter(out), "[{}] #{}: {}", mark, item.id, item.text);
    }
    return out;
}

void publish_todos(agent::AgentState& state) {
    // The cell may be absent; the list is then changed without being shown.
    if (state.cells.todo_text) state.cells.todo_text->set(render_todos(state.todos));
}

std::vector<std::string> format_todo_ids(std::span<const uint32_t> ids) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (uint32_t id : ids) out.push_back(fmt::format("#{}", id));
    return out;
}

// The span views a constant table that lives as long as the program.
std::span<const ToolRow> todo_tool_rows() { return rows; }

}  // namespace quorvane::agent_tools

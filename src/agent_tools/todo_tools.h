#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent_tools/executor.h"

// The agent's plan: todo_add, todo_start, todo_done and todo_list over the state's to-do list.
// Every change is published to the handle's todo_text, which the shell shows as an overlay.
namespace quorvane::agent_tools {

// "[x] #1: text" per item ("[>]" in progress, "[ ]" pending), one a line, no final line break;
// the empty list: "(empty — use todo_add to plan your work)".
std::string render_todos(std::span<const agent::TodoItem> items);

// Renders the list into the handle's todo_text.
void publish_todos(agent::AgentState& state);

// "#1", "#3", … in the given order.
std::vector<std::string> format_todo_ids(std::span<const uint32_t> ids);

std::span<const ToolRow> todo_tool_rows();

}  // namespace quorvane::agent_tools

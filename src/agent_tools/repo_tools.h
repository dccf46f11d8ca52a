#pragma once
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "agent_tools/executor.h"
#include "toolchain/mod_repo.h"

// The history of the active target: git_status, git_diff, git_log and git_commit over the
// repository in the target's own folder. Each call opens it afresh and makes an empty one when
// the folder has none.
namespace quorvane::agent_tools {

// What happened since the last answered git_commit of the record: the user's requests as "> "
// lines under "Conversation:", then one "- name argument" line per tool call under
// "Agent actions:". Empty when there was neither; never ends with a line break.
std::string summarize_since_last_commit(std::span<const nlohmann::json> history);

// "{first seven characters of the id} {subject}" per commit.
std::vector<std::string> format_commit_lines(std::span<const toolchain::CommitInfo> commits);

std::span<const ToolRow> repo_tool_rows();

}  // namespace quorvane::agent_tools

#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "agent/tool_host.h"

// Tool calls as models make them, mapped onto the catalog: other coding agents' tool names and
// argument keys, absolute paths made relative, and the entry and output paths the build and test
// tools need when the model left them out.
namespace quorvane::agent_tools {

// Maps `name` and a copy of `input`; `target_dir` (the active target's folder) supplies the
// default entry and output and the folder an absolute path is cut from. Never fails, changes
// nothing given, and reads the folder only for those defaults.
agent::ToolCall normalize_tool_call(std::string_view name, const nlohmann::json& input,
                                    const std::optional<std::filesystem::path>& target_dir);

}  // namespace quorvane::agent_tools

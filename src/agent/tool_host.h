#pragma once
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/providers.h"

// How a turn reaches the agent's tools, which live in a folder above the agent's own. The
// worker holds one tool host for its whole life; every call runs on the worker.
namespace quorvane::agent {

struct AgentState;

// A tool call mapped onto the catalog's names: `name` and `args` as the tools know them, and
// whether the model wrote it in another coding agent's vocabulary (Read, Edit, Bash …).
struct ToolCall {
    std::string name;
    nlohmann::json args;
    bool foreign_name = false;
};

// One result of an iteration as a command-line model reads it: the tool's name as the model
// wrote it (or "SYSTEM" for the turn's own reminders) and the result text.
struct ToolResultText {
    std::string name;
    std::string text;
};

class ToolHost {
public:
    virtual ~ToolHost() = default;
    // Never fails and leaves its inputs alone; `target_dir` supplies default entry and output
    // paths, and without it only names and argument keys are mapped.
    virtual ToolCall normalize_tool_call(std::string_view name, const nlohmann::json& input,
                                         const std::optional<std::filesystem::path>& target_dir) const = 0;
    // Runs one call in the active target's folder. Never fails: a failure is a text beginning
    // "Error", "REFUSED", "BLOCKED", "COMPILE FAILED" or "Unknown tool".
    virtual std::string execute_tool(AgentState& state, std::string_view name, const nlohmann::json& args,
                                     const std::filesystem::path& mods_dir) = 0;
    // The next prompt of a command-line model: every result of an iteration, in order.
    virtual std::string format_tool_results_message(std::span<const ToolResultText> results) const;
    virtual std::filesystem::path active_target_dir(const ActiveTarget& target,
                                                    const std::filesystem::path& mods_dir) const;
    // Where the build of `entry` in `folder` writes its module, relative to the folder.
    virtual std::string find_wasm_output(const std::filesystem::path& folder, std::string_view entry) const;
    // The program is leaving: the long work of a call that runs now or later (a compile and its
    // compiler) ends early, so the worker can end before its state goes. Called once, from the
    // thread that drops the agent, while a call may be running on the worker.
    virtual void leave() {}
};

// "[Tool Results]\n\n", "[{name}] {text}\n\n" per result, then the reminder of the text
// tool-call syntax and of the tools that exist.
std::string format_tool_results_message(std::span<const ToolResultText> results);

// What a call of a tool this agent does not have answers, naming the tools it has.
std::string unknown_tool_text(std::string_view name);

// Whether a tool's result reports a failure.
bool is_tool_error(std::string_view result);

// The tools of an agent that has none yet: names pass unchanged, every call is unknown.
std::shared_ptr<ToolHost> no_tools();

}  // namespace quorvane::agent

#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// What one call gave, which the turn applies: the text the model reads (a failure is a text that
// reads as one, reply_failure.h), an image it sees after the text, and what the call changed.
// Tools say what changed here instead of writing the state themselves.
struct ToolOutcome {
    ToolOutcome() = default;
    // Most calls only answer.
    ToolOutcome(std::string text) : text(std::move(text)) {}
    ToolOutcome(const char* text) : text(text) {}

    std::string text;
    std::optional<std::vector<uint8_t>> image;  // a PNG
    // A file write or edit ran, whatever its answer: no module's visual test holds any more.
    bool wrote_files = false;
    // A visual test captured a frame of this module, named as find_wasm_output names it.
    std::optional<std::string> verified_build;
    // Whether changed files now wait to be loaded into the game: a write sets it, a load clears it.
    std::optional<bool> needs_load;
    std::optional<ActiveTarget> active_target;  // the target the call switched to
};

class ToolHost {
public:
    virtual ~ToolHost() = default;
    // Never fails and leaves its inputs alone; `target_dir` supplies default entry and output
    // paths, and without it only names and argument keys are mapped.
    virtual ToolCall normalize_tool_call(std::string_view name, const nlohmann::json& input,
                                         const std::optional<std::filesystem::path>& target_dir) const = 0;
    // Runs one call in the active target's folder. Never fails: a failure is the outcome's text.
    virtual ToolOutcome execute_tool(AgentState& state, std::string_view name, const nlohmann::json& args,
                                     const std::filesystem::path& mods_dir) = 0;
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

// The tools of an agent that has none yet: names pass unchanged, every call is unknown.
std::shared_ptr<ToolHost> no_tools();

}  // namespace quorvane::agent

#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_host.h"

// The tool calls of one model reply, run in order on the worker: status, normalisation,
// execution, the bookkeeping some tools need, the echo to the user and the results for the model.
namespace quorvane::agent {

struct AgentState;

// The largest successful result echoed whole to the user; longer ones are cut with "...".
constexpr size_t tool_echo_limit_bytes = 200;
// show_image reads at most this much; an image for the model is far smaller.
constexpr uint64_t max_shown_image_bytes = uint64_t{16} << 20;

// Put before the result of a call the model wrote in another agent's vocabulary.
constexpr std::string_view foreign_name_reminder =
    "<system-reminder>\nYou are inside Quorvane, not Claude Code. Do NOT use Claude Code tools (Read, Write, Edit, "
    "Bash, Glob, Grep, Agent, etc.). Use the Quorvane tools instead:\nread_file, write_file, edit_file, glob, grep, "
    "compile_mod, build_and_test, test_mod, load_mod, list_files, show_image, list_assets, git_status, git_commit, "
    "git_log, git_diff, list_mods, new_mod, set_active_mod, image_transform\nFile paths must be relative to the mod "
    "root (no leading /).\n</system-reminder>\n";
static_assert(foreign_name_reminder.size() == 479);

// What an iteration sends back: the user results message's blocks, the same results as
// (name, text) pairs for a command-line model, and whether the first-response rule refused a call.
struct IterationResults {
    nlohmann::json blocks = nlohmann::json::array();
    std::vector<ToolResultText> texts;
    bool first_response_refused = false;
};

// Whether only todo_add may run in this iteration (the planning gate's first-response rule).
enum class FirstResponseRule { Off, On };

// Runs every tool_use block of `reply_blocks` in order, appending to `results`. Updates the
// status text, the output (one echo per call), tool_error_streak, verified_builds,
// needs_load, last_screenshot and the previews.
void run_tool_calls(AgentState& state, const nlohmann::json& reply_blocks, ToolHost& tools, FirstResponseRule rule,
                    IterationResults& results);

struct ShownImage {
    std::string text;
    std::optional<std::vector<uint8_t>> png;  // attached to the result when shown
};

// The turn's own show_image: the PNG at args.path inside `target_dir`, pushed as a preview and
// attached for the model. The file is opened without blocking; anything but a regular PNG file
// of at most max_shown_image_bytes is refused unread.
ShownImage show_image(AgentState& state, const std::filesystem::path& target_dir, const nlohmann::json& args);

}  // namespace quorvane::agent

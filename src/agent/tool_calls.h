#pragma once
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_host.h"

// The tool calls of one model reply, run in order on the worker: status, normalisation,
// execution, what the outcome changed, the echo to the user and the results for the model.
namespace quorvane::agent {

struct AgentState;

// The largest successful result echoed whole to the user; longer ones are cut with "...".
constexpr size_t tool_echo_limit_bytes = 200;
// show_image reads at most this much; an image for the model is far smaller.
constexpr uint64_t max_shown_image_bytes = uint64_t{16} << 20;

// Put before the result of a call the model wrote in another agent's vocabulary.
const std::string& foreign_name_reminder();

// One tool_use block of a reply, as the planning gate and the runner share it.
struct ReplyCall {
    std::string id;        // "" when the block has no string id
    std::string name;      // as the model wrote it
    nlohmann::json input;  // null when the block has none
    std::optional<ToolCall> call;           // normalised, once asked for
    std::filesystem::path normalised_for;   // the target folder `call` was normalised for
};

// The tool_use blocks of a reply's content, in order.
std::vector<ReplyCall> reply_calls(const nlohmann::json& reply_blocks);

// The call as the tools know it, for the target folder it runs in. It is normalised the first
// time it is asked for; again only for another folder, when a call before it switched the target.
const ToolCall& normalised_call(ReplyCall& call, const ToolHost& tools, const std::filesystem::path& target_dir);

// What an iteration sends back: the user results message's blocks, the same results as
// (name, text) pairs for a command-line model, and whether the first-response rule refused a call.
struct IterationResults {
    nlohmann::json blocks = nlohmann::json::array();
    std::vector<ToolResultText> texts;
    bool first_response_refused = false;
};

// Whether only todo_add may run in this iteration (the planning gate's first-response rule).
enum class FirstResponseRule { Off, On };

// What the results of one reply may add to the conversation, all its calls together: at most
// this many calls run, and their results take at most this share of what a session may hold
// (max_session_file_bytes), whatever the model asks for. Every result is held twice while the
// iteration runs (for the record and for a command-line model) and copied again into the next
// request, so the share, not the whole bound, is what keeps the process's memory in hand.
constexpr size_t max_reply_tool_calls = 512;
constexpr uint64_t max_reply_result_bytes = uint64_t{64} << 20;

// The allowance of one reply: the turn lowers the bytes to what the record still has room for.
struct ReplyAllowance {
    size_t calls = max_reply_tool_calls;
    uint64_t bytes = max_reply_result_bytes;
};

// The answer a call past the allowance gets instead of running: the model reads it as the
// call's result and can ask again in its next reply.
std::string reply_allowance_refusal(const ReplyAllowance& allowance);

// What a tool's outcome changes in the state: the visually verified modules, whether changed
// files wait to be loaded, the active target. The image is the result's, not the state's.
void apply_tool_outcome(AgentState& state, const ToolOutcome& outcome);

// Runs `calls` in order, appending to `results`. Updates the status text, the output (one echo
// per call) and tool_error_streak, and applies each outcome. Each call is weighed before it
// runs: once `allowance` has no room left for a result (the answers of the calls after it kept
// back), it and every later call get reply_allowance_refusal without running, no echo each but
// one line for all, and the streak is left alone. One result may pass the share by its own
// size, which its tool bounds.
void run_tool_calls(AgentState& state, std::span<ReplyCall> calls, ToolHost& tools, FirstResponseRule rule,
                    IterationResults& results, const ReplyAllowance& allowance = {});

// The turn's own show_image: the PNG at args.path inside `target_dir`, pushed as a preview and
// attached for the model. The file is opened without blocking; anything but a regular PNG file
// of at most max_shown_image_bytes is refused unread.
ToolOutcome show_image(AgentState& state, const std::filesystem::path& target_dir, const nlohmann::json& args);

}  // namespace quorvane::agent

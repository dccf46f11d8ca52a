/*
 * Runs the tool calls of one model reply and gives each an answer block, in the order the model
 * wrote them. reply_calls pulls the calls out of the reply, normalised_call fits each to the
 * active target, and the tool host or one of the turn's own tools produces an outcome.
 * apply_tool_outcome folds that outcome into the shared agent state before the next call starts,
 * so a call that switches the target changes the folder its successors run against. The answers
 * collect in IterationResults, while the user follows along through the status, output and preview
 * cells.
 */
#include "agent/tool_calls.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "agent/agent_state.h"
#include "agent/json_fields.h"
#include "agent/planning_gate.h"
#include "agent/reply_failure.h"
#include "agent/session_file.h"
#include "agent/target_paths.h"
#include "agent/tool_catalog.h"
#include "agent/turn_loop.h"
#include "core/base64.h"
#include "core/log.h"
#include "core/read_file.h"
#include "core/root_paths.h"
#include "core/utf8.h"
#include "toolchain/project_paths.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view log_target = "runtime::llm";
// A result block sits deeper in the record than a message does; this covers the indentation
// its few lines gain there.
constexpr uint64_t result_block_slack_bytes = 64;

constexpr std::array<std::string_view, 4> status_detail_keys = {"path", "entry_file", "wasm_path", "pattern"};
constexpr std::array<uint8_t, 4> png_start = {0x89, 0x50, 0x4E, 0x47};
// The tool, as the model wrote its name, whose every answer is echoed whole: the user reads the diff.
constexpr std::string_view echoed_whole = "edit_file";

// The media type is fixed, so the bytes handed in must already be a PNG.
json image_block(std::span<const uint8_t> png) {
    return {{"type", "image"},
            {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", core::base64_encode(png)}}}};
}

// The id ties the answer to the tool_use block that asked for it. Content is a plain string for
// refusals and an array of blocks for calls that ran.
json tool_result_block(std::string_view id, json content) {
    return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}};
}

// Table order decides, not the order in the input: {"pattern": "x", "path": "src"} gives "src". A
// value that is not a string is passed over, and without a match the status shows no detail after
// the tool's name.
std::string status_detail(const json& input) {
    for (std::string_view key : status_detail_keys)
        if (const json* value = find_member(input, key); value && value->is_string()) return value->get<std::string>();
    return {};
}

void remove_all(std::string& text, std::string_view part) {
    // An empty part would be found at every position without erasing anything, and the loop would
    // never end.
    if (part.empty()) return;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

// A folder's absolute path means nothing to the model and tells it where the user's files are.
void strip_folder_paths(std::string& result, const fs::path& mods_dir, const fs::path& target_dir) {
    // A relative folder such as "mods" is left alone, since removing it would cut that word out of
    // ordinary text.
    for (const fs::path& folder : {mods_dir, target_dir})
        if (folder.is_absolute()) remove_all(result, core::sanitize_utf8(folder.string()));
}

std::string echo_of(std::string_view written_name, std::string_view result, bool failed) {
    // Failures are echoed in full whatever their length, so the user sees the whole error.
    if (failed || written_name == echoed_whole || result.size() <= tool_echo_limit_bytes) return std::string(result);
    return std::string(core::utf8_prefix(result, tool_echo_limit_bytes)) + "...";
}

uint64_t kilobytes_rounded(uint64_t bytes) {
    // To the nearest KB; an exact half goes to the even neighbour.
    const uint64_t whole = bytes / 1024, rest = bytes % 1024;
    // 1536 bytes is 1 KB and a half, and 1 is odd, so it gives 2; 2560 bytes is 2 and a half and
    // stays at 2.
    return whole + (rest > 512 || (rest == 512 && whole % 2 == 1) ? 1 : 0);
}

// The caller must make sure that four bytes exist from `at` on. The cast to unsigned char keeps a
// byte of 0x80 or more from being sign-extended over the higher bits. The bytes 00 00 02 80 give
// 640.
uint32_t big_endian_u32(std::string_view bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The system's own words after the failing step ("opening /x: Permission denied").
std::string_view system_text(const Error& error) {
    std::string_view text = error.message();
    // The last ": " is the one that counts, so a path that itself holds ": " does not end up in
    // the answer.
    const size_t colon = text.rfind(": ");
    return colon == std::string_view::npos ? text : text.substr(colon + 2);
}

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const std::string& foreign_name_reminder() {
    static const std::string text =
        "<system-reminder>\nYou are inside Quorvane, not Claude Code. Do NOT use Claude Code tools (Read, Write, "
        "Edit, Bash, Glob, Grep, Agent, etc.). Use the Quorvane tools instead:\n" +
        tool_name_list(ToolNames::GameTools) +
        "\nFile paths must be relative to the mod root (no leading /).\n</system-reminder>\n";
    return text;
}

// Each refusal is returned as ordinary result text, so the model can read it and try again. On
// success the picture goes two ways: to the preview cell for the user, and into the outcome's
// image, which run_tool_calls attaches to the answer.
ToolOutcome show_image(AgentState& state, const fs::path& target_dir, const json& args) {
    const std::string path(text_member(args, "path"));
    auto resolved = toolchain::resolve_mod_path(target_dir, path);
    // The resolver's whole error names the target's absolute folder, which the model and the
    // session it is saved in need not see.
    if (!resolved) return fmt::format("Error: {}", core::refusal_without_root(resolved.error(), path));
    std::error_code ec;
    if (fs::status(*resolved, ec).type() == fs::file_type::not_found || ec)
        return fmt::format("Error: {} not found", path);

    auto bytes = core::read_regular_file(*resolved, max_shown_image_bytes);
    if (!bytes) {
        switch (bytes.error().kind()) {
            case ErrorKind::InvalidInput:
                return fmt::format("Error: {} is not a regular file", path);
            case ErrorKind::InvalidData:
                return fmt::format("Error: {} is {} bytes; the limit is {}", path, fs::file_size(*resolved, ec),
                                   max_shown_image_bytes);
            default:
                return fmt::format("Error reading {}: {}", path, system_text(bytes.error()));
        }
    }
    const std::string_view data = *bytes;
    // The size test comes first because std::equal would otherwise read past the end of a shorter
    // file. Bytes are compared as uint8_t since a plain char may be signed, which would make 0x89
    // negative.
    if (data.size() < png_start.size() || !std::equal(png_start.begin(), png_start.end(), data.begin(),
                                                      [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
        return fmt::format("Error: {} is not a PNG file", path);
    // A PNG's header holds its width at bytes 16 to 19 and its height at 20 to 23, so 24 bytes are
    // needed. A shorter file is still shown, with its size given as 0x0.
    const uint32_t width = data.size() > 23 ? big_endian_u32(data, 16) : 0;
    const uint32_t height = data.size() > 23 ? big_endian_u32(data, 20) : 0;
    std::vector<uint8_t> png(data.begin(), data.end());
    // This has to come before the move into the outcome below, which leaves `png` without its
    // bytes.
    state.cells.previews->push({png, resolved->string(), width, height});
    ToolOutcome shown = fmt::format("[IMAGE ATTACHED BELOW]\nShowing: {} ({}x{}, {}KB)", path, width, height,
                                    kilobytes_rounded(data.size()));
    shown.image = std::move(png);
    return shown;
}

namespace {

// A tool the turn answers itself: the executor does not know it, and its answer is replaced.
struct TurnTool {
    std::string_view name;
    ToolOutcome (*run)(AgentState& state, const fs::path& target_dir, const json& args);
};

constexpr TurnTool turn_tools[] = {
    {"show_image", show_image},
};

// Looked up by the normalised name. A null result means the executor's answer stands.
const TurnTool* turn_tool(std::string_view name) {
    for (const TurnTool& tool : turn_tools)
        if (tool.name == name) return &tool;
    return nullptr;
}

}  // namespace

// A reply that is not an array gives no calls, and blocks of other types are skipped. A missing
// input becomes a JSON null. Normalising is left for later, because the target folder it depends
// on can change while earlier calls run.
std::vector<ReplyCall> reply_calls(const json& reply_blocks) {
    std::vector<ReplyCall> calls;
    if (!reply_blocks.is_array()) return calls;
    for (const json& block : reply_blocks) {
        if (text_member(block, "type") != "tool_use") continue;
        const json* input = find_member(block, "input");
        calls.push_back({std::string(text_member(block, "id")), std::string(text_member(block, "name")),
                         input ? *input : json(), std::nullopt, {}});
    }
    return calls;
}

const ToolCall& normalised_call(ReplyCall& call, const ToolHost& tools, const fs::path& target_dir) {
    // The normalised form is kept with the call and redone only when the target folder differs, so
    // the planning check and the run that follows it share one result. The returned reference
    // points into `call` and must not outlive it.
    if (!call.call || call.normalised_for != target_dir) {
        call.call = tools.normalize_tool_call(call.name, call.input, target_dir);
        call.normalised_for = target_dir;
    }
    return *call.call;
}

// The order matters. An outcome that both wrote files and verified a build first drops the older
// builds, then records the new one, so just that one remains. A verified build also has the last
// word on needs_load, overriding the outcome's own value.
void apply_tool_outcome(AgentState& state, const ToolOutcome& outcome) {
    if (outcome.wrote_files) state.verified_builds.clear();
    if (outcome.needs_load) state.needs_load = *outcome.needs_load;
    if (outcome.verified_build) {
        state.verified_builds.insert(*outcome.verified_build);
        state.needs_load = false;
    }
    if (outcome.active_target) {
        state.active_target = *outcome.active_target;
        state.publish_target();
    }
}

// The text depends on the allowance alone, so it is the same for each refused call and its weight
// can be reckoned before any call has run.
std::string reply_allowance_refusal(const ReplyAllowance& allowance) {
    return fmt::format("Refused, not run: the tool calls of one reply may add at most {} results and {} bytes to the "
                       "conversation, and the calls before this one used that up. Call it again in your next reply, "
                       "with fewer calls at a time.",
                       allowance.calls, allowance.bytes);
}

// Appends exactly one block and one text per call to `results`, in call order, whether the call
// ran or was refused.
void run_tool_calls(AgentState& state, std::span<ReplyCall> calls, ToolHost& tools, FirstResponseRule rule,
                    IterationResults& results, const ReplyAllowance& allowance) {
    const fs::path mods_dir(state.mods_dir);
    const auto keys = state.held_keys();
    // What a block takes in the saved record, which is what the allowance counts.
    auto weight = [&](const json& block) { return session_message_bytes(block, keys) + result_block_slack_bytes; };
    const std::string refusal = reply_allowance_refusal(allowance);
    // Every call gets an answer: the refusals of the calls still to come are kept back from
    // the allowance, so a reply of more calls than it can run still ends with all answered.
    uint64_t refusals_ahead = 0;
    // With three calls whose refusals weigh 400 each, 1200 is held back. The first call releases
    // its own 400, so under an allowance of 10000 bytes it runs as long as `used` is below 9200.
    for (const ReplyCall& reply_call : calls) refusals_ahead += weight(tool_result_block(reply_call.id, refusal));
    uint64_t used = 0;
    size_t ran = 0, refused = 0;
    auto add = [&](const ReplyCall& reply_call, json content, std::string text) {
        json block = tool_result_block(reply_call.id, std::move(content));
        used += weight(block);
        results.blocks.push_back(std::move(block));
        results.texts.push_back({reply_call.name, std::move(text)});
    };
    for (ReplyCall& reply_call : calls) {
        // Released before any of the branches below, since this call is about to get its real
        // answer or its refusal, and `used` will count that instead.
        refusals_ahead -= weight(tool_result_block(reply_call.id, refusal));
        // Worked out afresh for each call, because the one before may have switched the active
        // target.
        const fs::path target_dir = active_target_dir(state.active_target, mods_dir);
        // Under this rule only the planning tool gets through. A call refused here does not count
        // towards `ran`, but its answer still uses up bytes.
        if (rule == FirstResponseRule::On && normalised_call(reply_call, tools, target_dir).name != planning_tool) {
            add(reply_call, first_response_refusal, std::string(first_response_refusal));
            results.first_response_refused = true;
            continue;
        }
        // A result's size is known only once the call has run, so the test asks whether the
        // allowance is already spent, not whether this result will fit.
        if (ran >= allowance.calls || used + refusals_ahead >= allowance.bytes) {
            add(reply_call, refusal, refusal);
            ++refused;
            continue;
        }
        ++ran;

        set_status(*state.cells.status_text, fmt::format("tool: {} {}", reply_call.name, status_detail(reply_call.input)));
        const ToolCall& call = normalised_call(reply_call, tools, target_dir);
        ToolOutcome outcome = tools.execute_tool(state, call.name, call.args, mods_dir);
        // The executor does not know the turn's own tools; it has made the target's folder.
        if (const TurnTool* own = turn_tool(call.name)) outcome = own->run(state, target_dir, call.args);
        // Done before the text is used anywhere else, so the echo, the saved block and
        // results.texts all go without the folders.
        strip_folder_paths(outcome.text, mods_dir, target_dir);
        if (call.foreign_name) outcome.text.insert(0, foreign_name_reminder());
        apply_tool_outcome(state, outcome);

        const bool failed = reads_as_failure(outcome.text, TextKind::ToolResult);
        // Counts failures in a row. It lives in the agent state and so carries over from one reply
        // to the next; one success resets it, and refused calls leave it as it was.
        state.tool_error_streak = failed ? state.tool_error_streak + 1 : 0;
        state.cells.output->append(echo_of(reply_call.name, outcome.text, failed) + "\n");

        // The block takes a copy of the text, because the original is moved into results.texts by
        // the add below.
        json content = json::array({json{{"type", "text"}, {"text", outcome.text}}});
        if (outcome.image && !outcome.image->empty()) content.push_back(image_block(*outcome.image));
        add(reply_call, std::move(content), std::move(outcome.text));
    }
    // Counts only calls refused for the allowance, not those turned away by the first-response
    // rule. The user gets one line for all of them.
    if (refused == 0) return;
    log::warn(log_target, "a reply of {} tool calls: {} ran, {} refused past the allowance of {} results and {} bytes",
              calls.size(), ran, refused, allowance.calls, allowance.bytes);
    state.cells.output->append(
        fmt::format("[{} tool calls not run: one reply may add at most {} results and {} bytes]\n", refused,
                    allowance.calls, allowance.bytes));
}

}  // namespace quorvane::agent

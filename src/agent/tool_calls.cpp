#include "agent/tool_calls.h"


#include <algorithm>
#include <array>
#include <system_error>

#include "agent/agent_state.h"
#include "agent/json_fields.h"
#include "agent/planning_gate.h"
#include "agent/turn_loop.h"
#include "core/base64.h"
#include "core/read_file.h"
#include "core/root_paths.h"
#include "core/utf8.h"
#include "toolchain/project_paths.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view image_marker = "[IMAGE ATTACHED BELOW";
// A run_commands result carries a screenshot only when it says so after more than the marker.
constexpr size_t min_image_result_bytes = 20;
constexpr std::array<std::string_view, 4> status_detail_keys = {"path", "entry_file", "wasm_path", "pattern"};
constexpr std::array<uint8_t, 4> png_start = {0x89, 0x50, 0x4E, 0x47};

json image_block(std::span<const uint8_t> png) {
    return {{"type", "image"},
            {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", core::base64_encode(png)}}}};
}

json tool_result_block(std::string_view id, json content) {
    return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}};
}

std::string status_detail(const json& input) {
    for (std::string_view key : status_detail_keys)
        if (const json* value = find_member(input, key); value && value->is_string()) return value->get<std::string>();
    return {};
}

void remove_all(std::string& text, std::string_view part) {
    if (part.empty()) return;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

// A folder's absolute path means nothing to the model and tells it where the user's files are.
void strip_folder_paths(std::string& result, const fs::path& mods_dir, const fs::path& target_dir) {
    for (const fs::path& folder : {mods_dir, target_dir})
        if (folder.is_absolute()) remove_all(result, core::sanitize_utf8(folder.string()));
}

std::string echo_of(std::string_view written_name, std::string_view result) {
    if (is_tool_error(result) || written_name == "edit_file" || result.size() <= tool_echo_limit_bytes)
        return std::string(result);
    return std::string(core::utf8_prefix(result, tool_echo_limit_bytes)) + "...";
}

// A build or test that captured a frame marks its module as seen working, which load_mod asks
// for; nothing when it failed or names no module.
void record_verification(AgentState& state, const ToolCall& call, std::string_view result, const fs::path& target_dir,
                         const ToolHost& tools) {
    if (result.starts_with("Error") || result.starts_with("COMPILE FAILED")) return;
    std::optional<std::string> output;
    if (call.name == "test_mod") {
        if (const json* wasm = find_member(call.args, "wasm_path"); wasm && wasm->is_string())
            output = wasm->get<std::string>();
    } else {
        std::optional<std::string> entry(text_member(call.args, "entry_file"));
        if (entry->empty()) entry = toolchain::find_entry_file(target_dir);
        if (entry) output = tools.find_wasm_output(target_dir, *entry);
    }
    if (!output || !state.last_screenshot || state.last_screenshot->empty()) return;
    state.verified_builds.insert(*output);
    state.needs_load = false;
}

// The PNG of the newest preview, which a run_commands screenshot pushed.
std::optional<std::vector<uint8_t>> last_preview_png(const AgentState& state) {
    auto last = state.previews->back();
    if (!last || last->png.empty()) return std::nullopt;
    return std::move(last->png);
}

uint64_t kilobytes_rounded(uint64_t bytes) {
    // To the nearest KB; an exact half goes to the even neighbour.
    const uint64_t whole = bytes / 1024, rest = bytes % 1024;
    return whole + (rest > 512 || (rest == 512 && whole % 2 == 1) ? 1 : 0);
}

uint32_t big_endian_u32(std::string_view bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The system's own words after the failing step ("opening /x: Permission denied").
std::string_view system_text(const Error& error) {
    std::string_view text = error.message();
    const size_t colon = text.rfind(": ");
    return colon == std::string_view::npos ? text : text.substr(colon + 2);
}

}  // namespace

ShownImage show_image(AgentState& state, const fs::path& target_dir, const json& args) {
    const std::string path(text_member(args, "path"));
    auto resolved = toolchain::resolve_mod_path(target_dir, path);
    // The resolver's whole error names the target's absolute folder, which the model and the
    // session it is saved in need not see.
    if (!resolved) return {fmt::format("Error: {}", core::refusal_without_root(resolved.error(), path)), std::nullopt};
    std::error_code ec;
    if (fs::status(*resolved, ec).type() == fs::file_type::not_found || ec)
        return {fmt::format("Error: {} not found", path), std::nullopt};

    auto bytes = core::read_regular_file(*resolved, max_shown_image_bytes);
    if (!bytes) {
        switch (bytes.error().kind()) {
            case ErrorKind::InvalidInput:
                return {fmt::format("Error: {} is not a regular file", path), std::nullopt};
            case ErrorKind::InvalidData:
                return {fmt::format("Error: {} is {} bytes; the limit is {}", path, fs::file_size(*resolved, ec),
                                    max_shown_image_bytes),
                        std::nullopt};
            default:
                return {fmt::format("Error reading {}: {}", path, system_text(bytes.error())), std::nullopt};
        }
    }
    const std::string_view data = *bytes;
    if (data.size() < png_start.size() || !std::equal(png_start.begin(), png_start.end(), data.begin(),
                                                      [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
        return {fmt::format("Error: {} is not a PNG file", path), std::nullopt};
    const uint32_t width = data.size() > 23 ? big_endian_u32(data, 16) : 0;
    const uint32_t height = data.size() > 23 ? big_endian_u32(data, 20) : 0;
    std::vector<uint8_t> png(data.begin(), data.end());
    state.previews->push({png, resolved->string(), width, height});
    return {fmt::format("[IMAGE ATTACHED BELOW]\nShowing: {} ({}x{}, {}KB)", path, width, height,
                        kilobytes_rounded(data.size())),
            std::move(png)};
}

void run_tool_calls(AgentState& state, const json& reply_blocks, ToolHost& tools, FirstResponseRule rule,
                    IterationResults& results) {
    if (!reply_blocks.is_array()) return;
    const fs::path mods_dir(state.mods_dir);
    for (const json& block : reply_blocks) {
        if (text_member(block, "type") != "tool_use") continue;
        const std::string id(text_member(block, "id"));
        const std::string name(text_member(block, "name"));
        const json* given = find_member(block, "input");
        const json input = given ? *given : json();

        if (rule == FirstResponseRule::On && tools.normalize_tool_call(name, input, std::nullopt).name != "todo_add") {
            results.blocks.push_back(tool_result_block(id, first_response_refusal));
            results.texts.push_back({name, std::string(first_response_refusal)});
            results.first_response_refused = true;
            continue;
        }

        set_status(*state.status_text, fmt::format("tool: {} {}", name, status_detail(input)));
        const fs::path target_dir = tools.active_target_dir(state.active_target, mods_dir);
        const ToolCall call = tools.normalize_tool_call(name, input, target_dir);
        std::string result = tools.execute_tool(state, call.name, call.args, mods_dir);
        strip_folder_paths(result, mods_dir, target_dir);
        const bool tool_failed = is_tool_error(result);
        if (call.foreign_name) result.insert(0, foreign_name_reminder);

        std::optional<std::vector<uint8_t>> attachment;
        if (call.name == "write_file" || call.name == "edit_file") {
            state.verified_builds.clear();
            // Changed files wait to be loaded into the game.
            if (!tool_failed) state.needs_load = true;
        } else if (call.name == "show_image") {
            ShownImage shown = show_image(state, target_dir, call.args);
            result = std::move(shown.text);
            strip_folder_paths(result, mods_dir, target_dir);
            attachment = std::move(shown.png);
        } else if (call.name == "test_mod" || call.name == "build_and_test") {
            record_verification(state, call, result, target_dir, tools);
            attachment = std::exchange(state.last_screenshot, std::nullopt);
            if (attachment && attachment->empty()) attachment.reset();
        } else if (call.name == "run_commands") {
            if (result.size() > min_image_result_bytes && result.starts_with(image_marker))
                attachment = last_preview_png(state);
        }

        state.tool_error_streak = is_tool_error(result) ? state.tool_error_streak + 1 : 0;
        state.output->append(echo_of(name, result) + "\n");

        json content = json::array({json{{"type", "text"}, {"text", result}}});
        if (attachment) content.push_back(image_block(*attachment));
        results.blocks.push_back(tool_result_block(id, std::move(content)));
        results.texts.push_back({name, std::move(result)});
    }
}

}  // namespace quorvane::agent

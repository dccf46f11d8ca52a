#include "agent/tool_host.h"

#include <fmt/format.h>


namespace quorvane::agent {
namespace {

// What a command-line model is told after its results: the syntax it must keep writing and
// the tools it may name.
constexpr std::string_view text_protocol_reminder =
    "Continue. Remember: use <tool_call name=\"TOOL_NAME\">{\"param\":\"value\"}</tool_call> format. Only these "
    "tools exist: read_file, write_file, edit_file, glob, grep, compile_mod, build_and_test, test_mod, load_mod, "
    "list_files, show_image, list_assets, git_status, git_commit, git_log, git_diff, list_mods, new_mod, "
    "set_active_mod, image_transform. No Bash, Read, Edit, LSP, cwd inspection, or other tools.";
static_assert(text_protocol_reminder.size() == 399);

constexpr std::string_view unknown_tool_list =
    "read_file, write_file, edit_file, glob, grep, compile_mod, build_and_test, test_mod, load_mod, list_files, "
    "show_image, list_assets, git_status, git_commit, git_log, git_diff, list_mods, new_mod, set_active_mod, "
    "image_transform, new_service, list_services, set_active_service, build_service, run_service, stop_service, "
    "service_logs, service_status, curl, todo_add, todo_start, todo_done, todo_list";

class NoTools final : public ToolHost {
public:
    ToolCall normalize_tool_call(std::string_view name, const nlohmann::json& input,
                                 const std::optional<std::filesystem::path>&) const override {
        return {std::string(name), input, false};
    }
    ToolOutcome execute_tool(AgentState&, std::string_view name, const nlohmann::json&,
                             const std::filesystem::path&) override {
        return unknown_tool_text(name);
    }
};

}  // namespace

std::string format_tool_results_message(std::span<const ToolResultText> results) {
    std::string message = "[Tool Results]\n\n";
    for (const auto& result : results) fmt::format_to(std::back_inserter(message), "[{}] {}\n\n", result.name, result.text);
    message += text_protocol_reminder;
    return message;
}

std::string unknown_tool_text(std::string_view name) {
    return fmt::format("Unknown tool: {}. Available tools: {}", name, unknown_tool_list);
}

std::shared_ptr<ToolHost> no_tools() { return std::make_shared<NoTools>(); }

}  // namespace quorvane::agent

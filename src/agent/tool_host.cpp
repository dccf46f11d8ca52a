/*
 * Builds the texts that tell a model which tools exist, and supplies a tool host that has none.
 * The reminder closing each results message lists only the game tools, while the answer to an
 * unknown call lists every named one; both take the names from the catalog.
 */
#include "agent/tool_host.h"

#include <fmt/format.h>

#include "agent/tool_catalog.h"

namespace quorvane::agent {
namespace {

// What a command-line model is told after its results: the syntax it must keep writing and
// the tools it may name.
const std::string& text_protocol_reminder() {
    // The doubled braces are fmt's escape, so the model reads {"param":"value"}; single ones would
    // be taken as a replacement field.
    static const std::string text = fmt::format(
        "Continue. Remember: use <tool_call name=\"TOOL_NAME\">{{\"param\":\"value\"}}</tool_call> format. Only "
        "these tools exist: {}. No Bash, Read, Edit, LSP, cwd inspection, or other tools.",
        tool_name_list(ToolNames::GameTools));
    return text;
}

class NoTools final : public ToolHost {
public:
    ToolCall normalize_tool_call(std::string_view name, const nlohmann::json& input,
                                 const std::optional<std::filesystem::path>&) const override {
        return {std::string(name), input, false};
    }
    ToolOutcome execute_tool(AgentState&, std::string_view name, const nlohmann::json&,
                             const std::filesystem::path&) override {
        // The string converts to a ToolOutcome with its other fields at their defaults, so
        // applying it reports no change.
        return unknown_tool_text(name);
    }
};

}  // namespace

std::string format_tool_results_message(std::span<const ToolResultText> results) {
    std::string message = "[Tool Results]\n\n";
    for (const auto& result : results) fmt::format_to(std::back_inserter(message), "[{}] {}\n\n", result.name, result.text);
    message += text_protocol_reminder();
    return message;
}

std::string unknown_tool_text(std::string_view name) {
    return fmt::format("Unknown tool: {}. Available tools: {}", name, tool_name_list(ToolNames::Named));
}

std::shared_ptr<ToolHost> no_tools() { return std::make_shared<NoTools>(); }

}  // namespace quorvane::agent

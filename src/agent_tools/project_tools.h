#pragma once
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "agent_tools/executor.h"
#include "core/result.h"
#include "toolchain/compile_project.h"

// The mods and services the agent works on: listing them, scaffolding new ones, switching the
// active target, and building, running, stopping and watching services in the agent's own
// service host.
namespace quorvane::agent_tools {

// The handler a new service starts with: answers every request with a greeting.
extern const std::string_view service_handler_ts;
// `package.json` of a new service: its name and the build script for its module.
std::string service_package_json(std::string_view name);

// Builds a service's entry (relative to `folder`): "Compiled successfully: {module}\n{message}"
// with "\nWarnings:\n…" when the compiler warned; the error is the compile failure unchanged.
Result<std::string> build_service_wasm(const std::filesystem::path& folder, std::string_view entry,
                                       const toolchain::CompilerSetup& compiler);

std::span<const ToolRow> project_tool_rows();

}  // namespace quorvane::agent_tools

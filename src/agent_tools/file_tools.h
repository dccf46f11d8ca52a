#pragma once
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "agent_tools/executor.h"

// The plain file tools: read_file, write_file and list_files, each held to the active target's
// folder. A path goes through resolve_mod_path, then its I/O through a ModFs rooted at the
// folder's canonical form.
namespace quorvane::agent_tools {

// read_file returns at most this much; a bigger file would stay in the record and fail every
// later request.
constexpr uint64_t max_read_file_bytes = uint64_t{256} << 10;

// Where a path that resolve_mod_path accepted lies inside the target: the folder's canonical
// form and the path relative to it, as ModFs takes them.
struct TargetFile {
    std::filesystem::path root;
    std::string relative;
};
Result<TargetFile> locate_in_target(const std::filesystem::path& root, const std::filesystem::path& resolved);

std::span<const ToolRow> file_tool_rows();

}  // namespace quorvane::agent_tools

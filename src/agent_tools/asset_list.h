#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "agent_tools/executor.h"

// The asset files of a mod, as its code names them at run time: the agent's list_assets tool
// and the body of the shell's own asset listing.
namespace quorvane::agent_tools {

// "512B", "13KB" (thousands, no decimals), "2.3MB" (millions, one decimal); powers of 1,000.
std::string asset_size_text(uint64_t bytes);

// One line "assets/{category}/{name} {size}" per regular file directly inside
// `mod_folder`/assets/{category}, names in byte order, categories in the order asked: "images",
// "fonts", "sounds" for an empty `category` or "all", else that one folder when its name is
// plain. Dot names, links and folders reached through links are left out. No line at all:
// "No assets found. Use /import to add some."
std::string list_assets(const std::filesystem::path& mod_folder, std::string_view category);

std::span<const ToolRow> asset_list_rows();

}  // namespace quorvane::agent_tools

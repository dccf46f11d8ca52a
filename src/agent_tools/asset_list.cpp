/*
 * Turns the asset folders of a mod into text, one line per file. The tool hands its target's
 * folder and the asked category to list_assets, which decides which category folders to visit;
 * append_category adds the lines of each to one shared list, and the lines are joined at the end.
 * Folders that are absent, are links or cannot be opened add nothing, so those cases end in the
 * fixed no-assets text instead of an error.
 */
#include "agent_tools/asset_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "core/plain_name.h"
#include "core/utf8.h"

namespace quorvane::agent_tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view no_assets_text = "No assets found. Use /import to add some.";

// A real folder, not a link to one: a linked category could list files from anywhere.
bool is_real_folder(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

void append_category(const fs::path& assets, std::string_view category, std::vector<std::string>& lines) {
    const fs::path folder = assets / category;
    if (!is_real_folder(folder)) return;
    std::vector<std::pair<std::string, uint64_t>> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A failure to open or advance sets ec and ends the loop; the entries gathered until then are
    // still listed.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const std::string name = core::sanitize_utf8(it->path().filename().string());
        if (name.starts_with('.')) continue;
        std::error_code entry_ec;
        // symlink_status does not follow links, so a link to a regular file has the type symlink
        // and is skipped.
        if (it->symlink_status(entry_ec).type() != fs::file_type::regular) continue;
        const uintmax_t size = it->file_size(entry_ec);
        // A file whose size cannot be read stays in the list, as "0B".
        entries.emplace_back(name, entry_ec ? 0 : uint64_t(size));
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, size] : entries)
        lines.push_back(fmt::format("assets/{}/{} {}", category, name, asset_size_text(size)));
}

agent::ToolOutcome list_assets_tool(ToolContext& call) { return list_assets(call.root, text_arg_or_empty(call.args, "category")); }

constexpr ToolRow rows[] = {
    {"list_assets", NeedsTarget::Yes, list_assets_tool},
};

}  // namespace

std::string asset_size_text(uint64_t bytes) {
    if (bytes < 1000) return fmt::format("{}B", bytes);
    // The unit is chosen before rounding: 12,600 gives "13KB", and 999,999 gives "1000KB".
    if (bytes < 1'000'000) return fmt::format("{:.0f}KB", double(bytes) / 1e3);
    return fmt::format("{:.1f}MB", double(bytes) / 1e6);
}

std::string list_assets(const fs::path& mod_folder, std::string_view category) {
    const fs::path assets = mod_folder / "assets";
    std::vector<std::string> lines;
    if (is_real_folder(assets)) {
        if (category.empty() || category == "all") {
            for (std::string_view each : {"images", "fonts", "sounds"}) append_category(assets, each, lines);
        } else if (core::is_plain_name(category)) {
            // Any other category that is not a plain name is not looked up and ends in the
            // no-assets text.
            append_category(assets, category, lines);
        }
    }
    if (lines.empty()) return std::string(no_assets_text);
    std::string out;
    for (const std::string& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

std::span<const ToolRow> asset_list_rows() { return rows; }

}  // namespace quorvane::agent_tools

#include "agent/mod_file_tree.h"

#include <algorithm>
#include <system_error>

#include "core/root_paths.h"
#include "core/utf8.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;

bool is_left_out(std::string_view name) { return name.starts_with('.') || name == "build" || name == "node_modules"; }

// Whether `entry` is a folder to open: a real one, or a link that leads to one inside `root`.
// An entry whose kind cannot be read counts as a file.
bool opens_as_folder(const fs::directory_entry& entry, const fs::path& root) {
    std::error_code ec;
    if (!entry.is_directory(ec) || ec) return false;
    if (!entry.is_symlink(ec) || ec) return true;
    const fs::path target = fs::canonical(entry.path(), ec);
    return !ec && core::lies_within(target, root);
}

void add_lines(const fs::path& folder, const std::string& prefix, int depth, const fs::path& root,
               std::vector<std::string>& lines) {
    if (depth >= mod_file_tree_depth) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    struct Entry {
        std::string name;  // as text, invalid bytes replaced
        fs::directory_entry entry;
        std::string raw;   // the bytes the order follows
    };
    std::vector<Entry> entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string raw = it->path().filename().string();
        entries.push_back({core::sanitize_utf8(raw), *it, raw});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.raw < b.raw; });
    for (const Entry& e : entries) {
        if (is_left_out(e.name)) continue;
        if (opens_as_folder(e.entry, root)) {
            lines.push_back(prefix + e.name + "/");
            add_lines(e.entry.path(), prefix + "  ", depth + 1, root, lines);
        } else {
            lines.push_back(prefix + e.name);
        }
    }
}

}  // namespace

std::vector<std::string> mod_file_tree(const fs::path& folder, std::string_view prefix, int depth) {
    std::vector<std::string> lines;
    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) return lines;
    add_lines(folder, std::string(prefix), depth, root, lines);
    return lines;
}

}  // namespace quorvane::agent

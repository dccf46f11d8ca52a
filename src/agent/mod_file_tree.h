#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// A target's folder drawn as indented lines for the model's prompt.
namespace quorvane::agent {

// Folders this deep below the first are named but not opened.
constexpr int mod_file_tree_depth = 3;

// The lines of `folder`'s entries sorted by name bytes, each `prefix` + name, a folder's with "/"
// and followed by its own lines indented two blanks more. Dot names, "build" and "node_modules"
// are left out; at `depth` mod_file_tree_depth nothing is read. A link to a folder is opened
// only when it leads to a folder inside the one first asked for; one leading out is its name
// alone. Never fails: what cannot be read is left out. Reads only.
std::vector<std::string> mod_file_tree(const std::filesystem::path& folder, std::string_view prefix, int depth);

}  // namespace quorvane::agent

#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

// Where and how the running copy is installed, the names an update uses beside the
// installation, and the copy staged for installing at exit. Any thread.
namespace quorvane::update {

// A bundle directory, swapped whole; its package's top-level entry ends in ".app".
struct WholeCopy {
    std::filesystem::path path;
    friend bool operator==(const WholeCopy&, const WholeCopy&) = default;
};
// The folder of the running executable `exe`, installed file by file at exit.
struct PerFile {
    std::filesystem::path dir;
    std::filesystem::path exe;
    friend bool operator==(const PerFile&, const PerFile&) = default;
};
// The folder `dir`, swapped whole once the staged tree is seen to hold a file named as `exe`.
struct WholeDir {
    std::filesystem::path dir;
    std::filesystem::path exe;
    friend bool operator==(const WholeDir&, const WholeDir&) = default;
};
using InstallPlan = std::variant<WholeCopy, PerFile, WholeDir>;

// The installation directory D: `path` of a whole copy, `dir` otherwise.
const std::filesystem::path& plan_dir(const InstallPlan&);

// In P's parent, "." + P's last component + `suffix` (the bare name when P has no parent).
std::filesystem::path sibling_path(const std::filesystem::path& path, std::string_view suffix);
// Beside D, named N: the staging directory ".N.update", the previous copy ".N.previous".
std::filesystem::path staging_dir_of(const InstallPlan&);
std::filesystem::path previous_dir_of(const InstallPlan&);
// The staged record ".N.staged.json": the staging directory with its extension replaced.
std::filesystem::path staged_record_path(const std::filesystem::path& staging_dir);

// The running executable's folder as a file-by-file plan; none when the executable's path
// cannot be read or has no folder.
std::optional<InstallPlan> installed_copy_dir();
// The same for a given executable path (canonicalised when it can be).
std::optional<InstallPlan> installed_copy_at(const std::optional<std::filesystem::path>& exe);

// A verified copy waiting beside the installation to replace it when the program exits.
struct StagedUpdate {
    InstallPlan plan;
    std::filesystem::path staging_dir;
    std::string version_name;
};
// Deletes the aside copies a file-by-file install leaves beside the executable E: the files
// ".E.old" and ".E.old.<anything>" in `dir`. Other plans have none. Returns how many went.
size_t clear_update_leftovers(const InstallPlan&);

}  // namespace quorvane::update

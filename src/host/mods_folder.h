#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// The mods folder as the host prepares it at start: the active mod, its declaration files, the
// loose files of older layouts, and the folders derived from it.
namespace quorvane::host {

// Normal run: creates the mods folder, moves loose files into "default/", picks the active mod
// (.active when it names an existing sub-folder, else the first sorted one, else "default"),
// creates its folder and writes .active, env.ts and (when missing) tsconfig.json. File-system
// errors are ignored: the start goes on with what exists. Returns the active mod's name.
std::string prepare_mods_folder(const std::filesystem::path& mods_root);

// Makes `name` the active mod: creates the mods folder when missing and replaces .active with
// the name, no line break, atomically so a reader never sees half a name.
Result<void> write_active_mod(const std::filesystem::path& mods_root, std::string_view name);

// The folder where games keep their saved entries; it lies among the mods but is never one.
inline constexpr std::string_view storage_folder_name = "storage";

// The sub-folders that are mods, sorted by their bytes: list_subdirs_sorted without the storage
// folder, so env.ts, commits and the agent's edits never land among the saved entries. An
// unreadable mods folder holds none.
std::vector<std::string> list_mod_folders(const std::filesystem::path& mods_root);

// The name a module file loads under: the mod whose folder holds it, at any depth
// (mods/<name>/main.wasm and mods/<name>/build/game.wasm both load as <name>), else the file's
// stem, else "mod". So two mods whose entries share a name load side by side, each as itself.
// Links are followed where the path exists; the storage folder and hidden folders hold no mod.
std::string module_load_name(const std::filesystem::path& mods_root, const std::filesystem::path& module);

// Standalone run: the mods folder is read-only. The first sorted sub-folder, or "default".
std::string standalone_active_mod(const std::filesystem::path& mods_root);

// What the storage root depends on besides the mods folder.
struct StorageRootEnv {
    std::optional<std::string> standalone_data_dir;  // QUORVANE_STANDALONE_DATA_DIR
    std::optional<std::string> app_data;             // APPDATA
};
StorageRootEnv storage_root_env();

// Standalone runs keep their data per app id; a normal run keeps it in mods/storage.
std::filesystem::path resolve_storage_root(const std::filesystem::path& mods_root,
                                           const std::optional<std::string>& app_id, const StorageRootEnv& env);

// The provider key files, beside the Anthropic one.
struct KeyFilePaths {
    std::string anthropic;
    std::string openai;
    std::string elevenlabs;
    std::string openrouter;
    std::string gemini;
};
KeyFilePaths key_file_paths(const std::string& anthropic_key_path);

}  // namespace quorvane::host

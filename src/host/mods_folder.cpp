/*
 * Decides which sub-folder of the mods folder is the active mod, and derives load names, data
 * folders and key file paths. A normal start runs prepare_mods_folder, which moves loose files
 * before it lists the folders, so the folder they land in can be chosen at once. A standalone
 * start runs standalone_active_mod, which reads the same list and writes nothing. Both fall back
 * to the default name when the list is empty.
 */
#include "host/mods_folder.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "core/env.h"
#include "core/list_subdirs.h"
#include "core/log.h"
#include "core/read_file.h"
#include "core/root_paths.h"
#include "core/utf8.h"
#include "host/mod_scaffold.h"

namespace quorvane::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "runtime::wasm";
constexpr std::string_view default_mod = "default";
// .active holds one folder name; anything longer is not ours.
constexpr uint64_t max_active_file_bytes = 4096;

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(ws);
    return std::string(s.substr(first, last - first + 1));
}

void move_loose_files(const fs::path& mods_root) {
    std::error_code ec;
    fs::directory_iterator it(mods_root, ec);
    if (ec) return;
    // Paths are gathered first and renamed afterwards, because a directory iterator may or may not
    // see entries that change while it walks.
    std::vector<fs::path> loose;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        // Dot files stay where they are; .active itself must remain in the mods folder to be
        // found.
        if (name.empty() || name.front() == '.') continue;
        std::error_code status_ec;
        if (!it->is_regular_file(status_ec) || status_ec) continue;
        loose.push_back(it->path());
    }
    bool moved = false;
    for (const auto& file : loose) {
        std::error_code move_ec;
        // An existing folder is no error here, and the rename resets move_ec, so only the rename's
        // outcome counts.
        fs::create_directory(mods_root / default_mod, move_ec);
        fs::rename(file, mods_root / default_mod / file.filename(), move_ec);
        if (!move_ec) moved = true;
    }
    if (moved) log::info(log_target, "migrated loose mods/ files into mods/{}/", default_mod);
}

}  // namespace

std::string module_load_name(const fs::path& mods_root, const fs::path& module) {
    auto stem_name = [&] {
        const std::string stem = module.stem().string();
        return stem.empty() || !core::is_valid_utf8(stem) ? std::string("mod") : stem;
    };
    // Both paths are resolved before they are compared, so a relative spelling or a link on either
    // side still yields the same mod.
    auto root = core::canonicalize_lenient(mods_root);
    auto file = core::canonicalize_lenient(module);
    if (!root || !file || !core::lies_within(*file, *root)) return stem_name();
    // For mods/snake/build/game.wasm this is snake/build/game.wasm, whose first part, snake, is
    // the name. For mods/game.wasm it is the single part game.wasm, so the stem, game, is used
    // instead.
    const fs::path inside = file->lexically_relative(*root);
    auto part = inside.begin();
    if (part == inside.end()) return stem_name();
    const std::string folder = part->string();
    // A file straight in the mods folder lies in no mod's folder.
    if (std::next(part) == inside.end()) return stem_name();
    if (folder.empty() || folder.front() == '.' || folder == storage_folder_name || !core::is_valid_utf8(folder))
        return stem_name();
    return folder;
}

std::vector<std::string> list_mod_folders(const fs::path& mods_root) {
    auto names = core::list_subdirs_sorted(mods_root);
    std::erase(names, std::string(storage_folder_name));
    return names;
}

std::string prepare_mods_folder(const fs::path& mods_root) {
    std::error_code ec;
    fs::create_directories(mods_root, ec);
    move_loose_files(mods_root);

    auto names = list_mod_folders(mods_root);
    // Trimmed because a name saved from a text editor often ends in a line break, which would
    // match no folder. A missing or unreadable file counts as no wish.
    std::string wanted = trim(core::read_regular_file(mods_root / ".active", max_active_file_bytes).value_or(""));
    std::string active;
    if (!wanted.empty() && std::find(names.begin(), names.end(), wanted) != names.end())
        active = wanted;
    else
        active = names.empty() ? std::string(default_mod) : names.front();

    fs::path folder = mods_root / active;
    // Matters when no mod exists yet and the default name was chosen; for a listed folder it
    // changes nothing.
    fs::create_directory(folder, ec);
    (void)write_active_mod(mods_root, active);
    // A mods folder we cannot write still runs.
    (void)write_mod_files(folder);
    log::info(log_target, "active mod: {}", active);
    return active;
}

Result<void> write_active_mod(const fs::path& mods_root, std::string_view name) {
    std::error_code ec;
    fs::create_directories(mods_root, ec);
    // An existing folder leaves ec clear, so this returns only when the folder could not be made.
    if (ec) return Error::from_errno(ec.value(), "creating " + mods_root.string());
    return core::save_atomic(mods_root / ".active",
                             core::text_bytes(name));
}

std::string standalone_active_mod(const fs::path& mods_root) {
    auto names = list_mod_folders(mods_root);
    // The default name is returned even when no such folder exists; nothing is created for it.
    std::string active = names.empty() ? std::string(default_mod) : names.front();
    log::info(log_target, "standalone resources: read-only; active mod: {}", active);
    return active;
}

StorageRootEnv storage_root_env() {
    return {core::env_value("QUORVANE_STANDALONE_DATA_DIR"), core::env_value("APPDATA")};
}

fs::path resolve_storage_root(const fs::path& mods_root, const std::optional<std::string>& app_id,
                              const StorageRootEnv& env) {
    if (!app_id) return mods_root / "storage";
    // A value of nothing but blanks counts as unset and falls through to the next choice.
    if (env.standalone_data_dir && !trim(*env.standalone_data_dir).empty())
        return fs::path(*env.standalone_data_dir) / *app_id;
    if (env.app_data) return fs::path(*env.app_data) / *app_id;
    // With mods in /app/mods and the id demo, this gives /app/data/demo. A bare "mods" has no
    // parent, so "." stands in and the result is ./data/demo.
    fs::path parent = mods_root.parent_path();
    if (parent.empty()) parent = ".";
    return parent / "data" / *app_id;
}

KeyFilePaths key_file_paths(const std::string& anthropic_key_path) {
    fs::path folder = fs::path(anthropic_key_path).parent_path();
    // A bare file name has no parent; "." keeps the other key files beside it in the working
    // directory.
    if (folder.empty()) folder = ".";
    return {anthropic_key_path, (folder / ".openai_key.enc").string(), (folder / ".elevenlabs_key.enc").string(),
            (folder / ".openrouter_key.enc").string(), (folder / ".gemini_key.enc").string()};
}

}  // namespace quorvane::host

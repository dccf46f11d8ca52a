/*
 * Takes a game from a typed or stacked name to a running module: the name is normalised, its
 * module found under the mods folder, the libraries it declares loaded, then the module itself.
 * Push and pop change the back stack and the location string together, while opening a game leaves
 * both alone, so callers pair the two steps. The module is read into memory before the menu and
 * the running game are taken down, so a missing one costs nothing. Recording the active mod,
 * reading storage text and the hidden-game check sit beside this path.
 */
#include "shell/navigation.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "agent/command_channel.h"
#include "core/ascii.h"
#include "core/bytes.h"
#include "core/log.h"
#include "core/log_escape.h"
#include "core/read_file.h"
#include "core/root_paths.h"
#include "core/utf8.h"
#include "gpu/render_targets.h"
#include "host/guest_host.h"
#include "host/guest_world.h"
#include "host/host_state.h"
#include "host/mods_folder.h"
#include "host/storage_functions.h"
#include "shell/app.h"
#include "shell/frame.h"
#include "shell/gpu_tables.h"
#include "shell/mod_selector.h"
#include "toolchain/mod_tree.h"
#include "toolchain/project_paths.h"

namespace quorvane::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "runtime";

// Leaving out '.', ':' and both slashes means a name made of these bytes is one path component.
// Upper case is absent because names are lowered before this test.
bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A storage key is relative and made of plain names and "."; both slashes separate, so a key
// written for either platform's separator is judged the same way.
bool usable_storage_key(std::string_view key) {
    // The empty test must come first: front() on an empty view is undefined.
    if (key.empty() || key.front() == '/' || key.front() == '\\' || core::has_parent_component(key)) return false;
    // A colon would make a drive prefix or a stream name on the desktop systems that have them.
    return key.find(':') == std::string_view::npos;
}

// A byte search, not a parse of the module: "mod_update" counts wherever in the file it stands.
bool holds_game(std::string_view bytes) {
    return bytes.size() >= min_game_module_bytes && bytes.find("mod_update") != std::string_view::npos;
}

// An unreadable file, one over the size limit and one that is no game all give nullopt; callers
// cannot tell them apart.
std::optional<std::string> read_module(const fs::path& file, bool must_be_a_game) {
    Result<std::string> bytes = core::read_regular_file(file, max_game_module_bytes);
    if (!bytes || (must_be_a_game && !holds_game(*bytes))) return std::nullopt;
    return std::move(bytes).value();
}

}  // namespace

// " ##Moon-Run " becomes "moon-run", while "# moon" is refused because the trim runs before the
// '#'s are stripped. An accepted game name normalises to itself, so other code checks a name by
// comparing it with its normalised form.
std::optional<std::string> normalize_game_name(std::string_view text) {
    std::string_view rest = core::trim_unicode(text);
    while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    if (rest.empty()) return std::string(menu_location);
    if (rest.size() > max_game_name_bytes) return std::nullopt;
    std::string name = core::ascii_lower(rest);
    if (!std::all_of(name.begin(), name.end(), is_name_byte)) return std::nullopt;
    return name;
}

NavStack nav_stack(App& app) { return NavStack{app.core().nav, app.nav_location}; }

std::string nav_top(const std::vector<std::string>& entries) {
    return entries.empty() ? std::string(menu_location) : entries.back();
}

// False means the stack is unchanged: the name was unusable or already on top. With "pong" on top,
// "#Pong" is refused, and so is the menu on an empty stack, which counts as being at the menu.
bool nav_push(NavStack stack, std::string_view name) {
    std::optional<std::string> normalized = normalize_game_name(name);
    if (!normalized) return false;
    if (*normalized == nav_top(stack.entries)) return false;
    // Copied here and moved below; the other order would push a moved-from string.
    stack.entries.push_back(*normalized);
    stack.location = std::move(*normalized);
    return true;
}

// Going back needs an entry to land on: {a, b} becomes {a} and gives a, while {a} stays as it is
// and gives nullopt, which navigate_back turns into a return to the menu.
std::optional<std::string> nav_pop(NavStack stack) {
    if (stack.entries.size() < 2) return std::nullopt;
    stack.entries.pop_back();
    stack.location = stack.entries.back();
    return stack.entries.back();
}

void navigate_back(App& app) {
    if (std::optional<std::string> previous = nav_pop(nav_stack(app))) {
        // open_game_by_name logs why a game could not be opened. A missing module leaves the
        // running game as it was; one that failed to load has already replaced it, and a screen
        // with neither a game nor the menu would be a dead end.
        if (!open_game_by_name(app, *previous) && !app.menu && app.world().mods.empty() && !app.single_app)
            return_to_menu(app);
        return;
    }
    return_to_menu(app);
}

// The mods go first, so the prune calls see the host's shaders as the unload left them. Without a
// GPU there are no pipelines to prune.
void unload_running_game(App& app) {
    host::unload_all_mods(app.world());
    if (app.gpu) {
        gpu::prune_custom_shader_pipelines(*app.gpu, HostShaderView(app.host()));
        gpu::prune_compute_pipelines(*app.gpu, HostComputeShaderView(app.host()));
    }
    app.core().own_chrome = false;
}

// For "pong" the first try is "pong/build/pong.wasm". A file there that fails built_rule does not
// end the search; the mod's own build output is tried next.
std::optional<GameModule> find_game_module(const fs::path& mods_root, std::string_view name, BuiltModule built_rule) {
    const std::string built = fmt::format("{}/build/{}.wasm", name, name);
    if (std::optional<std::string> bytes = read_module(mods_root / built, built_rule == BuiltModule::MustBeAGame))
        return GameModule{built, std::move(*bytes)};
    // Where the mod's build puts its module: the entry it would build, and that entry's output,
    // which must lie inside the folder however the mod's files name it.
    const fs::path folder = mods_root / std::string(name);
    const std::optional<std::string> entry = toolchain::find_entry_file(folder);
    if (!entry) return std::nullopt;
    const std::string output = toolchain::find_wasm_output(folder, *entry);
    Result<fs::path> file = toolchain::resolve_mod_path(folder, output);
    if (!file) return std::nullopt;
    // The game test applies here whatever built_rule says, so a library without "mod_update" is
    // found just at the fixed build path.
    std::optional<std::string> bytes = read_module(*file, true);
    if (!bytes) return std::nullopt;
    return GameModule{fmt::format("{}/{}", name, fs::path(output).lexically_normal().generic_string()), std::move(*bytes)};
}

namespace {

// Libraries that name libraries go at most this deep; a longer chain is taken for a loop.
constexpr size_t max_library_depth = 16;

// `visiting` is the chain from the game down to the library being walked. It starts with the
// game's name, so a library that names the game back is caught as a loop.
struct LibraryWalk {
    host::GuestHost& guests;
    const fs::path& mods_root;
    std::vector<std::string> visiting;
};

bool is_loaded(host::GuestHost& guests, std::string_view name) {
    const auto& mods = guests.guest_world().mods;
    return std::any_of(mods.begin(), mods.end(), [&](const host::LoadedMod& mod) { return mod.name == name; });
}

// Depth first: a library's own libraries load before it. If a game needs a and b, and both need c,
// the order is c, a, b, and b's need for c is met by the is_loaded test. An error stops the walk
// at once and leaves the libraries loaded so far in the world.
Result<void> load_libraries(LibraryWalk& walk, std::string_view user, const std::vector<std::string>& names) {
    for (const std::string& lib : names) {
        if (normalize_game_name(lib) != std::optional<std::string>(lib) || lib == menu_location ||
            lib == storage_folder_name)
            return Error::msg("'{}' names a library '{}' that is no mod folder name", user, core::loggable_text(lib, max_game_name_bytes, core::CutMark::Ellipsis));
        if (is_loaded(walk.guests, lib)) continue;
        // The game takes one of the 16 places, so a chain of 15 libraries below it passes and the
        // next one down is refused, with the same message as a true loop.
        if (std::find(walk.visiting.begin(), walk.visiting.end(), lib) != walk.visiting.end() ||
            walk.visiting.size() >= max_library_depth)
            return Error::msg("circular dependency detected involving: {}", lib);
        walk.visiting.push_back(lib);
        if (std::optional<std::vector<std::string>> own = toolchain::declared_deps(walk.mods_root / lib))
            TRY(load_libraries(walk, lib, *own));
        // Popped once its own libraries are done, so a sibling that names it later is not mistaken
        // for a loop.
        walk.visiting.pop_back();
        std::optional<GameModule> module = find_game_module(walk.mods_root, lib, BuiltModule::AnyFile);
        if (!module) return Error::msg("library '{}' of '{}' is not built: build it first", lib, user);
        TRY_CTX(host::load_mod_bytes(walk.guests, lib, core::text_bytes(module->bytes)), "library '{}' of '{}'", lib,
                user);
        log::info(log_target, "loaded library '{}' for '{}'", lib, user);
    }
    return ok();
}

}  // namespace

Result<void> load_game_module(host::GuestHost& guests, const fs::path& mods_root, std::string_view name,
                              const fs::path& module, std::span<const uint8_t> bytes) {
    // The path serves to find the declared libraries; the code that runs comes from `bytes`,
    // already read by the caller.
    const host::DeclaredDeps deps = toolchain::module_load(mods_root, module, {}).deps;
    if (deps && !deps->empty()) {
        LibraryWalk walk{guests, mods_root, {std::string(name)}};
        TRY(load_libraries(walk, name, *deps));
    }
    return host::load_mod_bytes(guests, name, bytes);
}

Result<void> open_game_by_name(App& app, std::string_view name) {
    if (name == menu_location) {
        if (!app.menu) return_to_menu(app);
        return ok();
    }
    // Callers pass normalised names; anything else must not become a path under the mods folder.
    // The storage folder holds the mods' entries, never a game.
    if (normalize_game_name(name) != std::optional<std::string>(std::string(name)) || name == storage_folder_name) {
        log::error(log_target, "no game called '{}' to open", name);
        return Error::msg("no game called '{}' to open", name);
    }
    // A module in the build folder is tried whatever it holds, so a broken one says why.
    std::optional<GameModule> game = find_game_module(app.host().mods_root, name, BuiltModule::AnyFile);
    if (!game) {
        log::error(log_target, "no game called '{}' to open", name);
        return Error::msg("no game called '{}' to open", name);
    }
    // From here on a failed load does not bring back the menu or the old game; navigate_back
    // checks for that state after a failure.
    app.menu.reset();
    if (!app.world().mods.empty()) log::info(log_target, "navigation: replacing loaded game with '{}'", name);
    unload_running_game(app);
    // Set before the load, so code reached during it finds the new name in active_mod_name. The
    // name stays set if the load fails.
    set_current_mod(app.host(), name);
    Result<void> loaded = load_game_module(app.core(), app.host().mods_root, name,
                                           fs::path(app.host().mods_root) / game->path, core::text_bytes(game->bytes));
    if (!loaded) {
        log::error(log_target, "could not open '{}': {}", name, loaded.error().to_string());
        // The console quotes this: the load's outermost message, its causes only in the line above.
        return Error::msg("could not open '{}': {}", name, loaded.error().message());
    }
    log::info(log_target, "navigated to '{}'", name);
    return ok();
}

namespace {

// With an app_id nothing is written to the mods folder. A failed write is logged and the switch
// goes on in memory. Clearing the paste queue keeps text queued under the previous mod from
// reaching the next.
void record_current_mod(host::HostState& state, std::string_view name) {
    if (!state.app_id)
        if (auto written = host::write_active_mod(state.mods_root, name); !written)
            log::debug(log_target, "could not record '{}' as the active mod: {}", name, written.error());
    state.paste_queue.clear();
    state.active_mod_name = std::string(name);
}

}  // namespace

void set_current_mod(host::HostState& state, std::string_view name) {
    record_current_mod(state, name);
    if (state.agent) agent::agent_set_active_mod(*state.agent, name);
}

// The reverse of set_current_mod: the name comes from the agent, so it is recorded without being
// sent back. The running game is not changed.
void follow_agent_mod(App& app) {
    host::HostState& state = app.host();
    if (!state.agent) return;
    const std::optional<std::string> mod = agent::agent_mod_to_follow(*state.agent);
    // Without the equality test, repeated calls would rewrite the record and empty the paste queue
    // though nothing had changed.
    if (!mod || *mod == state.active_mod_name) return;
    record_current_mod(state, *mod);
    log::info(log_target, "active mod: '{}', the agent's", *mod);
}

std::optional<std::string> read_storage_file(const host::HostState& state, std::string_view key) {
    if (!usable_storage_key(key)) return std::nullopt;
    auto bytes = host::read_storage_file(state.storage_root, key, max_storage_entry_read_bytes);
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    // Text that sanitising would alter is refused, not repaired, so the caller gets exactly what
    // was stored or nothing.
    if (core::sanitize_utf8(text) != text) return std::nullopt;
    return text;
}

bool is_hidden_game(std::string_view name) {
    const auto& hidden = product_menu_data().hidden_ids;
    return std::find(hidden.begin(), hidden.end(), name) != hidden.end();
}

// An unusable name is not blocked here; opening it fails by itself. The mods folder is asked last,
// for a hidden game while games_unlocked is still false, and the answer is not kept, so a later
// call asks again.
bool navigation_blocked(App& app, std::string_view text) {
    std::optional<std::string> name = normalize_game_name(text);
    if (!name || app.single_app || !is_hidden_game(*name)) return false;
    if (app.core().games_unlocked) return false;
    return !host::games_menu_unlocked(app.host().mods_root);
}

}  // namespace quorvane::shell

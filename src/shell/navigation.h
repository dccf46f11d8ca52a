#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// Moving between the games menu and games by name, like a browser between addresses: every game
// opened is pushed on a stack whose bottom is the menu ("games"), and back pops it. Also the
// current mod, the hidden-game test and the guarded read of storage entries. Frame thread only.
namespace quorvane::host {
struct HostState;
class GuestHost;
}

namespace quorvane::shell {

class App;

// The name that stands for the games menu.
inline constexpr std::string_view menu_location = "games";
constexpr size_t max_game_name_bytes = 64;
// Checked before a game's module is read whole.
constexpr uint64_t max_game_module_bytes = 512ull * 1024 * 1024;
// A module shorter than this cannot hold a game.
constexpr uint64_t min_game_module_bytes = 10;
// Checked before a storage entry is read whole.
constexpr uint64_t max_storage_entry_read_bytes = 64ull * 1024 * 1024;

// Lower-case ASCII letters, digits, '_' and '-', at most 64 bytes, after trimming blanks and
// skipping leading '#'. Nothing left gives "games"; anything else unusable gives no name.
std::optional<std::string> normalize_game_name(std::string_view text);

// The stack as the navigation operations see it: the App's entries (oldest first, the top is the
// current game) and its location text.
struct NavStack {
    std::vector<std::string>& entries;
    std::optional<std::string>& location;
};
NavStack nav_stack(App&);
// "games" when the stack is empty.
std::string nav_top(const std::vector<std::string>& entries);
// Pushes the normalised name unless it is unusable or already on top; true when it pushed.
bool nav_push(NavStack stack, std::string_view name);
// The new top after dropping the old one; nothing (and no change) below two entries.
std::optional<std::string> nav_pop(NavStack stack);

// Back one step: with two or more names, drop the top and open the game below it; otherwise, or
// when that game failed to load after the running one was unloaded, return to the games menu.
void navigate_back(App&);

// The game a mod folder holds: its module "<name>/build/<name>.wasm" when that is a game (or,
// with BuiltModule::AnyFile, any file that can be read there), else the module the mod's own
// build writes (the output of its entry source, inside the folder), as the agent's mods are
// built. A module is a game when it has at least min_game_module_bytes and names "mod_update"
// anywhere. Nothing when neither is one.
struct GameModule {
    std::string path;   // relative to the mods folder, with "/" between the parts
    std::string bytes;  // the whole module
};
enum class BuiltModule { MustBeAGame, AnyFile };
std::optional<GameModule> find_game_module(const std::filesystem::path& mods_root, std::string_view name,
                                           BuiltModule built = BuiltModule::MustBeAGame);

// Loads a game's module as a /run would: first the library mods its source's "// @deps:" line
// names (when the module lies in its mod's folder), each after the libraries of its own line and
// each once; one already loaded stays. The error names the library that could not be loaded.
Result<void> load_game_module(host::GuestHost&, const std::filesystem::path& mods_root, std::string_view name,
                              const std::filesystem::path& module, std::span<const uint8_t> bytes);

// Opens `name` ("games" for the menu) without touching the stack. A game is read where
// find_game_module finds it; when it cannot be read nothing changes and the running game
// stays. The error says why the game is not running (also logged); after a failed load the
// previous game is already gone.
Result<void> open_game_by_name(App&, std::string_view name);

// Unloads every mod, prunes custom-shader pipelines when a GPU state exists, clears own chrome.
void unload_running_game(App&);

// Records `name` as the running game: ".active" in the mods folder (not for a standalone app),
// pastes queued for the previous game dropped, the host's current mod name, and the agent's
// target.
void set_current_mod(host::HostState&, std::string_view name);

// The console's active mod follows the agent when the agent switched to a mod of its own accord
// (new_mod, set_active_mod, a resumed session) and has taken every switch the host sent it: the
// same records as set_current_mod, but nothing is sent back. Once per frame, before the guests'
// update.
void follow_agent_mod(App&);

// The storage entry at a relative key under the storage root, as UTF-8 text; nothing for a key
// that is absolute or climbs out ("..", a root, a drive prefix), or a file that cannot be read
// or is not UTF-8.
std::optional<std::string> read_storage_file(const host::HostState&, std::string_view key);

// The games hidden from the menu until the hidden-games lock opens (exact, case-sensitive).
bool is_hidden_game(std::string_view name);

// Whether opening `text` is refused: it names a hidden game, no app id was given, and the lock is
// shut for this run and in the persisted marker.
bool navigation_blocked(App&, std::string_view text);

}  // namespace quorvane::shell

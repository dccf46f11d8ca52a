#include "shell/game_open.h"

#include <filesystem>
#include <system_error>

#include "core/bytes.h"
#include "core/log.h"
#include "core/read_file.h"
#include "host/guest_host.h"
#include "host/guest_world.h"
#include "host/host_state.h"
#include "shell/app.h"
#include "shell/mod_selector.h"
#include "shell/navigation.h"
#include "shell/shell_seams.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view log_target = "runtime";

// The module whole, or why not in the words the log line uses.
std::optional<std::string> read_module(const fs::path& file, std::string& error) {
    core::ReadFileFailure why;
    auto bytes = core::read_regular_file(file, max_game_module_bytes, &why);
    if (bytes.ok()) return std::move(bytes).value();
    switch (why.cause) {
        case core::ReadFileFailure::Cause::NotRegular: error = "not a file"; break;
        case core::ReadFileFailure::Cause::TooLarge:
            error = fmt::format("{} bytes; the limit is {}", why.size, max_game_module_bytes);
            break;
        default: error = why.err != 0 ? std::error_code(why.err, std::generic_category()).message() : "could not be read";
    }
    return std::nullopt;
}

}  // namespace

void open_game(App& app, const OpenGame& game) {
    const fs::path module = fs::path(app.host().mods_root) / game.module_path;
    std::string error;
    std::optional<std::string> bytes = read_module(module, error);
    if (!bytes) {
        // Removed since the menu was built: the menu shows what is there now.
        log::error(log_target, "selector: '{}' is no longer installed: {}", game.name, error);
        build_mod_selector(app);
        return;
    }
    set_floating_screen(!game.room_view);
    const bool pushed = nav_push(nav_stack(app), game.name);
    app.menu.reset();
    set_current_mod(app.host(), game.name);
    Result<void> loaded = load_game_module(app.core(), app.host().mods_root, game.name, module, core::text_bytes(*bytes));
    if (!loaded) {
        log::error(log_target, "selector: failed to load '{}': {}", game.name, loaded.error().to_string());
        // No game runs: back to the menu, with the stack as it was before the attempt.
        if (pushed) nav_pop(nav_stack(app));
        if (!app.world().mods.empty()) unload_running_game(app);
        build_mod_selector(app);
        return;
    }
    log::info(log_target, "selector: loaded mod '{}'", game.name);
    // The Enter that opened it was the menu's: the game sees it up until it is pressed again.
    app.input.held_keys.hide_held_presses();
}

}  // namespace quorvane::shell

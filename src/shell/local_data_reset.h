#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "gpu/draw_op.h"
#include "shell/menu_layout.h"
#include "shell/menu_update.h"

// Erasing what the games stored on this device, behind the "Reset data" confirmation: the dialog,
// the erase of the storage folder and the unlock marker, and the dialog's drawing. The erase
// touches only a folder that exists for game data alone, removes links as links and never
// crosses into another file system. Frame thread only.
namespace quorvane::shell {

class App;
struct ModSelector;

// Folders nested deeper than this below the storage folder are not erased (nor counted).
constexpr int max_reset_depth = 128;
constexpr size_t max_app_id_bytes = 64;

// An app id names its data folder: 1 to 64 ASCII letters, digits, '.', '_' or '-', not
// starting with '.'.
bool usable_app_id(std::string_view app_id);

// Where an erase may act, and the folders it must never take with it.
struct ResetPlaces {
    std::filesystem::path storage_root;
    std::filesystem::path mods_root;
    std::optional<std::string> app_id;               // a standalone app's data folder is named by it
    std::vector<std::filesystem::path> keep;         // the home folder, the executable's folder
};
ResetPlaces reset_places(App&);

// Ok when the storage root is the dedicated data folder: exactly "<mods>/storage", or
// "<data dir>/<app id>" for a standalone app; a real folder, not a link (or not there at all);
// and neither one of the kept folders or the mods folder nor above one of them.
Result<void> check_dedicated_data_folder(const ResetPlaces&);

// The files (every entry that is not a folder, links included) below `folder`; a folder that
// cannot be listed counts 0.
size_t count_files_recursive(const std::filesystem::path& folder);

// The marker and everything in the storage root; the number of files removed, with the log
// lines of each failure and of the total. A root that is not a dedicated data folder loses nothing.
size_t erase_local_data(const ResetPlaces&);

void open_reset_dialog(ModSelector&);
// The step of update_menu while the dialog is open.
MenuAction reset_dialog_step(ModSelector&, const MenuFrameInput&);
// The erase, then the lock shut for this run and the menu built afresh.
void confirm_erase(App&);

// Appends the dialog while it is open, after dropping every text record already in `out`.
void draw_reset_dialog(const ModSelector&, std::vector<gpu::DrawOp>& out, uint32_t width, uint32_t height,
                       const TextMetrics&);

}  // namespace quorvane::shell

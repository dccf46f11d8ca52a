#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/log_escape.h"
#include "core/result.h"

namespace quorvane::host {

struct ConfinedPath {
    std::filesystem::path path;   // the canonical root, then the guest text resolved through what exists
    bool exists = false;
};

// Resolves a path a mod gave (textures, fonts, sounds) under `root`, the mods folder. Refuses
// empty, absolute and drive- or root-prefixed paths, ".." components (with either slash) and
// NUL bytes; the path resolved through the links that exist must still lie under the canonical
// root (core::resolve_within_root), so a link cannot lead out either. Touches only file metadata.
Result<ConfinedPath> confine_guest_path(const std::filesystem::path& root, std::string_view guest_path);

// Where a mod's files are looked for: the mods folder, then the active mod's folder in it.
struct ModFolders {
    std::filesystem::path mods_root;
    std::string_view active_mod_name;   // empty: only the mods folder
};

// What a look-up takes as found.
enum class ModEntry {
    RegularFile,  // textures and fonts: a folder or a FIFO is not there for them
    AnyKind,      // sounds: the loader reads what is there and reports what it is
};

// The file a mod names for a texture, sound or font: `guest_path` under the mods folder, else
// under the active mod's folder, each confined (links followed) to the folder it is looked up
// in. An error is a refusal (the text rules above, or a link leading out); none: nothing of the
// kind `accept` takes.
Result<std::optional<std::filesystem::path>> find_mod_file(const ModFolders& folders, std::string_view guest_path,
                                                           ModEntry accept = ModEntry::RegularFile);

// Guest text made safe for one log line: control characters and invalid UTF-8 bytes escaped as
// \xNN, cut at a character boundary to at most `max_bytes` of the input.
inline std::string loggable_guest_text(std::string_view text, size_t max_bytes = 200) {
    return core::loggable_text(text, max_bytes);
}

}  // namespace quorvane::host

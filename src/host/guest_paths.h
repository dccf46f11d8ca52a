#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/log_escape.h"
#include "core/result.h"

namespace quorvane::host {

struct ConfinedPath {
    std::filesystem::path path;   // canonical (links followed) when the file exists, else root / guest text
    bool exists = false;
};

// Resolves a path a mod gave (textures, fonts, sounds) under `root`, the mods folder. Refuses
// empty, absolute and drive- or root-prefixed paths, ".." components (with either slash) and
// NUL bytes; when the file exists, its canonical form must still lie under the canonical root,
// so a link cannot lead out either. Touches only file metadata.
Result<ConfinedPath> confine_guest_path(const std::filesystem::path& root, std::string_view guest_path);

// Guest text made safe for one log line: control characters and invalid UTF-8 bytes escaped as
// \xNN, cut at a character boundary to at most `max_bytes` of the input.
inline std::string loggable_guest_text(std::string_view text, size_t max_bytes = 200) {
    return core::loggable_text(text, max_bytes);
}

}  // namespace quorvane::host

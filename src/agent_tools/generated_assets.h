#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/atomic_file.h"

namespace quorvane::agent_tools {

// Numbered names stop here: "cat_9999.png" is the last one tried.
constexpr int max_generated_name_number = 9999;
// The longest file name a folder entry may have, in bytes.
constexpr size_t max_generated_name_bytes = 255;

// Saves the bytes of a generated image or sound as a new file in `assets/<category>` of the mod
// folder ("images" or "sounds"), created when missing. The file keeps `file_name` when nothing
// holds that name, else takes the first free one of "cat_2.png", "cat_3.png" … An existing entry
// is never replaced, not even one that appears while the file is written. Returns the path
// relative to the mod folder with "/" between its parts ("assets/images/cat_2.png"), or nothing
// when the file cannot be saved: a name that is not one plain entry (a "/", "\", ":", NUL or
// other control byte, "." or "..", empty, over 255 bytes, a name git keeps for its repository
// such as ".git"), a folder that leads out of the mod
// through a link, no free name, or a failed write, after which no staging file is left. The fault
// hook lets tests fail or race each step of the write.
std::optional<std::string> save_generated_asset(const std::filesystem::path& mod_dir, std::string_view category,
                                                std::string_view file_name, std::span<const uint8_t> bytes,
                                                const core::SaveFault& fault = {});

}  // namespace quorvane::agent_tools

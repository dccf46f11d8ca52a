#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/atomic_file.h"
#include "privileged/calling.h"

// The assets module: the pictures, fonts and sounds of the active mod, in its folders
// assets/images, assets/fonts and assets/sounds. The active mod's folder is the mods folder
// joined with the active mod's name (the mods folder itself when no mod is active). The import's
// dialog holds the frame until the user answers.
namespace quorvane::privileged {

// A file name's stem is cut to this many bytes (at a character boundary) before it is saved.
constexpr size_t max_asset_stem_bytes = 200;
// The last number tried for a taken name: "cat_9999.png".
constexpr int max_asset_name_number = 9999;

// Picks a file in a dialog (the category chooses its title, filters and the kind folder: ""
// or "all" decide by the file's extension; "image"/"images", "font"/"fonts" and
// "sound"/"sounds"/"audio" take any file) and copies it into the kind folder under a free
// name: the path "assets/<kind>/<name>" with "/", or 0 when nothing was imported.
int64_t assets_import(PrivilegedCall&, int32_t category_ptr, int32_t category_len);
// The listing of the active mod's assets, one "assets/<kind>/<name> <size>" line per file.
int64_t assets_list(PrivilegedCall&, int32_t category_ptr, int32_t category_len);
// Deletes one file below "assets/" of the active mod (a link itself, never its target): 0, or
// -1 with an error line "asset_delete: {why}".
int32_t assets_delete(PrivilegedCall&, int32_t path_ptr, int32_t path_len);

// The copy step of the import: `picked` read (a regular file within the kind's loader cap,
// whose bytes begin like one of the kind's formats) and saved into `mod_folder`/assets/`kind`
// under its sanitised name, or the first free "_2" … "_9999" form of it, never over an existing
// entry. The path relative to the mod folder with "/", or none (each refusal logged). `fault`
// is for tests: it fails or interleaves a step of the save.
std::optional<std::string> import_asset_file(const std::filesystem::path& mod_folder,
                                             const std::filesystem::path& picked, std::string_view kind,
                                             const core::SaveFault& fault = {});

// The name an imported file is saved under: control characters, "\" and ":" become "_", as
// does a leading "." (a dot name would be hidden from the listing), and the stem is cut to
// max_asset_stem_bytes. The name must be valid UTF-8.
std::string sanitize_asset_name(std::string_view name);

// Whether `bytes` are like a file of the kind ("images", "fonts" or "sounds") that a game's
// loaders read: PNG, JPEG, GIF, BMP or JPEG XL; TrueType, OpenType or a collection; RIFF/WAVE,
// Ogg, or MP3 (an ID3 tag, an MPEG frame, or MPEG frames after other bytes).
bool looks_like_asset(std::string_view kind, std::span<const uint8_t> bytes);

}  // namespace quorvane::privileged

#include "privileged/asset_functions.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "agent_tools/asset_list.h"
#include "core/ascii.h"
#include "audio/sound_decode.h"
#include "core/bytes.h"
#include "core/log_escape.h"
#include "core/read_file.h"
#include "core/utf8.h"
#include "host/font_functions.h"
#include "host/image_decode.h"
#include "host/texture_loader.h"
#include "platform/file_dialog.h"
#include "toolchain/mod_fs.h"
#include "toolchain/project_paths.h"
#include "wasm/guest_memory.h"
#include "wasm/store.h"

namespace quorvane::privileged {
namespace {

namespace fs = std::filesystem;

// How much of a path or a name a log line quotes.
constexpr size_t logged_path_bytes = 300;

using Bytes = std::span<const uint8_t>;

bool starts_with(Bytes bytes, std::string_view magic, size_t at = 0) {
    if (bytes.size() < at + magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), bytes.begin() + at,
                      [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

bool is_image(Bytes b) {
    using namespace std::string_view_literals;
    return starts_with(b, "\x89PNG\r\n\x1a\n"sv) || starts_with(b, "\xFF\xD8\xFF"sv) || starts_with(b, "GIF87a"sv) ||
           starts_with(b, "GIF89a"sv) || starts_with(b, "BM"sv) || host::looks_like_jpeg_xl(b);
}

bool is_font(Bytes b) {
    using namespace std::string_view_literals;
    return starts_with(b, "\0\1\0\0"sv) || starts_with(b, "true"sv) || starts_with(b, "OTTO"sv) ||
           starts_with(b, "ttcf"sv);
}

// Eleven set bits of frame sync, then a version and a layer that are not the reserved values.
bool is_mpeg_frame(Bytes b) {
    if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return false;
    return (b[1] & 0x18) != 0x08 && (b[1] & 0x06) != 0;
}

// What the sound loaders read: WAV, Ogg, and MP3 with or without bytes before its first frame.
bool is_sound(Bytes b) {
    return (starts_with(b, "RIFF") && starts_with(b, "WAVE", 8)) || starts_with(b, "ID3") || is_mpeg_frame(b) ||
           starts_with(b, "OggS") || audio::find_mpeg_audio(b).has_value();
}

struct AssetKind {
    std::string_view folder;
    std::string_view filter_name;  // in the all-kinds dialog
    std::vector<std::string> extensions;
    uint64_t max_bytes;  // the cap of the loader that reads such files in a game
    bool (*matches)(Bytes);
};

const std::array<AssetKind, 3> asset_kinds = {{
    {"images", "Images", {"png", "jxl", "jpg", "jpeg", "bmp", "gif"}, host::max_texture_file_bytes, is_image},
    {"fonts", "Fonts", {"ttf", "otf"}, host::max_font_file_bytes, is_font},
    {"sounds", "Sounds", {"wav", "mp3", "ogg"}, audio::max_sound_file_bytes, is_sound},
}};

const AssetKind* kind_named(std::string_view folder) {
    for (const AssetKind& kind : asset_kinds)
        if (kind.folder == folder) return &kind;
    return nullptr;
}

// The import's category words, matched exactly; an empty kind means the all-kinds dialog.
struct CategoryRow {
    std::string_view category;
    std::string_view kind;
};
constexpr CategoryRow category_rows[] = {{"", ""},           {"all", ""},          {"image", "images"},
                                         {"images", "images"}, {"font", "fonts"},     {"fonts", "fonts"},
                                         {"sound", "sounds"},  {"sounds", "sounds"},  {"audio", "sounds"}};

const CategoryRow* category_row(std::string_view category) {
    for (const CategoryRow& row : category_rows)
        if (row.category == category) return &row;
    return nullptr;
}

// The kind of the all-kinds dialog's pick: its extension (the text after the last dot, or the
// whole name without one), ASCII lower-cased, in one of the kinds' lists.
const AssetKind* kind_by_extension(const fs::path& picked) {
    const std::string name = picked.filename().native();
    if (name.empty() || !core::is_valid_utf8(name)) return nullptr;
    const size_t dot = name.rfind('.');
    const std::string extension = core::ascii_lower(dot == std::string::npos ? name : name.substr(dot + 1));
    if (extension.empty()) return nullptr;
    for (const AssetKind& kind : asset_kinds)
        if (std::find(kind.extensions.begin(), kind.extensions.end(), extension) != kind.extensions.end()) return &kind;
    return nullptr;
}

Result<std::optional<fs::path>> pick_asset(const CategoryRow& row) {
    if (row.kind.empty()) {
        std::vector<platform::FileFilter> filters;
        for (const AssetKind& kind : asset_kinds) filters.push_back({std::string(kind.filter_name), kind.extensions});
        return platform::open_file("Import Asset", filters);
    }
    const AssetKind& kind = *kind_named(row.kind);
    const platform::FileFilter filter{std::string(kind.folder), kind.extensions};
    return platform::open_file(fmt::format("Import {}", kind.folder), std::span(&filter, 1));
}

fs::path mod_folder(const host::HostState& host) { return fs::path(host.mods_root) / host.active_mod_name; }

std::string shown(std::string_view text) { return core::loggable_text(text, logged_path_bytes, core::CutMark::Ellipsis); }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string sanitize_asset_name(std::string_view name) {
    std::string clean;
    for (size_t pos = 0; pos < name.size();) {
        size_t length = 1;
        const char32_t c = core::decode_utf8_at(name, pos, &length);
        if (is_control(c) || c == '\\' || c == ':') clean += '_';
        else clean.append(name.substr(pos, length));
        pos += length;
    }
    if (!clean.empty() && clean.front() == '.') clean.front() = '_';
    // The stem and the extension part at the last dot, as the numbering parts them.
    const size_t dot = clean.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::string(core::utf8_prefix(clean, max_asset_stem_bytes));
    const std::string_view stem = core::utf8_prefix(std::string_view(clean).substr(0, dot), max_asset_stem_bytes);
    return std::string(stem) + clean.substr(dot);
}

bool looks_like_asset(std::string_view kind, std::span<const uint8_t> bytes) {
    const AssetKind* found = kind_named(kind);
    return found != nullptr && found->matches(bytes);
}

namespace {

// The copy step for a known kind: the saved path, or why the file was refused.
Result<std::string> save_asset_copy(const fs::path& mod_folder, const fs::path& picked, const AssetKind& kind,
                                    const core::SaveFault& fault) {
    const std::string kind_dir = fmt::format("assets/{}", kind.folder);
    // Resolved inside the mod, so an assets folder that is a link out of it takes nothing.
    auto folder = toolchain::resolve_mod_path(mod_folder, kind_dir);
    if (!folder) return Error(folder.error().message());
    std::error_code ec;
    fs::create_directories(*folder, ec);
    if (ec) return Error::msg("creating {}: {}", kind_dir, ec.message());
    const std::string name = picked.filename().native();
    if (name.empty() || !core::is_valid_utf8(name)) return Error("its name is not UTF-8");

    // Opened without blocking: a FIFO or a device fails at once instead of holding the frame.
    auto bytes = core::read_regular_file(picked, kind.max_bytes);
    if (!bytes) return Error(bytes.error().message());
    const auto data = core::text_bytes(*bytes);
    if (!kind.matches(data)) return Error::msg("it does not begin like any of the {} formats", kind.folder);

    auto saved = core::save_new_file(*folder, core::numbered_names(sanitize_asset_name(name), max_asset_name_number),
                                     data, fault);
    if (!saved) return Error(saved.error().message());
    return fmt::format("{}/{}", kind_dir, *saved);
}

}  // namespace

std::optional<std::string> import_asset_file(const fs::path& mod_folder, const fs::path& picked, std::string_view kind,
                                             const core::SaveFault& fault) {
    const AssetKind* info = kind_named(kind);
    if (info == nullptr) return std::nullopt;
    Result<std::string> saved = save_asset_copy(mod_folder, picked, *info, fault);
    if (!saved) {
        log::warn(log_target, "asset {} not imported: {}", shown(picked.native()), saved.error().message());
        return std::nullopt;
    }
    return std::move(saved).value();
}

int64_t assets_import(PrivilegedCall& call, int32_t category_ptr, int32_t category_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const CategoryRow* row = category_row(read_guest_string(memory, category_ptr, category_len));
    if (row == nullptr) return 0;
    // The dialog waits for the user while the frame stands still; that is no runaway shell.
    wasm::CallLimitPause pause(call.caller.store());
    auto picked = pick_asset(*row);
    if (!picked) {
        log::warn(log_target, "assets.import: {}", picked.error().message());
        return 0;
    }
    if (!*picked) return 0;
    const AssetKind* kind = row->kind.empty() ? kind_by_extension(**picked) : kind_named(row->kind);
    if (kind == nullptr) return 0;
    auto path = import_asset_file(mod_folder(call.host), **picked, kind->folder);
    if (!path || path->empty()) return 0;
    return call.text(*path);
}

int64_t assets_list(PrivilegedCall& call, int32_t category_ptr, int32_t category_len) {
    auto memory = call.memory();
    if (!memory) return 0;
    const std::string category = read_guest_string(memory, category_ptr, category_len);
    return call.text(agent_tools::list_assets(mod_folder(call.host), category));
}

int32_t assets_delete(PrivilegedCall& call, int32_t path_ptr, int32_t path_len) {
    auto memory = call.memory();
    if (!memory) return -1;
    const bool bad_range = path_ptr < 0 || path_len < 0 || !wasm::GuestView(*memory).fits(path_ptr, path_len);
    if (bad_range && path_len != 0) return -1;
    const std::string path = bad_range ? std::string() : read_guest_string(memory, path_ptr, path_len);
    auto refuse = [](std::string_view why) {
        log::error(log_target, "asset_delete: {}", shown(why));
        return -1;
    };
    if (!path.starts_with("assets/")) return refuse("path must be under assets/");
    const fs::path folder = mod_folder(call.host);
    auto resolved = toolchain::resolve_mod_path(folder, path);
    if (!resolved) return refuse(resolved.error().message());
    std::error_code ec;
    if (!fs::is_regular_file(*resolved, ec)) return refuse(fmt::format("not a file: {}", path));
    // Through the mod's file layer, which removes a link itself and never what it points at.
    toolchain::ModFs files(folder);
    auto removed = files.remove(path);
    if (!removed) return refuse(removed.error().message());
    return 0;
}

}  // namespace quorvane::privileged

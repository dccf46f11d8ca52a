/*
 * Reads, writes and lists files in the active target's folder for the model. A path argument is
 * first resolved against `call.root`; locate_in_target then splits the result into a canonical
 * root and a relative name, and a ModFs made for that one call does the I/O. Content to be written
 * is checked before its path is resolved, so a refused payload never reaches the disk. Refusals
 * and failures come back as ordinary result text, and the dispatcher gets the tools through the
 * row table at the end.
 */
#include "agent_tools/file_tools.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "core/bytes.h"
#include "core/lines.h"
#include "core/root_paths.h"
#include "core/utf8.h"
#include "host/guest_interface.h"
#include "toolchain/file_walk.h"
#include "toolchain/mod_fs.h"
#include "toolchain/project_paths.h"

namespace quorvane::agent_tools {
namespace {

namespace fs = std::filesystem;

// The host functions a mod may declare with @external("env", …) besides those env.ts declares.
constexpr std::array<std::string_view, 42> known_host_imports = {
    "memory",         "abort",          "log_i32",           "frame_begin",        "frame_submit",
    "frame_reuse",    "texture_load",   "texture_load_file", "texture_free",       "texture_info",
    "asset_prefetch", "sound_load",     "sound_free",        "audio_play",         "audio_stop",
    "audio_set_volume", "audio_master_volume", "clipboard_write_text", "shader_compile", "shader_get_builtin",
    "shader_free",    "storage_read",   "storage_write",     "storage_delete",     "font_load",
    "font_free",      "font_get_builtin", "font_metrics",    "measure_text",       "perf_stats",
    "perf_budget",    "window_size",    "guest_log",         "time_now_micros",    "local_datetime",
    "input_snapshot", "host_clear",     "host_play_sound",   "host_spawn_entity",  "host_draw_rect",
    "host_draw_sprite", "host_screen_size",
};

// A model that leaks its own tool-call syntax into a file writes these; tested in this order.
constexpr std::array<std::string_view, 6> tool_markup_markers = {
    "<invoke name=", "<function_calls>", "</function_calls>", "<invoke", "<function_calls", "<parameter",
};

// Compared character for character up to the comma; unknown_env_imports skips blanks only before
// the decorator and after that comma.
constexpr std::string_view external_env_prefix = "@external(\"env\",";

agent::ToolOutcome read_file(ToolContext& call) {
    const std::string path = text_arg_or_empty(call.args, "path");
    auto resolved = toolchain::resolve_mod_path(call.root, path);
    if (!resolved) return fmt::format("Error: {}", resolved.error().message());
    std::error_code ec;
    if (fs::is_directory(*resolved, ec))
        return fmt::format("Error: '{}' is a directory, not a file. Use list_files or glob to see its contents.", path);
    // Shared by the check before the read and the one after it, so both refusals read alike.
    auto too_big = [&](uint64_t size) {
        return fmt::format("Error reading {}: file is {} bytes; read_file returns at most {} bytes (use grep to find "
                           "the part you need)",
                           path, size, max_read_file_bytes);
    };
    // Looked at before the read too, so a huge file is not read whole only to be refused.
    if (const auto size = fs::file_size(*resolved, ec); !ec && size > max_read_file_bytes) return too_big(size);
    // ModFs wants a root and a name below it, while the resolver gives one full path.
    auto at = locate_in_target(call.root, *resolved);
    if (!at) return fmt::format("Error reading {}: {}", path, at.error().message());
    toolchain::ModFs files(at->root);
    auto bytes = files.read(at->relative);
    if (!bytes) return fmt::format("Error reading {}: {}", path, bytes.error().message());
    // A read that succeeds without bytes means the file is missing, which is told apart from a
    // failed read above.
    if (!*bytes) return fmt::format("Error reading {}: No such file or directory", path);
    const std::vector<uint8_t>& data = **bytes;
    // Checked again because the file may have grown since file_size looked, or file_size may
    // itself have failed and skipped the first check.
    if (data.size() > max_read_file_bytes) return too_big(data.size());
    std::string text(data.begin(), data.end());
    if (!core::is_valid_utf8(text)) return fmt::format("Error reading {}: stream did not contain valid UTF-8", path);
    return text;
}

// Either source is enough: the list above or the host's own table of functions for mods.
bool is_declared_import(std::string_view name) {
    if (std::find(known_host_imports.begin(), known_host_imports.end(), name) != known_host_imports.end()) return true;
    return host::find_guest_function(host::GuestText::Mods, name) != nullptr;
}

// The names of `content`'s @external("env", …) lines that no host function answers, in order.
std::vector<std::string> unknown_env_imports(std::string_view content) {
    std::vector<std::string> unknown;
    for (std::string_view line : core::lines(content)) {
        line = core::trim_unicode_start(line);
        if (!line.starts_with(external_env_prefix)) continue;
        std::string_view rest = core::trim_unicode_start(line.substr(external_env_prefix.size()));
        if (!rest.starts_with('"')) continue;
        // For `"foo", "bar")` the closing quote is at 4, so the name is the 3 characters from 1,
        // `foo`. A line whose quote is never closed is passed over.
        const size_t close = rest.find('"', 1);
        if (close == std::string_view::npos) continue;
        const std::string_view name = rest.substr(1, close - 1);
        // Duplicates are kept: a name declared on two lines is reported twice.
        if (!is_declared_import(name)) unknown.emplace_back(name);
    }
    return unknown;
}

agent::ToolOutcome write_file(ToolContext& call) {
    // Blanks around the path are dropped here, so " a.ts " writes `a.ts`; read_file takes its path
    // as given.
    const std::string path(core::trim_unicode(text_arg_or_empty(call.args, "path")));
    if (path.empty() || path == "." || path.ends_with('/'))
        return fmt::format("Error: invalid path '{}' \u2014 must be a file path like 'mymod.ts', not a directory", path);
    const std::string content = text_arg_or_empty(call.args, "content");
    for (std::string_view marker : tool_markup_markers) {
        if (content.find(marker) == std::string::npos) continue;
        return fmt::format(
            "REFUSED: write_file payload contains tool-call markup (`{}`). You leaked your own internal tool syntax "
            "into the file content. Re-emit the file with clean AssemblyScript only \u2014 no `<invoke>`, "
            "`<function_calls>`, or `<*>` tags.",
            marker);
    }
    // Only .ts files can declare host imports; the refusal names all unknown ones at once, in line
    // order.
    if (path.size() > 2 && path.ends_with(".ts")) {
        const std::vector<std::string> unknown = unknown_env_imports(content);
        if (!unknown.empty())
            return fmt::format(
                "REFUSED: {} declares @external(\"env\", ...) for names that don't exist in the host API: {}. Check "
                "env.ts for the full list.",
                path, fmt::join(unknown, ", "));
    }
    auto resolved = toolchain::resolve_mod_write_path(call.root, path, content);
    if (!resolved) return fmt::format("Error: {}", resolved.error().message());
    auto at = locate_in_target(call.root, *resolved);
    if (!at) return fmt::format("Error: {}", at.error().message());
    // Comes after the path checks, so a bad path is reported ahead of an oversized payload.
    if (content.size() > toolchain::max_mod_file_bytes)
        return fmt::format("Error: {} is {} bytes; the limit is {}", path, content.size(),
                           toolchain::max_mod_file_bytes);
    toolchain::ModFs files(at->root);
    if (auto written = files.write(at->relative, core::text_bytes(content)); !written)
        return fmt::format("Error: {}", written.error().message());
    // needs_load is set only here, after the write went through. wrote_files is different:
    // execute_tool sets it for every write_file call that reaches its row, even a refused one.
    agent::ToolOutcome wrote(fmt::format("Wrote {} bytes to {}", content.size(), path));
    wrote.needs_load = true;
    return wrote;
}

// Answers one path per line, relative to the target's folder and with "/" between parts. Folders
// are not listed themselves, so a tree of nothing but empty folders also reads "(empty
// directory)".
agent::ToolOutcome list_files(ToolContext& call) {
    // Every file below the folder, as the searches walk it: dot names and links left out.
    std::vector<fs::path> files;
    toolchain::collect_files(call.root, files);
    std::vector<std::string> paths;
    paths.reserve(files.size());
    for (const fs::path& file : files) paths.push_back(file.lexically_relative(call.root).generic_string());
    // Sorted as text, not as paths: `a-b.ts` comes before `a/b.ts` because "-" is the smaller
    // byte. Without the sort the listing would depend on the order of the walk.
    std::sort(paths.begin(), paths.end());
    std::string listing;
    for (const std::string& path : paths) {
        listing += path;
        listing += '\n';
    }
    return listing.empty() ? std::string("(empty directory)") : listing;
}

// All three need a target, so execute_tool has already found `call.root` to be an existing folder
// when they run.
constexpr ToolRow rows[] = {
    {"read_file", NeedsTarget::Yes, read_file},
    {"write_file", NeedsTarget::Yes, write_file, WritesFiles::Yes},
    {"list_files", NeedsTarget::Yes, list_files},
};

}  // namespace

// `resolved` must already be in canonical form, because lexically_relative compares text only and
// follows no links. With a root `/m` that links to `/real/m`, `/real/m/a/b.ts` gives `/real/m` and
// `a/b.ts`; measured from `/m` it would start with "..".
Result<TargetFile> locate_in_target(const fs::path& root, const fs::path& resolved) {
    const fs::path canonical_root = TRY(core::canonicalize_lenient(root));
    return TargetFile{canonical_root, resolved.lexically_relative(canonical_root).generic_string()};
}

std::span<const ToolRow> file_tool_rows() { return rows; }

}  // namespace quorvane::agent_tools

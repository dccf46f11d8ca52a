#include "toolchain/project_paths.h"

#include <nlohmann/json.hpp>

#include <system_error>

#include "core/read_file.h"
#include "core/root_paths.h"
#include "core/utf8.h"
#include "toolchain/build_args.h"
#include "toolchain/git_names.h"
#include "toolchain/mod_fs.h"

namespace quorvane::toolchain {

namespace fs = std::filesystem;

namespace {

// A build script is a short line; a bigger package.json is not one we read.
constexpr std::uintmax_t max_package_json_bytes = 1u << 20;

bool exists_entry(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// A folder relative to the project that the project's own files may name: no root, no "..".
bool is_inner_folder(const fs::path& relative) {
    return !relative.has_root_path() && !core::has_parent_component(relative.native());
}

}  // namespace

Result<fs::path> resolve_mod_path(const fs::path& root, std::string_view relative) {
    const fs::path rel{std::string(relative)};
    if (rel.is_absolute()) {
        std::string message = "absolute paths not allowed. All file paths must be relative to the mod root.";
        const std::string name = rel.filename().string();
        if (!name.empty() && core::is_valid_utf8(name))
            message += fmt::format(" Try using just the relative path, e.g. \"{}\".", name);
        return Error(ErrorKind::InvalidInput, message);
    }
    // The sandbox's lexical rule, worded for whoever typed the path; an empty path or a "."
    // segment still names the folder itself.
    auto refused = [](std::string message) { return Error(ErrorKind::InvalidInput, std::move(message)); };
    switch (lexical_path_fault(relative)) {
        case PathFault::None:
        case PathFault::Empty:
        case PathFault::PlainSegment: break;
        case PathFault::Absolute:
        case PathFault::Backslash:
            return refused("backslashes not allowed in paths. Use '/' as the separator.");
        case PathFault::DriveLetter:
            return refused("drive letters not allowed in paths. All file paths must be relative to the mod root.");
        case PathFault::NotUtf8: return refused("paths must be valid UTF-8");
        case PathFault::ParentSegment: return refused(fmt::format("'..' not allowed in paths: {}", relative));
        case PathFault::Nul: return refused("NUL bytes not allowed in paths");
    }
    auto resolved = core::resolve_within_root(root, relative);
    if (!resolved.ok())
        return std::move(resolved).error().context(fmt::format("resolve path within {}: {}", root.string(), relative));
    return std::move(resolved).value();
}

Result<fs::path> resolve_mod_write_path(const fs::path& root, std::string_view relative) {
    fs::path resolved = TRY(resolve_mod_path(root, relative));
    const fs::path canonical_root = TRY(core::canonicalize_lenient(root));
    const fs::path inside = resolved.lexically_relative(canonical_root);
    if (names_git_folder(relative) || names_git_folder(inside.generic_string()))
        return Error::of(ErrorKind::InvalidInput,
                         "'.git' not allowed in paths: {}. The history changes only by commits (git_commit).", relative);
    // Each folder on the way, holding what it holds now and the next name of the path: git takes
    // a folder so laid out for a repository wherever it stands, and obeys its config (a command
    // to run at every status), its hooks and its worktree setting.
    fs::path folder = canonical_root;
    fs::path shown;
    for (const fs::path& part : inside) {
        if (part.empty() || part == ".") continue;
        auto holds = [&](std::string_view name) {
            if (name == part.native()) return true;
            std::error_code ec;
            return fs::symlink_status(folder / std::string(name), ec).type() != fs::file_type::not_found && !ec;
        };
        if (is_repository_layout(holds))
            return Error::of(ErrorKind::InvalidInput,
                             "'{}' not allowed: it would lay out {} as a git repository (HEAD beside objects/ and "
                             "refs/), whose config git would obey",
                             relative, shown.empty() ? std::string("the mod's folder") : "the folder " + shown.generic_string());
        folder /= part;
        shown /= part;
    }
    return resolved;
}

Result<void> check_git_content(std::string_view relative, std::string_view content) {
    const std::string_view name = relative.substr(relative.rfind('/') + 1);
    // git reads HEAD as a repository's when it holds "ref: …" or an object id.
    const std::string_view head = core::trim_unicode(content);
    const bool names_id = head.size() >= 40 && head.substr(0, 40).find_first_not_of("0123456789abcdef") == std::string_view::npos;
    if (name == "HEAD" && (head.starts_with("ref:") || names_id))
        return Error::of(ErrorKind::InvalidInput,
                         "'{}' not allowed: git reads a HEAD that holds a ref as a repository's own file", relative);
    if (core::trim_unicode_start(content).starts_with("gitdir:"))
        return Error::of(ErrorKind::InvalidInput,
                         "'{}' not allowed: a file that begins \"gitdir:\" leads git to a repository", relative);
    return ok();
}

Result<fs::path> resolve_mod_write_path(const fs::path& root, std::string_view relative, std::string_view content) {
    fs::path resolved = TRY(resolve_mod_write_path(root, relative));
    TRY(check_git_content(relative, content));
    return resolved;
}

std::vector<std::string> parse_build_script(const fs::path& folder) {
    const fs::path file = folder / "package.json";
    const auto text = core::read_regular_file(file, max_package_json_bytes);
    if (!text.ok()) return {};
    const auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return {};
    const auto scripts = doc.find("scripts");
    if (scripts == doc.end() || !scripts->is_object()) return {};
    const auto build = scripts->find("build");
    if (build == scripts->end() || !build->is_string()) return {};
    std::string_view line = core::trim_unicode(build->get_ref<const std::string&>());
    if (line.starts_with("asc "))
        line.remove_prefix(4);
    else if (line.starts_with("npx asc "))
        line.remove_prefix(8);
    else
        return {};
    std::vector<std::string> args;
    for (auto word : core::split_unicode_whitespace(line)) args.emplace_back(word);
    return args;
}

std::optional<std::string> find_entry_file(const fs::path& folder) {
    if (exists_entry(folder / "main.ts")) return "main.ts";
    const auto args = parse_build_script(folder);
    if (!args.empty()) {
        const std::string& first = args.front();
        // Only a plain relative source counts: the script comes from the mod's own files.
        if (first.size() >= 3 && first.ends_with(".ts") && resolve_mod_path(folder, first).ok() &&
            exists_entry(folder / first))
            return first;
    }
    if (exists_entry(folder / "assembly" / "main.ts")) return "assembly/main.ts";
    return std::nullopt;
}

std::string find_wasm_output(const fs::path& folder, std::string_view entry) {
    const fs::path entry_path{std::string(entry)};
    const fs::path entry_folder = entry_path.parent_path();
    // The compiler reads the package.json beside the entry, else the one a folder up.
    for (const fs::path& candidate : {entry_folder, entry_folder.parent_path()}) {
        if (!is_inner_folder(candidate)) continue;
        std::error_code ec;
        if (!fs::is_regular_file(folder / candidate / "package.json", ec)) continue;
        const auto output = find_out_file_arg(parse_build_script(folder / candidate));
        if (!output) break;
        return candidate.empty() ? *output : (candidate / *output).generic_string();
    }
    std::string stem = entry_path.stem().string();
    if (stem.empty() || !core::is_valid_utf8(stem)) stem = "main";
    return entry_folder.empty() ? stem + ".wasm" : (entry_folder / (stem + ".wasm")).generic_string();
}

}  // namespace quorvane::toolchain

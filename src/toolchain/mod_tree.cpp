/*
 * Compiles a mod together with the sibling folders its entry source declares on a "// @deps:"
 * line, each dependency ahead of the mod that needs it. compile_mod_tree starts a Walk and hands
 * it to compile_with_deps, which finds the source, has build_dependencies build what it declares,
 * and then compiles the folder itself. The two recurse into each other: a single dependency
 * continues in the same Walk, while several get a thread and a Walk each, merged afterwards. An
 * error ends the whole build and its partial results are dropped.
 */
#include "toolchain/mod_tree.h"

#include <algorithm>
#include <optional>
#include <set>
#include <system_error>

#include "core/lines.h"
#include "core/plain_name.h"
#include "core/read_file.h"
#include "core/root_paths.h"
#include "core/thread.h"
#include "core/utf8.h"
#include "host/mods_folder.h"
#include "toolchain/project_paths.h"

namespace quorvane::toolchain {

namespace fs = std::filesystem;

namespace {

// An entry source is read whole to find its "// @deps:" line; one bigger than this has none.
constexpr std::uintmax_t max_entry_scan_bytes = 16u << 20;

using NameSet = std::set<std::string>;

// A dependency that passed the checks of build_dependencies, its entry already found, and still
// has to be built.
struct PendingDep {
    fs::path folder;
    std::string name;
    std::string entry;
};

struct Walk {
    // Each mod stands after the mods it depends on.
    std::vector<CompiledMod> results;
    NameSet done;
    // The mods begun but not finished, from the requested one down to the current one; meeting one
    // of them again is a cycle.
    NameSet visiting;
};

// Declared ahead because it and build_dependencies call each other.
Result<void> compile_with_deps(const fs::path& folder, const std::string& entry, Walk& walk, const CompilerSetup& setup);

bool exists_quietly(const fs::path& path) {
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling link counts as existing. A path
    // that cannot be examined counts as missing.
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::optional<std::string> read_source(const fs::path& file) {
    auto text = core::read_utf8_file(file, max_entry_scan_bytes);
    if (!text.ok()) return std::nullopt;
    return std::move(text).value();
}

// A name on a "// @deps:" line names a sibling folder only when it is one plain folder name.
std::string missing_source_text(const fs::path& folder, const fs::path& located) {
    const auto sources = list_assembly_sources(folder);
    if (sources.empty()) return fmt::format("source not found: {}", located.string());
    std::string joined;
    for (const auto& source : sources) joined += (joined.empty() ? "" : ", ") + source;
    return fmt::format(
        "source not found: {}\nAvailable .ts files: {}\nHint: pass entry_file: \"{}\" to compile_mod/build_and_test",
        located.string(), joined, sources.front());
}

// Each dependency as a walk of its own on its own thread, the caller's visiting set copied in so
// that a cycle through any branch is still found.
std::vector<Result<std::vector<CompiledMod>>> build_deps_parallel(const std::vector<PendingDep>& pending,
                                                                 const NameSet& visiting, const CompilerSetup& setup) {
    // Sized before any thread starts and never resized, so each body writes its own element
    // without a lock. An element still empty after the joins marks a thread that left no result.
    std::vector<std::optional<Result<std::vector<CompiledMod>>>> slots(pending.size());
    {
        std::vector<core::Thread> threads;
        for (size_t i = 0; i < pending.size(); ++i) {
            auto body = [&pending, &visiting, &setup, &slots, i] {
                Walk walk;
                walk.visiting = visiting;
                auto built = compile_with_deps(pending[i].folder, pending[i].entry, walk, setup);
                if (built.ok())
                    slots[i] = std::move(walk.results);
                else
                    slots[i] = std::move(built).error();
            };
            auto thread = core::spawn_thread("mod-deps", body);
            if (!thread.ok()) {
                slots[i] = Error::msg("dependency '{}' build failed: {}", pending[i].name, thread.error().message());
                // The dependencies already started run on; this error takes its place in the list
                // and is met when the results are merged.
                continue;
            }
            threads.push_back(std::move(thread).value());
        }
        // The bodies hold references to locals and to the caller's visiting set, so all must have
        // ended before the slots are read or this function returns.
        for (auto& thread : threads) thread.join();
    }
    std::vector<Result<std::vector<CompiledMod>>> results;
    for (size_t i = 0; i < pending.size(); ++i) {
        if (slots[i])
            results.push_back(std::move(*slots[i]));
        else
            results.push_back(Error::msg("dependency '{}' build failed: its thread ended without a result", pending[i].name));
    }
    return results;
}

Result<void> build_dependencies(const fs::path& folder, const std::vector<std::string>& names, Walk& walk,
                                const CompilerSetup& setup) {
    // Siblings are looked up in the parent folder, so a bare "game" or a filesystem root cannot
    // have dependencies, while "mods/game" looks in "mods".
    if (!folder.has_parent_path() || folder.parent_path() == folder)
        return Error("cannot resolve deps: mod has no parent directory");
    const fs::path parent = folder.parent_path();
    // Every name is checked and its entry found before the first build starts, so a misspelt last
    // name fails without compiling the others.
    std::vector<PendingDep> pending;
    NameSet listed;
    for (const auto& name : names) {
        const fs::path dep_folder = parent / name;
        // A sibling that is a link leading out of the mods folder is no sibling either.
        if (!core::is_plain_name(name) || !core::resolve_within_root(parent, name).ok() || !exists_quietly(dep_folder))
            return Error::msg("dependency '{}' not found at {}", name, dep_folder.string());
        // A name written twice is built once: two builds of one folder would only wait on each other.
        if (walk.done.contains(name) || !listed.insert(name).second) continue;
        auto entry = find_entry_file(dep_folder);
        if (!entry) return Error::msg("no entry file found for dependency '{}' at {}", name, dep_folder.string());
        pending.push_back({dep_folder, name, *entry});
    }
    if (pending.empty()) return ok();
    // A lone dependency needs no thread and adds straight to the caller's walk.
    if (pending.size() == 1) return compile_with_deps(pending[0].folder, pending[0].entry, walk, setup);

    auto built = build_deps_parallel(pending, walk.visiting, setup);
    // A mod reached through two branches is listed once. Its whole output path decides: mods
    // built the default way all name their module main.wasm, each in its own folder.
    std::set<fs::path> merged;
    // Taken in the order of the names, not of finishing, so the error reported is that of the
    // first failing name. If b and c both need d, the branches give d, b and d, c; the merge keeps
    // d, b, c, with d still ahead of both.
    for (auto& result : built) {
        if (!result.ok()) return std::move(result).error();
        for (auto& mod : *result) {
            if (!merged.insert(mod.output).second) continue;
            walk.results.push_back(std::move(mod));
        }
    }
    for (const auto& dep : pending) walk.done.insert(dep.name);
    return ok();
}

Result<void> compile_with_deps(const fs::path& folder, const std::string& entry, Walk& walk, const CompilerSetup& setup) {
    // Dependencies come from the same parent folder, so the last path component is enough to tell
    // mods apart within a walk.
    const std::string name = folder.filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) return Error::msg("invalid mod path: {}", folder.string());
    if (walk.done.contains(name)) return ok();
    // With a needing b and b needing a, the set holds a and b when a comes up again, and the error
    // names a.
    if (walk.visiting.contains(name)) return Error::msg("circular dependency detected involving: {}", name);
    walk.visiting.insert(name);

    auto located = resolve_mod_path(folder, entry);
    if (!located.ok()) {
        const std::string stem = fs::path(entry).stem().string();
        // An entry that does not resolve is tried once more as its bare stem in the mod folder:
        // "src/main.js" becomes "main.ts". If that fails too, the second error is the one
        // returned.
        const std::string retry = stem.empty() || !core::is_valid_utf8(stem) ? entry : stem + ".ts";
        located = resolve_mod_path(folder, retry);
        if (!located.ok()) return std::move(located).error();
    }
    if (!exists_quietly(*located)) return Error(missing_source_text(folder, *located));

    std::vector<std::string> deps;
    // A source that cannot be read, or is over the scan limit, counts as declaring nothing, and
    // the compile goes ahead.
    if (auto source = read_source(*located)) deps = parse_deps_line(*source);
    if (!deps.empty()) TRY(build_dependencies(folder, deps, walk, setup));

    // The setup is shared with the other threads, so the library folders go into a copy. They are
    // the direct dependencies only, replacing whatever the caller's setup listed.
    CompilerSetup with_libraries = setup;
    with_libraries.library_folders.clear();
    for (const auto& dep : deps) with_libraries.library_folders.push_back(folder.parent_path() / dep);
    auto built = compile_project(CompileKind::Mod, folder, entry, with_libraries);
    if (!built.ok()) return Error(built.error().message());
    walk.visiting.erase(name);
    walk.done.insert(name);
    // Whether the module was already current is told only by the words "Up to date" in the compile
    // message; rewording that message would turn the flag off.
    walk.results.push_back({built->output, built->message.find("Up to date") != std::string::npos,
                            host::module_load_name(folder.parent_path(), built->output), std::move(deps)});
    return ok();
}

}  // namespace

// The first line that matches decides, wherever it stands in the source, even when it names
// nothing. Names are split at whitespace and lose trailing commas: "// @deps: ui, net" gives ui
// and net, but "ui,net" stays one name. Whether a name is usable is checked in build_dependencies.
std::vector<std::string> parse_deps_line(std::string_view source) {
    for (std::string_view line : core::lines(source)) {
        std::string_view rest = core::trim_unicode(line);
        if (!rest.starts_with("//")) continue;
        rest = core::trim_unicode(rest.substr(2));
        if (!rest.starts_with("@deps:")) continue;
        std::vector<std::string> names;
        for (auto word : core::split_unicode_whitespace(rest.substr(6))) {
            while (word.ends_with(',')) word.remove_suffix(1);
            if (!word.empty()) names.emplace_back(word);
        }
        return names;
    }
    return {};
}

// No value means the source could not be found or read; an empty list means it was read and
// declares nothing.
std::optional<std::vector<std::string>> declared_deps(const fs::path& mod_folder) {
    auto entry = find_entry_file(mod_folder);
    if (!entry) return std::nullopt;
    auto located = resolve_mod_path(mod_folder, *entry);
    if (!located.ok()) return std::nullopt;
    auto source = read_source(*located);
    if (!source) return std::nullopt;
    return parse_deps_line(*source);
}

host::PendingModLoad module_load(const fs::path& mods_root, const fs::path& module, std::vector<uint8_t> bytes) {
    host::PendingModLoad load{host::module_load_name(mods_root, module), std::move(bytes), std::nullopt};
    const fs::path folder = mods_root / load.name;
    auto mod_folder = core::canonicalize_lenient(folder);
    auto file = core::canonicalize_lenient(module);
    // The dependencies are looked up only when the module file, links resolved, really lies inside
    // the folder its load name points to; otherwise they stay unset.
    if (mod_folder && file && core::lies_within(*file, *mod_folder)) load.deps = declared_deps(folder);
    return load;
}

std::vector<std::string> list_assembly_sources(const fs::path& folder) {
    std::vector<std::string> names;
    auto add_from = [&](const fs::path& dir, std::string_view prefix, bool skip_env) {
        std::error_code ec;
        fs::directory_iterator it(dir, ec), end;
        // A folder that is missing or cannot be opened adds no names, and an error midway ends the
        // listing with those found so far. Subfolders are not entered.
        for (; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.ends_with(".ts") || (skip_env && name == "env.ts")) continue;
            names.push_back(std::string(prefix) + name);
        }
    };
    add_from(folder, "", true);
    add_from(folder / "assembly", "assembly/", false);
    std::sort(names.begin(), names.end());
    return names;
}

// The requested mod is the last element of the list, after everything it needed.
Result<std::vector<CompiledMod>> compile_mod_tree(const fs::path& folder, std::string_view entry,
                                                  const CompilerSetup& setup) {
    Walk walk;
    // "mods/game/" names the mod "game" too.
    const fs::path mod = folder.has_filename() || !folder.has_parent_path() ? folder : folder.parent_path();
    TRY(compile_with_deps(mod, std::string(entry), walk, setup));
    return std::move(walk.results);
}

}  // namespace quorvane::toolchain

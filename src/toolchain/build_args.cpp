/*
 * Builds the compiler's argument list for a project without a build script, and vets and
 * normalises the list that a project's own script supplies. `plan_build` sends a script's list
 * through `check_build_script` first, then takes the output path with `find_out_file_arg`, and
 * last lets `force_opt_flags` rewrite the levels. The check works from an allow list, so a flag
 * missing from the table is refused. The functions share no mutable state; each works on the list
 * it is given.
 */
#include "toolchain/build_args.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "toolchain/project_paths.h"

namespace quorvane::toolchain {

namespace fs = std::filesystem;

namespace {

// Decides how `check_build_script` treats a flag: None refuses an attached "=", Word accepts any
// non-empty text without judging it, and Path also has to pass `check_output`.
enum class Value { None, Word, Path };

struct Flag {
    std::string_view name;
    Value value;
};

// Everything a build script may pass. Flags that load code or change what the compiler reads
// as its configuration (--config, --target, --transform, --wasm, --baseDir, --lib, --path, --use)
// are absent on purpose, and so is every flag not listed.
constexpr std::array allowed_flags = {
    // optimisation
    Flag{"--optimize", Value::None}, Flag{"--optimizeLevel", Value::Word}, Flag{"--shrinkLevel", Value::Word},
    Flag{"--converge", Value::None}, Flag{"--noAssert", Value::None}, Flag{"--debug", Value::None},
    Flag{"--uncheckedBehavior", Value::Word},
    // runtime
    Flag{"--runtime", Value::Word}, Flag{"--exportRuntime", Value::None}, Flag{"--stackSize", Value::Word},
    // memory
    Flag{"--importMemory", Value::None}, Flag{"--noExportMemory", Value::None}, Flag{"--initialMemory", Value::Word},
    Flag{"--maximumMemory", Value::Word}, Flag{"--sharedMemory", Value::None}, Flag{"--zeroFilledMemory", Value::None},
    Flag{"--memoryBase", Value::Word}, Flag{"--tableBase", Value::Word}, Flag{"--importTable", Value::None},
    Flag{"--exportTable", Value::None}, Flag{"--lowMemoryLimit", Value::Word},
    // features
    Flag{"--enable", Value::Word}, Flag{"--disable", Value::Word}, Flag{"--noUnsafe", Value::None},
    // output
    Flag{"--outFile", Value::Path}, Flag{"-o", Value::Path}, Flag{"--textFile", Value::Path}, Flag{"-t", Value::Path},
};

// -O, -O0 … -O3 with an optional s or z, as the compiler spells its shorthand levels.
bool is_level_shorthand(std::string_view arg) {
    // Strips the prefix, then at most one digit and one letter; only an empty rest is a match.
    // "-O3z" shrinks to "3z", "z", "" and passes, while "-O4" and "-Os3" leave a character behind
    // and fail.
    if (!arg.starts_with("-O")) return false;
    arg.remove_prefix(2);
    if (!arg.empty() && arg.front() >= '0' && arg.front() <= '3') arg.remove_prefix(1);
    if (!arg.empty() && (arg.front() == 's' || arg.front() == 'z')) arg.remove_prefix(1);
    return arg.empty();
}

// Compares whole names, so the caller must cut off any "=value" first. The pointer leads into the
// constant table and stays valid; null means the flag is not allowed.
const Flag* find_flag(std::string_view name) {
    for (const auto& flag : allowed_flags) {
        if (flag.name == name) return &flag;
    }
    return nullptr;
}

// The resolver's own error is replaced, so the script's author sees one plain reason that quotes
// the path as written.
Result<void> check_inside(const fs::path& package_folder, const std::string& path) {
    if (!resolve_mod_path(package_folder, path).ok())
        return Error::of(ErrorKind::PermissionDenied, "'{}' lies outside the package folder", path);
    return ok();
}

// What the compiler writes stays out of git's files as the agent's writes do: a text output
// over .git/config would hand git a config of the mod's choosing.
Result<void> check_output(const fs::path& package_folder, std::string_view flag, const std::string& path) {
    // Runs first so that a path outside the folder gets the plain message; the write rules then
    // judge only paths that lie inside.
    TRY(check_inside(package_folder, path));
    auto allowed = resolve_mod_write_path(package_folder, path);
    if (!allowed) return Error::of(ErrorKind::PermissionDenied, "'{}' {}: {}", flag, path, allowed.error().message());
    return ok();
}

}  // namespace

std::vector<std::string> default_compile_args(CompileKind kind, const std::string& entry, const std::string& output) {
    std::vector<std::string> args = {entry, "--outFile", output};
    // Only a mod gets the memory arguments; its base is passed in decimal bytes, 16u << 20 =
    // 16777216.
    if (kind == CompileKind::Mod) {
        args.insert(args.end(), {"--importMemory", "--memoryBase", std::to_string(mod_memory_base_bytes)});
    }
    args.insert(args.end(), {"--runtime", "incremental", "--noAssert", "--optimizeLevel", "1", "--shrinkLevel", "0"});
    return args;
}

std::optional<std::string> find_out_file_arg(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--outFile" || arg == "-o") {
            // A trailing flag with nothing after it ends the search with no output. "--outFile="
            // differs: it yields an empty string, not nullopt.
            if (i + 1 < args.size()) return args[i + 1];
            return std::nullopt;
        }
        if (arg.starts_with("--outFile=")) return arg.substr(std::string_view("--outFile=").size());
    }
    return std::nullopt;
}

void force_opt_flags(std::vector<std::string>& args) {
    std::vector<std::string> kept;
    kept.reserve(args.size() + 4);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // True only for the exact spelling. "--optimizeLevel=3" carries its own value, so the
        // argument after it, perhaps a source file, must stay.
        const bool split_level = arg == "--optimizeLevel" || arg == "--shrinkLevel";
        if (arg == "--optimize" || arg.starts_with("--optimizeLevel") || arg.starts_with("--shrinkLevel") ||
            arg.starts_with("-O")) {
            // Left behind, the level would reach the compiler as a source file named "3".
            if (split_level && i + 1 < args.size() && !args[i + 1].starts_with("-")) ++i;
            continue;
        }
        kept.push_back(arg);
    }
    kept.insert(kept.end(), {"--optimizeLevel", "1", "--shrinkLevel", "0"});
    args = std::move(kept);
}

Result<void> check_build_script(const std::vector<std::string>& args, const fs::path& package_folder) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!arg.starts_with("-")) {
            if (!arg.ends_with(".ts"))
                return Error::of(ErrorKind::InvalidInput, "'{}' is not a .ts source", arg);
            // Sources need only lie inside the folder; the stricter write rules are for outputs.
            TRY(check_inside(package_folder, arg));
            continue;
        }
        if (is_level_shorthand(arg)) continue;
        const size_t eq = arg.find('=');
        // Without an "=", `eq` is npos and the name is the whole argument.
        const std::string_view name = std::string_view(arg).substr(0, eq);
        const Flag* flag = find_flag(name);
        if (!flag) return Error::of(ErrorKind::PermissionDenied, "'{}' is not allowed", name);
        if (flag->value == Value::None) {
            if (eq != std::string::npos) return Error::of(ErrorKind::InvalidInput, "'{}' takes no value", name);
            continue;
        }
        std::string value;
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else {
            // A following flag is not taken as a value: "--outFile --debug" is reported as a
            // missing value instead of naming a file "--debug".
            if (i + 1 >= args.size() || args[i + 1].starts_with("-"))
                return Error::of(ErrorKind::InvalidInput, "'{}' needs a value", name);
            // Stepping past the value keeps the loop from reading it as a source: the "stub" in
            // "--runtime stub" would fail the .ts test.
            value = args[++i];
        }
        if (value.empty()) return Error::of(ErrorKind::InvalidInput, "'{}' needs a value", name);
        if (flag->value == Value::Path) TRY(check_output(package_folder, name, value));
    }
    // Callers dereference `find_out_file_arg` without a test once this check has passed, so a list
    // that names no output must fail here.
    if (!find_out_file_arg(args))
        return Error(ErrorKind::InvalidInput, "it names no output (--outFile)");
    return ok();
}

}  // namespace quorvane::toolchain

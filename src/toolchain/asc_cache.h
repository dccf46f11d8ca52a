#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The build cache: `.asc-cache` in a project folder records the digest of everything the last
// successful build depended on, so an unchanged project is not compiled again and a changed one
// always is.
namespace quorvane::toolchain {

// A file the compiler read (or looked for) during a build, as the compiler reported it.
struct CompilerInput {
    std::string path;                   // absolute
    std::optional<std::string> sha256;  // lower-case hex of the bytes it read; none: it was absent
};

// What one build depends on besides the files the compiler reports.
struct BuildInputs {
    std::vector<std::string> args;              // the compiler's argument list
    std::optional<std::filesystem::path> package_json;  // the build script's file, when one was used
    std::filesystem::path compiler;             // the `asc` launcher, which names the compiler version
};

// At most this many compiler inputs are kept in `.asc-cache`; a build that read more is never
// recorded, so it compiles every time rather than trusting a partial list.
constexpr size_t max_cached_inputs = 20000;

// Appends the ".ts" files below `folder` at any depth, depth first, without entering folders
// named "build" or "node_modules" or beginning with '.'; links are followed. Unreadable folders
// are skipped.
void collect_ts_sources(const std::filesystem::path& folder, std::vector<std::filesystem::path>& list);

// SHA-256 over each source file in path order (component by component): its path as text, a
// zero byte, its bytes, a zero byte. Nothing when a source cannot be read: a digest that left
// a file out could call a build of that file up to date.
std::optional<std::string> hash_sources(const std::filesystem::path& folder);

// The digest of the sources and `inputs` together, taken before the compiler runs so that an
// edit made during the compile counts as unbuilt. Nothing when something could not be read.
std::optional<std::string> hash_build_state(const std::filesystem::path& folder, const BuildInputs& inputs);

// A hit when the output exists and `.asc-cache` holds the digest of `state` and of the compiler
// inputs it lists, as they are on disk now. Logs "cache hit for {} — skipping compilation".
bool check_asc_cache(const std::filesystem::path& folder, const std::filesystem::path& output,
                     const std::string& state);

// Records a successful build: `state` from before the compile and the inputs the compiler
// reported, with the digests of the bytes it read. A write failure is ignored: the next build
// compiles again.
void write_asc_cache(const std::filesystem::path& folder, const std::string& state,
                     const std::vector<CompilerInput>& inputs);

}  // namespace quorvane::toolchain

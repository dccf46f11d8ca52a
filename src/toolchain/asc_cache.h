#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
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
    // The folders the compiler may read (the project's and its library mods'), as real paths.
    // A link leading anywhere else is never followed: the compiler finds nothing there either.
    // Empty: the project folder alone.
    std::vector<std::filesystem::path> read_folders;
};

// At most this many compiler inputs are kept in `.asc-cache`; a build that read more is never
// recorded, so it compiles every time rather than trusting a partial list.
constexpr size_t max_cached_inputs = 20000;

// What the hashing of one build may read. A project past one of these gets no digest: it
// compiles every time and records nothing, since a digest that left something out could call
// a stale module up to date.
constexpr uint64_t max_hashed_file_bytes = uint64_t{32} << 20;   // one source or compiler input
constexpr uint64_t max_hashed_build_bytes = uint64_t{512} << 20;  // all that one build hashes
constexpr size_t max_hashed_sources = 20000;                       // ".ts" files of one project

// The hashing of one build: the build's deadline, the leaving stop, and the bytes it may still
// read. The hashing looks at the deadline and the stop between files and between reads of one
// file, and gives up once either has passed.
struct HashBudget {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    const std::atomic<bool>* stop = nullptr;
    uint64_t bytes_left = max_hashed_build_bytes;

    bool stopped() const { return stop && stop->load(); }
    bool past_deadline() const { return std::chrono::steady_clock::now() >= deadline; }
    bool spent() const { return stopped() || past_deadline(); }
};

// SHA-256 over each ".ts" source below `folder` in path order (component by component): its
// path as text and what it is. The walk does not enter folders named "build" or
// "node_modules" or beginning with '.', nor a link that leads out of `read_folders` or back into
// a folder it came through. A regular file counts with its bytes, and so does a link to one
// inside `read_folders`; it is opened without following links (the link's own case) and
// without waiting, so nothing put in its place meanwhile can block the build. A FIFO, a device,
// a socket, or a link to one or out of `read_folders` counts as what it is and where it leads,
// never with its content: reading one is the compiler's business, bounded by its time limit.
// Nothing when a source cannot be read (a link to nothing among them), when a bound above is
// passed, or when `budget` is spent.
std::optional<std::string> hash_sources(const std::filesystem::path& folder,
                                        const std::vector<std::filesystem::path>& read_folders, HashBudget& budget);

// The digest of the sources and `inputs` together, taken before the compiler runs so that an
// edit made during the compile counts as unbuilt. Nothing when something could not be read or
// the budget ran out.
std::optional<std::string> hash_build_state(const std::filesystem::path& folder, const BuildInputs& inputs,
                                            HashBudget& budget);

// A hit when the output exists and `.asc-cache` holds the digest of `state` and of the compiler
// inputs it lists, as they are on disk now (each a regular file hashed as hash_sources does
// one, links followed). Logs "cache hit for {} — skipping compilation". A miss when `budget`
// runs out.
bool check_asc_cache(const std::filesystem::path& folder, const std::filesystem::path& output,
                     const std::string& state, HashBudget& budget);

// Records a successful build: `state` from before the compile and the inputs the compiler
// reported, with the digests of the bytes it read. A write failure is ignored: the next build
// compiles again.
void write_asc_cache(const std::filesystem::path& folder, const std::string& state,
                     const std::vector<CompilerInput>& inputs);

}  // namespace quorvane::toolchain

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <system_error>
#include <tuple>
#include <variant>

#include "core/log.h"
#include "folder_snapshot.h"
#include "fuzz_check.h"
#include "update/install_plan.h"
#include "update/staging.h"
#include "update/update_profile.h"

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

using fuzz_snapshot::exists_at;
using fuzz_snapshot::Seen;
using fuzz_snapshot::snapshot;

// Small caps, so that the fuzzer reaches each of them with inputs of a few kilobytes.
constexpr uint64_t fuzz_max_entries = 64;
constexpr size_t fuzz_max_name_bytes = 256;
constexpr uint64_t fuzz_max_unpacked_bytes = uint64_t{1} << 20;

// An installation three folders down a private folder in TMPDIR, a file at every level: a
// climb out of the staging folder of up to three levels still lands where the check looks.
struct Installation {
    fs::path root;
    fs::path apps;  // holds the installations and their staging folders
    fs::path dir;   // a per-file installation, "Game", with its executable "quorvane"
    fs::path exe;
    fs::path bundle;  // a bundle, "Game.app"
    std::map<std::string, Seen> tree;  // everything below root as made, no staging folder
};

void write_file(const fs::path& file, const std::string& text, fs::perms perms = fs::perms(0644)) {
    std::ofstream(file, std::ios::binary) << text;
    fs::permissions(file, perms);
}

Installation make_installation() {
    Installation made;
    made.root = fs::temp_directory_path() / ("quorvane-staging-fuzz-" + std::to_string(::getpid()));
    fs::remove_all(made.root);
    made.apps = made.root / "a" / "b" / "apps";
    made.dir = made.apps / "Game";
    made.exe = made.dir / "quorvane";
    made.bundle = made.apps / "Game.app";
    fs::create_directories(made.dir);
    fs::create_directories(made.bundle / "Contents");
    for (const fs::path& level : {made.root, made.root / "a", made.root / "a" / "b", made.apps})
        write_file(level / "keep.txt", "kept at " + level.string());
    write_file(made.exe, "#!/bin/sh\necho old\n", fs::perms(0755));
    write_file(made.dir / "data.txt", "old data");
    write_file(made.bundle / "Contents" / "quorvane", "#!/bin/sh\necho bundle\n", fs::perms(0755));
    made.tree = snapshot(made.root, {});
    return made;
}

const Installation& installation() {
    static const Installation made = make_installation();
    static const bool removed_at_exit = [] {
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(installation().root, ec);
        });
        return true;
    }();
    (void)removed_at_exit;
    return made;
}

// Only files and folders, no setuid, setgid or sticky bit, the files' bytes within the cap.
void check_staged_tree(const fs::path& staging) {
    uint64_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(staging, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat st {};
        FUZZ_REQUIRE(::lstat(it->path().c_str(), &st) == 0, "a staged path can be read");
        FUZZ_REQUIRE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), "only files and folders are staged");
        FUZZ_REQUIRE((st.st_mode & 07000) == 0, "nothing staged is setuid, setgid or sticky");
        if (S_ISREG(st.st_mode)) bytes += uint64_t(st.st_size);
    }
    FUZZ_REQUIRE(!ec, "the staged tree can be listed");
    FUZZ_REQUIRE(bytes <= fuzz_max_unpacked_bytes, "the staged bytes stay within the cap");
}

void stage_once(std::span<const uint8_t> package, const update::InstallPlan& plan, const Installation& at) {
    const fs::path staging = update::staging_dir_of(plan);
    fs::path swap = staging;
    swap.replace_extension("staged");

    update::StagingLimits limits;
    limits.max_entries = fuzz_max_entries;
    limits.max_name_bytes = fuzz_max_name_bytes;
    limits.max_unpacked_bytes = fuzz_max_unpacked_bytes;

    // The product's channel names the package in the log lines, which the fuzzer does not read.
    static const update::UpdateProfiles profiles;
    const auto staged = update::stage_update_package(package, plan, profiles.product(), limits);
    FUZZ_REQUIRE(snapshot(at.root, staging) == at.tree, "nothing outside the staging folder changed");
    FUZZ_REQUIRE(!exists_at(swap), "no aside copy is left beside the installation");

    if (!staged) {
        // A full disk on a shared machine fails the write probe; anything else refuses the package.
        FUZZ_REQUIRE(staged.error() == update::UpdateError::NoAppInPackage || !update::dir_is_writable(at.apps),
                     "a writable installation refuses only the package");
        FUZZ_REQUIRE(!exists_at(staging), "a refused package leaves no staging folder");
        return;
    }
    FUZZ_REQUIRE(*staged == staging, "the package is staged beside the installation");
    struct stat st {};
    FUZZ_REQUIRE(::lstat(staging.c_str(), &st) == 0 && S_ISDIR(st.st_mode), "the staging folder is a folder");
    check_staged_tree(staging);
    if (!std::holds_alternative<update::WholeCopy>(plan)) {
        FUZZ_REQUIRE(::lstat((staging / "quorvane").c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR),
                     "the staged copy holds its executable");
    }
    std::error_code ec;
    fs::remove_all(staging, ec);
    FUZZ_REQUIRE(!ec, "the staged copy can be removed for the next input");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::set_stderr_enabled(false);
    installation();
    return 0;
}

// Any bytes as a package whose size and digest matched the manifest, staged for real beside an
// installation: nothing outside the staging folder changes, what is staged is files and folders
// within the caps with the executable in place, and a refused package leaves nothing behind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Installation& at = installation();
    // Each plan stages the package its own way: the executable beside it, in a folder swapped
    // whole, or a ".app" bundle.
    const update::InstallPlan plans[] = {update::PerFile{at.dir, at.exe}, update::WholeDir{at.dir, at.exe},
                                         update::WholeCopy{at.bundle}};
    for (const update::InstallPlan& plan : plans) stage_once(std::span(data, size), plan, at);
    return 0;
}

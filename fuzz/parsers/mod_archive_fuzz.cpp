#include <fcntl.h>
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

#include "core/log.h"
#include "folder_snapshot.h"
#include "fuzz_check.h"
#include "privileged/mod_archive.h"

using namespace quorvane;
namespace fs = std::filesystem;

// An import flushes the whole file system once its files are written, which on a busy machine
// leaves the fuzzer a few inputs a second. This program's own syncfs, which the import's call
// binds to ahead of the one in libc, only checks that it was given an open descriptor; what the
// import wrote is in the page cache either way, and nothing here outlives a crash.
extern "C" int syncfs(int fd) {
    if (::fcntl(fd, F_GETFD) == -1) return -1;
    return 0;
}

namespace {

using fuzz_snapshot::exists_at;
using fuzz_snapshot::Seen;
using fuzz_snapshot::snapshot;

// Small caps, so that the fuzzer reaches each of them with inputs of a few kilobytes.
constexpr privileged::ArchiveLimits fuzz_limits{
    .max_entries = 64, .max_entry_bytes = uint64_t{256} << 10, .max_unpacked_bytes = uint64_t{1} << 20};

void write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A mods folder three folders down a private folder in TMPDIR, a file at every level: a climb
// out of the mod of up to three levels still lands where the check looks. The mod "demo"
// exists, so an import into it merges; "fresh" does not.
struct Folders {
    fs::path root;
    fs::path mods;
};

const Folders& folders() {
    // Never destroyed, so that the exit handler that removes it still has its name.
    static const Folders* made = [] {
        auto* f = new Folders;
        f->root = fs::temp_directory_path() / ("quorvane-mod-archive-fuzz-" + std::to_string(::getpid()));
        fs::remove_all(f->root);
        f->mods = f->root / "a" / "b" / "mods";
        for (const fs::path& level : {f->root, f->root / "a", f->root / "a" / "b", f->mods})
            write_file(level / "keep.txt", "kept at " + level.string());
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(folders().root, ec);
        });
        return f;
    }();
    return *made;
}

void make_demo(const fs::path& mods) {
    std::error_code ec;
    fs::remove_all(mods / "demo", ec);
    write_file(mods / "demo" / "main.ts", "export function mod_init(): void {}\n");
    write_file(mods / "demo" / "keep" / "inner.txt", "a folder where an archive may hold a file");
    write_file(mods / "demo" / "assets" / "dot.png", "png bytes");
}

// Only files and folders, no setuid, setgid or sticky bit; the files' bytes.
uint64_t check_mod_tree(const fs::path& mod) {
    uint64_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(mod, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        struct stat st {};
        FUZZ_REQUIRE(::lstat(it->path().c_str(), &st) == 0, "a path of the mod can be read");
        FUZZ_REQUIRE(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode), "only files and folders are unpacked");
        FUZZ_REQUIRE((st.st_mode & 07000) == 0, "nothing unpacked is setuid, setgid or sticky");
        if (S_ISREG(st.st_mode)) bytes += uint64_t(st.st_size);
    }
    FUZZ_REQUIRE(!ec, "the mod's tree can be listed");
    return bytes;
}

void import_once(std::span<const uint8_t> archive, const std::string& name) {
    const Folders& at = folders();
    const fs::path mod = at.mods / name;
    const auto outside = snapshot(at.root, mod);
    const auto mod_before = snapshot(mod, {});

    const auto written = privileged::extract_mod_archive(at.mods, name, archive, fuzz_limits);
    // A staging folder left behind would show here too.
    FUZZ_REQUIRE(snapshot(at.root, mod) == outside, "nothing outside the mod changed");

    if (!exists_at(mod)) {
        FUZZ_REQUIRE(!written, "an import that succeeds leaves the mod's folder");
        FUZZ_REQUIRE(mod_before.empty(), "an existing mod's folder stays");
        return;
    }
    const uint64_t bytes = check_mod_tree(mod);
    // An existing mod keeps every file and folder, under the same type: the archive's files
    // replace files, never folders.
    const auto mod_after = snapshot(mod, {});
    for (const auto& [path, seen] : mod_before) {
        const auto found = mod_after.find(path);
        FUZZ_REQUIRE(found != mod_after.end(), "an existing mod keeps the paths the archive does not replace");
        FUZZ_REQUIRE((std::get<0>(found->second) & S_IFMT) == (std::get<0>(seen) & S_IFMT),
                     "a replaced path keeps its type");
    }
    // Every destination is checked before the first move, so a refusal changes nothing.
    if (!written && !mod_before.empty()) FUZZ_REQUIRE(mod_after == mod_before, "a refused archive leaves the mod as it was");
    // Of the repository only the history comes along: nothing that makes git run a program.
    for (const char* setting : {".git/config", ".git/hooks", ".git/commondir", ".git/objects/info"})
        FUZZ_REQUIRE(!exists_at(mod / setting), "an archive's repository settings stay out of the mod");
    if (mod_before.empty()) {
        FUZZ_REQUIRE(written.ok(), "a refused archive leaves no new mod");
        FUZZ_REQUIRE(bytes <= fuzz_limits.max_unpacked_bytes, "the unpacked bytes stay within the cap");
    }
    if (written) FUZZ_REQUIRE(*written >= 1 && *written <= fuzz_limits.max_entries, "the count is within the cap");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::set_stderr_enabled(false);
    folders();
    return 0;
}

// Any bytes as a zip the user picked, imported for real into a new mod and into an existing
// one: nothing outside the mod's folder changes and no staging folder stays, what is unpacked
// is files and folders within the caps, an existing mod keeps its paths (all of it as it was
// when the archive is refused), no repository settings come along and a refused archive makes
// no new mod.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Folders& at = folders();
    for (const std::string name : {"fresh", "demo"}) {
        std::error_code ec;
        fs::remove_all(at.mods / "fresh", ec);
        make_demo(at.mods);
        import_once(std::span(data, size), name);
    }
    return 0;
}

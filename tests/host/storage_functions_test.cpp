/*
 * Runs storage_write, storage_read and storage_delete as a guest would, through keys and values
 * laid in a fake memory, and then looks at the real files below a temporary storage root. Two
 * contexts share that root, a mod's and the shell's, so the tests can show which refusals depend
 * on the caller. A read answers the number of bytes copied, -1 for a missing entry and -2 for a
 * refused request; writes and deletes answer 0 or -1. Further tests cover how a save goes through
 * a staging file and how leftovers of dead saves are swept away.
 */
#include "host/storage_functions.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/file_lock.h"
#include "core/log.h"
#include "host/storage_files.h"
#include "test_support.h"

namespace quorvane::host {
namespace {

namespace fs = std::filesystem;

// The three areas must not overlap: a key has 0xF00 = 3840 bytes before the value area, and a
// value 0x3000 = 12288 bytes before the output, enough for the 8192-byte value used in the last
// test.
constexpr int32_t key_at = 0x100;
constexpr int32_t value_at = 0x1000;
constexpr int32_t out_at = 0x4000;

// A guest memory of one page with the key and value placed at fixed addresses.
class StorageTest : public ::testing::Test {
protected:
    StorageTest() : m_memory(65536, 0) {
        m_mod.storage_root = m_dir.path() / "mods" / "storage";
        // Copied after the root is set, so both contexts name the same folder and differ in the
        // caller flag alone. The folder itself is not made here; the first write creates it.
        m_shell = m_mod;
        m_shell.is_shell_caller = true;
    }

    // Does no bounds check, so keys and values have to fit the areas above.
    int32_t put(int32_t at, std::string_view bytes) {
        std::memcpy(m_memory.data() + at, bytes.data(), bytes.size());
        return int32_t(bytes.size());
    }
    int32_t write(const StorageContext& ctx, std::string_view key, std::string_view value) {
        int32_t kl = put(key_at, key);
        int32_t vl = put(value_at, value);
        return env_body::storage_write(ctx, m_memory, key_at, kl, value_at, vl);
    }
    int32_t read(const StorageContext& ctx, std::string_view key, int32_t cap) {
        int32_t kl = put(key_at, key);
        return env_body::storage_read(ctx, m_memory, key_at, kl, out_at, cap);
    }
    int32_t erase(const StorageContext& ctx, std::string_view key) {
        int32_t kl = put(key_at, key);
        return env_body::storage_delete(ctx, m_memory, key_at, kl);
    }
    // Takes exactly n bytes, zeros included. A negative result of read must not be passed on, as
    // it would turn into a huge size.
    std::string out(int32_t n) const { return std::string(reinterpret_cast<const char*>(&m_memory[out_at]), size_t(n)); }

    // Every file below the test folder, so a test can prove nothing appeared outside the root.
    std::vector<fs::path> all_files() const {
        std::vector<fs::path> files;
        // Folders are listed too, so a folder made on the way to a refused write would also show
        // up.
        for (auto& e : fs::recursive_directory_iterator(m_dir.path())) files.push_back(e.path());
        return files;
    }

    test::TempDir m_dir;
    std::vector<uint8_t> m_memory;
    StorageContext m_mod;
    StorageContext m_shell;
};

TEST_F(StorageTest, WritesAndReadsAKeyOfTwoComponents) {
    EXPECT_EQ(write(m_mod, "saves/slot1", "abc"), 0);
    EXPECT_EQ(read(m_mod, "saves/slot1", 16), 3);
    EXPECT_EQ(out(3), "abc");
    EXPECT_TRUE(fs::is_directory(m_mod.storage_root / "saves"));
    EXPECT_EQ(test::read_text(m_mod.storage_root / "saves" / "slot1"), "abc");
    // The other separator and a "." component name the same entry.
    EXPECT_EQ(read(m_mod, ".\\saves\\slot1", 16), 3);
    // The empty component between the two slashes is skipped.
    EXPECT_EQ(read(m_mod, "./saves//slot1", 16), 3);
}

TEST_F(StorageTest, RefusesKeysThatLeaveTheRoot) {
    ASSERT_EQ(write(m_shell, "inside", "x"), 0);
    // The table mixes upward steps, absolute paths, Windows drive and share forms, and keys such
    // as "./" and "a/.." that leave no entry name. Drive forms are refused on every platform, so a
    // key means the same everywhere.
    const std::string_view keys[] = {"../x",   "..\\x",   "a/../../x", "/x",     "\\x",         "\\\\server\\share\\x",
                                     "C:x",    "c:\\x",   "C:",        "",       "./",          "a/..",
                                     "..",     "/",       "\\\\?\\C:\\x"};
    for (auto key : keys) {
        SCOPED_TRACE(std::string(key));
        auto before = all_files();
        EXPECT_EQ(read(m_mod, key, 16), -2);
        EXPECT_EQ(write(m_mod, key, "escaped"), -1);
        // The shell may write host entries, but its right does not reach outside the root.
        EXPECT_EQ(write(m_shell, key, "escaped"), -1);
        EXPECT_EQ(erase(m_mod, key), -1);
        EXPECT_EQ(all_files(), before);
        EXPECT_FALSE(resolve_storage_key(m_mod.storage_root, key).ok());
    }
    EXPECT_EQ(read(m_mod, "inside", 16), 1);
}

TEST_F(StorageTest, RefusesAKeyWithANulByte) {
    // The file system would cut the name at the NUL and write a different entry.
    using namespace std::string_view_literals;
    // The sv suffix keeps all three bytes; a plain literal would end at the NUL and test the key
    // "a" instead.
    EXPECT_EQ(write(m_mod, "a\0b"sv, "x"), -1);
    EXPECT_FALSE(fs::exists(m_mod.storage_root / "a"));
    EXPECT_EQ(read(m_mod, "a\0b"sv, 16), -2);
}

TEST_F(StorageTest, NoStorageRootRefusesEverything) {
    // A default context has an empty root. Joined with the key it would name a file in the working
    // directory, which the last check here looks for.
    StorageContext none;
    EXPECT_EQ(write(none, "k", "v"), -1);
    EXPECT_EQ(read(none, "k", 16), -2);
    EXPECT_EQ(erase(none, "k"), -1);
    EXPECT_FALSE(write_storage_file({}, "k", {}).ok());
    EXPECT_FALSE(fs::exists("k"));
}

TEST_F(StorageTest, MissingEntry) {
    // A missing entry reads as -1, apart from the -2 of a refusal, so a guest can tell "nothing
    // saved yet" from a bad key. A delete has -1 for both.
    EXPECT_EQ(read(m_mod, "never", 16), -1);
    EXPECT_EQ(erase(m_mod, "never"), -1);
}

TEST_F(StorageTest, FolderKeyIsRefused) {
    ASSERT_EQ(write(m_mod, "dir/file", "1"), 0);
    // The key is well formed and stays inside the root; it is refused because a folder stands at
    // that place.
    EXPECT_EQ(read(m_mod, "dir", 16), -2);
    EXPECT_EQ(write(m_mod, "dir", "x"), -1);
    EXPECT_EQ(erase(m_mod, "dir"), -1);
    EXPECT_TRUE(fs::is_directory(m_mod.storage_root / "dir"));
    auto err = write_storage_file(m_mod.storage_root, "dir", {});
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.error().to_string().find("save destination is not a file"), std::string::npos);
    // The reason stands in the outermost message, which is all a reply quotes.
    EXPECT_EQ(err.error().message(),
              fmt::format("saving storage entry {}: save destination is not a file", (m_mod.storage_root / "dir").string()));
}

TEST_F(StorageTest, EmptyValueRoundTrips) {
    EXPECT_EQ(write(m_mod, "empty", ""), 0);
    EXPECT_TRUE(fs::is_regular_file(m_mod.storage_root / "empty"));
    EXPECT_EQ(fs::file_size(m_mod.storage_root / "empty"), 0u);
    // 0 means an entry that exists and is empty, which differs from the -1 of a missing one.
    EXPECT_EQ(read(m_mod, "empty", 16), 0);
}

TEST_F(StorageTest, ReadCutsAtTheCapacity) {
    ASSERT_EQ(write(m_mod, "long", "0123456789"), 0);
    // The result counts the bytes copied, not the length of the entry, so a capacity of 0 answers
    // 0 although ten bytes are stored.
    EXPECT_EQ(read(m_mod, "long", 0), 0);
    EXPECT_EQ(read(m_mod, "long", 4), 4);
    EXPECT_EQ(out(4), "0123");
    EXPECT_EQ(read(m_mod, "long", 10), 10);
    EXPECT_EQ(out(10), "0123456789");
}

TEST_F(StorageTest, OverwriteReplacesAndDeleteRemoves) {
    ASSERT_EQ(write(m_mod, "k", "first value"), 0);
    ASSERT_EQ(write(m_mod, "k", "2nd"), 0);
    // The new value is shorter than the old one, and its length of 3 shows that no tail of "first
    // value" is left.
    EXPECT_EQ(read(m_mod, "k", 64), 3);
    EXPECT_EQ(out(3), "2nd");
    EXPECT_EQ(erase(m_mod, "k"), 0);
    EXPECT_EQ(read(m_mod, "k", 64), -1);
}

TEST_F(StorageTest, BadGuestRanges) {
    ASSERT_EQ(write(m_mod, "k", "v"), 0);
    // The key stays in place for the rest of the test, so the later calls fail on their value or
    // output range and not on the key.
    int32_t kl = put(key_at, "k");
    const int32_t size = int32_t(m_memory.size());
    struct Case {
        const char* name;
        int32_t key_ptr, key_len;
    };
    const Case keys[] = {{"negative length", key_at, -1},
                         {"negative pointer", -1, 1},
                         {"past the end", size - 1, 2},
                         {"wraps", INT32_MAX, INT32_MAX}};
    for (const auto& c : keys) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(env_body::storage_read(m_mod, m_memory, c.key_ptr, c.key_len, out_at, 16), -2);
        EXPECT_EQ(env_body::storage_write(m_mod, m_memory, c.key_ptr, c.key_len, value_at, 1), -1);
        EXPECT_EQ(env_body::storage_delete(m_mod, m_memory, c.key_ptr, c.key_len), -1);
    }
    // Output and value ranges.
    EXPECT_EQ(env_body::storage_read(m_mod, m_memory, key_at, kl, -1, 16), -2);
    EXPECT_EQ(env_body::storage_read(m_mod, m_memory, key_at, kl, out_at, -1), -2);
    // An output pointer equal to the memory's size has no byte behind it, so the one-byte value
    // cannot be placed.
    EXPECT_EQ(env_body::storage_read(m_mod, m_memory, key_at, kl, size, 16), -2);
    // The capacity of 16 reaches past the end, but the range is judged by the single byte that is
    // copied.
    EXPECT_EQ(env_body::storage_read(m_mod, m_memory, key_at, kl, size - 1, 16), 1);  // ends exactly at the end
    EXPECT_EQ(env_body::storage_write(m_mod, m_memory, key_at, kl, size - 1, 2), -1);
    EXPECT_EQ(env_body::storage_write(m_mod, m_memory, key_at, kl, value_at, -1), -1);
    // No memory at all.
    EXPECT_EQ(env_body::storage_read(m_mod, {}, 0, 1, 0, 1), -2);
    EXPECT_EQ(env_body::storage_write(m_mod, {}, 0, 1, 0, 0), -1);
    // None of the refused writes touched the stored entry.
    EXPECT_EQ(read(m_mod, "k", 16), 1);
    EXPECT_EQ(out(1), "v");
}

// Replacing the bad bytes would make "a\xffb" and "a\xfeb" one entry; neither is accepted.
TEST_F(StorageTest, InvalidUtf8KeysAreRefused) {
    // EF BF BD is U+FFFD, the character that decoders put in place of bad bytes, and as such a
    // legal key. The literal is split because "b" would otherwise be read as a further hex digit.
    ASSERT_EQ(write(m_mod, "a\xef\xbf\xbd" "b", "replacement"), 0);
    // Two bytes that never occur in UTF-8, a sequence cut short, and an encoded surrogate behind a
    // good first component.
    for (std::string_view key : {"a\xff" "b", "a\xfe" "b", "\xc3", "ok/\xed\xa0\x80"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(write(m_mod, key, "x"), -1);
        EXPECT_EQ(read(m_mod, key, 16), -2);
        EXPECT_EQ(erase(m_mod, key), -1);
    }
    EXPECT_EQ(read(m_mod, "a\xef\xbf\xbd" "b", 16), 11);
    // A refused key leaves no folder either: "ok" does not exist.
    EXPECT_EQ(all_files().size(), 3u);  // mods, storage and the one entry
}

TEST_F(StorageTest, PlantedLinksAreRefusedAndNothingOutsideChanges) {
    test::TempDir outside;
    test::write_text(outside.path() / "secret", "outside");
    ASSERT_EQ(write(m_mod, "own", "mine"), 0);
    // Three places for a link are tried: as the entry itself, as the first folder and as a folder
    // further down.
    fs::create_symlink(outside.path() / "secret", m_mod.storage_root / "leak");
    fs::create_directory_symlink(outside.path(), m_mod.storage_root / "out");
    fs::create_directory(m_mod.storage_root / "sub");
    fs::create_directory_symlink(outside.path(), m_mod.storage_root / "sub" / "deeper");
    for (std::string_view key : {"leak", "out/secret", "sub/deeper/secret", "./out/secret"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(read(m_mod, key, 16), -2);
        EXPECT_EQ(write(m_mod, key, "changed"), -1);
        EXPECT_EQ(write(m_shell, key, "changed"), -1);
        EXPECT_FALSE(write_storage_file(m_shell.storage_root, key, {}).ok());
    }
    // A new name behind a linked folder would create a file outside even though there is nothing
    // to overwrite.
    EXPECT_EQ(write(m_mod, "out/new", "x"), -1);
    // A delete also refuses to pass through a linked folder. That differs from the next call,
    // where the link is the last component.
    EXPECT_EQ(erase(m_mod, "out/secret"), -1);
    // Deleting the planted link removes the link itself.
    EXPECT_EQ(erase(m_mod, "leak"), 0);
    EXPECT_EQ(test::read_text(outside.path() / "secret"), "outside");
    // One entry, the file "secret", is still all that the outside folder holds.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    EXPECT_EQ(read(m_mod, "own", 16), 4);
}

TEST_F(StorageTest, ALongKeySavesAndReadsBack) {
    // A staging name built by adding to the key would pass the usual limit of 255 bytes for a file
    // name, so the staging name must not grow with the key.
    const std::string key(250, 'k');
    ASSERT_EQ(write(m_mod, key, "long"), 0);
    EXPECT_EQ(read(m_mod, key, 16), 4);
    EXPECT_EQ(out(4), "long");
    // 255 bytes is that limit itself, here for an entry in a subfolder.
    const std::string sub = "folder/" + std::string(255, 'n');
    ASSERT_EQ(write(m_mod, sub, "longest"), 0);
    EXPECT_EQ(read(m_mod, sub, 16), 7);
}

TEST_F(StorageTest, OnlyStagingFilesWhoseWriterIsGoneAreRemoved) {
    ASSERT_EQ(write(m_mod, "keep", "1"), 0);
    ASSERT_EQ(write(m_mod, "dir/keep", "1"), 0);
    const fs::path root = m_mod.storage_root;
    const auto hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    struct Case {
        std::string file;
        bool held;      // its writer still has it open and locked
        bool old;       // last changed hours ago
        bool removed;
    };
    // Names of the form .qvsave.<number>.<number> are judged by the lock alone, whatever their
    // age. The other two forms carry no lock, so a file goes only if it is old.
    const Case cases[] = {
        {".qvsave.4242.7", false, false, true},      // a killed save: its lock went with it
        {"dir/.qvsave.4242.8", false, false, true},
        {".qvsave.4242.9", true, false, false},      // a save running now, here or in another copy
        {".qvsave.4242.10", true, true, false},      // a slow one is still running
        {".qvsave.12", false, true, true},           // earlier versions' names, which took no lock
        {".save.tmp.4242.7", false, true, true},
        {".qvsave.13", false, false, false},         // ... may belong to a save running now
        {".save.tmp.4242.8", false, false, false},
    };
    std::vector<core::Fd> writers;
    for (const auto& c : cases) {
        test::write_text(root / c.file, "half");
        if (c.old) fs::last_write_time(root / c.file, hours_ago);
        if (!c.held) continue;
        // The descriptor stays in the vector to the end of the test, because the lock lasts only
        // as long as the file is open.
        writers.emplace_back(::open((root / c.file).c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(TRY_OR_FAIL(core::try_lock_file(writers.back().get(), core::FileLock::Exclusive)));
    }
    test::write_text(root / ".hidden", "a mod's own dot file");
    // A game cannot save under such a name: its save would go at the next start.
    EXPECT_EQ(write(m_mod, ".qvsave.1.2", "mine"), -1);
    EXPECT_EQ(write(m_mod, "dir/.save.tmp.1.2", "mine"), -1);
    // The count covers subfolders: three files in the root and the one in "dir".
    EXPECT_EQ(remove_stale_staging_files(root), 4u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(fs::exists(root / c.file), !c.removed);
    }
    EXPECT_TRUE(fs::exists(root / ".hidden"));
    EXPECT_EQ(test::read_text(root / "keep"), "1");
}

// A save that a sweep reaches while the save is under way: it keeps its staging file and ends
// with the entry written.
TEST_F(StorageTest, ASweepDuringASaveLeavesItAlone) {
    const fs::path root = m_mod.storage_root;
    // Starts empty so that a callback that did not run fails the check below, where a plain 0
    // would pass.
    std::optional<size_t> swept;
    std::vector<std::string_view> names = {"slot", "save"};
    const std::vector<uint8_t> bytes = {'n', 'e', 'w'};
    // The callback runs while the staging file exists and its writer still holds it, which puts
    // the sweep in the middle of the save.
    ASSERT_OK(write_storage_entry(root, names, bytes, [&](const fs::path& staging) {
        EXPECT_TRUE(fs::exists(staging));
        // The staging file stands in the folder of the entry, not in the root, so the sweep does
        // reach it.
        EXPECT_EQ(staging.parent_path(), root / "slot");
        swept = remove_stale_staging_files(root);
    }));
    EXPECT_EQ(swept, 0u);
    EXPECT_EQ(test::read_text(root / "slot" / "save"), "new");
    // The finished save leaves the entry and no staging file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "slot"), fs::directory_iterator()), 1);
}

TEST_F(StorageTest, ModsMayNotChangeHostEntries) {
    test::LogCapture capture;
    const fs::path lock = m_mod.storage_root / "host.games-unlocked";
    // The check looks at the key after "." components are dropped, and at its first component, so
    // neither spelling nor a deeper path gets past it.
    for (auto key : {"host.games-unlocked", "./host.games-unlocked", "host.games-unlocked/x"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(write(m_mod, key, "1"), -1);
        EXPECT_FALSE(fs::exists(lock));
    }
    EXPECT_EQ(write(m_shell, "host.games-unlocked", "1"), 0);
    EXPECT_EQ(test::read_text(lock), "1");
    EXPECT_EQ(read(m_mod, "host.games-unlocked", 4), 1);  // reads stay open
    EXPECT_EQ(erase(m_mod, "host.games-unlocked"), -1);
    EXPECT_TRUE(fs::exists(lock));
    EXPECT_EQ(erase(m_shell, "host.games-unlocked"), 0);
    const auto warnings = capture.messages({.level = log::Level::Warn});

    // Three refused writes and one refused delete. The read and the shell's own calls add no
    // warning.
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_NE(warnings[0].find("host.games-unlocked"), std::string::npos);
    // A mod's own key that merely contains the prefix later on is its own.
    EXPECT_EQ(write(m_mod, "my.host.x", "1"), 0);
    EXPECT_EQ(write(m_mod, "dir/host.x", "1"), 0);
}

TEST_F(StorageTest, WriteStorageFileMakesFoldersAndReturnsThePath) {
    const std::string_view bytes = "stable";
    auto path = TRY_OR_FAIL(write_storage_file(
        m_shell.storage_root, "update\\channel", {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    EXPECT_EQ(path, m_shell.storage_root / "update" / "channel");
    EXPECT_EQ(test::read_text(path), "stable");
    // The direct function applies the same key rules as the guest calls.
    EXPECT_FALSE(write_storage_file(m_shell.storage_root, "../x", {}).ok());
}

// A value that runs into the file-size limit fails in the middle of its write.
TEST_F(StorageTest, FailedWriteKeepsTheOldValueAndNoStagingFile) {
    ASSERT_EQ(write(m_mod, "save", "old value"), 0);
    std::string big(8192, 'n');

    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write fail with an error that the code under test can handle.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Lowers just the soft limit, so it can be raised again. At 4096 bytes, half of the 8192-byte
    // value fits.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit and handler are restored, since the limit
    // holds for the whole process, test output included.
    int32_t result = write(m_mod, "save", big);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(result, -1);
    // The old nine bytes survive because the new value was being written to the staging file, not
    // over the entry.
    EXPECT_EQ(read(m_mod, "save", 64), 9);
    EXPECT_EQ(out(9), "old value");
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(m_mod.storage_root)) names.push_back(e.path().filename().string());
    // The listing shows that the half-written staging file was removed by the failed save itself,
    // with no sweep run.
    EXPECT_EQ(names, std::vector<std::string>{"save"});
}

}  // namespace
}  // namespace quorvane::host

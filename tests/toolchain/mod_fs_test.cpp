/*
 * Checks file access confined to one root folder: first path validation on plain strings, then
 * reads, writes, lists, renames, removals and folder creation on a real tree. Each fixture test
 * gets a fresh TempDir with folders beside the root, so an escape would leave a trace where the
 * test can look. Trees are mostly set up and inspected directly through std::filesystem and the
 * test helpers, which keeps ModFs from vouching for itself. Failed and disturbed saves come from a
 * hook given to ModFs, which is called with the SaveStep and can return an error.
 */
#include "toolchain/mod_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/test_support.h"

namespace quorvane::toolchain {
namespace {
namespace fs = std::filesystem;

// The span only views the text, so the text must outlive the call that uses it. A temporary passed
// in the same expression lives long enough.
std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string as_text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// Dot names and links are included, so a temporary file left by a save shows up. The iteration
// order is unspecified, hence the sort.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return sorted(names);
}

TEST(ValidateRelPath, GivesTheFirstBrokenRulesMessage) {
    struct Case {
        std::string_view path;
        std::string_view message;   // empty: accepted
    };
    // A path can break several rules, and the order of the checks decides the message: "\\x" also
    // has a wrong separator but is reported as absolute. Git names and surrounding spaces are
    // accepted at this level.
    const Case cases[] = {
        {"", "empty path"},
        {"/x", "absolute path not allowed"},
        {"\\x", "absolute path not allowed"},
        {"a\\b", "use '/' as separator"},
        {"C:x", "drive letter not allowed"},
        {"a:b", "drive letter not allowed"},
        {"a//b", "unsafe path segment in \"a//b\""},
        {"a/", "unsafe path segment in \"a/\""},
        {"./a", "unsafe path segment in \"./a\""},
        {"a/./b", "unsafe path segment in \"a/./b\""},
        {"a/../b", "unsafe path segment in \"a/../b\""},
        {"..", "unsafe path segment in \"..\""},
        {"t\tb/", "unsafe path segment in \"t\\tb/\""},
        {"q\"/\n/", "unsafe path segment in \"q\\\"/\\n/\""},
        {"bell\x07//", "unsafe path segment in \"bell\\u{7}//\""},
        // The quoting is the fixture report's: no-break space and a lone combining mark show too.
        {"nb\u00a0sp/../e\u0301", "unsafe path segment in \"nb\\u{a0}sp/../e\\u{301}\""},
        {std::string_view("a\0b", 3), "NUL byte in path \"a\\0b\""},
        {"bad\xff", "path is not valid UTF-8"},
        {".git/HEAD", ""},
        {".asc-cache", ""},
        {" spaced name /x.ts ", ""},
        {"game/src/main.ts", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.path)));
        auto checked = validate_rel_path(c.path);
        if (c.message.empty()) {
            // An accepted path comes back unchanged, spaces included.
            EXPECT_EQ(TRY_OR_FAIL(std::move(checked)), c.path);
            continue;
        }
        ASSERT_FALSE(checked.ok());
        EXPECT_EQ(checked.error().kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(checked.error().to_string(), c.message);
    }
}

// A mods folder with a mod in it, a folder beside it and a sibling whose name extends "mods".
class ModFsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_base = fs::canonical(m_dir.path());
        m_root = m_base / "mods";
        fs::create_directories(m_root / "game");
        fs::create_directories(m_base / "outside");
        // "mods2" begins with the same letters as "mods", so a containment check by string prefix
        // would wrongly take it for the inside.
        fs::create_directories(m_base / "mods2");
        test::write_text(m_base / "outside" / "secret.txt", "secret");
        test::write_text(m_base / "mods2" / "other.txt", "other");
    }
    // A read has three outcomes: an error, success without a value for a missing file, and success
    // with the bytes. Here the first two fail the test.
    std::string read_text(std::string_view path) {
        auto bytes = TRY_OR_FAIL(m_fs.read(path));
        EXPECT_TRUE(bytes.has_value()) << path;
        return bytes ? as_text(*bytes) : std::string();
    }
    test::TempDir m_dir;
    fs::path m_base;
    fs::path m_root;
    // As a member this is built before SetUp makes the folder, so constructing a ModFs needs no
    // existing root. It must stay below m_dir, because members are initialised in order of
    // declaration.
    ModFs m_fs{m_dir.path() / "mods"};
};

TEST_F(ModFsTest, WritesBelowMissingFoldersAndReadsTheSameBytes) {
    // The explicit length of 6 keeps the bytes after the NUL; without it the string would end
    // after "a".
    const std::string bytes("a\0b\r\n\xff", 6);
    ASSERT_OK(m_fs.write("game/src/deep/main.ts", as_bytes(bytes)));
    EXPECT_EQ(read_text("game/src/deep/main.ts"), bytes);
    EXPECT_EQ(test::read_text(m_root / "game" / "src" / "deep" / "main.ts"), bytes);
    EXPECT_FALSE(TRY_OR_FAIL(m_fs.read("game/missing.ts")).has_value());
    // A missing parent folder counts as a missing file, not as an error.
    EXPECT_FALSE(TRY_OR_FAIL(m_fs.read("nowhere/missing.ts")).has_value());
}

TEST_F(ModFsTest, EveryOperationRefusesAnEscapeNamingTheRelativePath) {
    fs::create_directory_symlink(m_base / "outside", m_root / "game" / "out");
    fs::create_directory_symlink(m_base / "mods2", m_root / "sib");   // "mods2" is not inside "mods"
    fs::create_symlink(m_base / "outside" / "secret.txt", m_root / "game" / "leak.txt");
    // These go through a folder link, a link to the sibling and a file link; the last names a file
    // that does not exist yet, so the check can't depend on the target being there.
    for (std::string_view path : {"game/out/secret.txt", "sib/other.txt", "game/leak.txt", "game/out/new.txt"}) {
        SCOPED_TRACE(std::string(path));
        const std::string message = fmt::format("path escapes mods directory: {}", path);
        auto read = m_fs.read(path);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().kind(), ErrorKind::PermissionDenied);
        EXPECT_EQ(read.error().to_string(), message);
        auto written = m_fs.write(path, as_bytes("pwned"));
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().to_string(), message);
        // exists has no way to report an error, so a refused path reads as absent.
        EXPECT_FALSE(m_fs.exists(path));
        EXPECT_FALSE(m_fs.list(path).ok());
        EXPECT_FALSE(m_fs.remove(path).ok());
        EXPECT_FALSE(m_fs.rename(path, "game/moved.txt").ok());
        EXPECT_FALSE(m_fs.rename("game/x.txt", path).ok());
        EXPECT_FALSE(m_fs.make_folder(std::string(path) + "/inner").ok());
    }
    // The outside folders must hold just what SetUp put there, which shows that the refusals came
    // before anything was created, changed or removed.
    EXPECT_EQ(names_in(m_base / "outside"), std::vector<std::string>{"secret.txt"});
    EXPECT_EQ(test::read_text(m_base / "outside" / "secret.txt"), "secret");
    EXPECT_EQ(names_in(m_base / "mods2"), std::vector<std::string>{"other.txt"});
}

TEST_F(ModFsTest, MakeFolderMakesTheMissingFoldersAndRefusesWhatListsRefuse) {
    ASSERT_OK(m_fs.make_folder("game/.git/refs/heads"));
    EXPECT_TRUE(fs::is_directory(m_root / "game" / ".git" / "refs" / "heads"));
    ASSERT_OK(m_fs.make_folder("game/.git/refs/heads"));   // already there
    // A plain file blocks the way both as the last component and as a parent.
    test::write_text(m_root / "game" / "file", "x");
    EXPECT_FALSE(m_fs.make_folder("game/file").ok());
    EXPECT_FALSE(m_fs.make_folder("game/file/below").ok());
    for (std::string_view path : {"", "/abs", "game/../x", "game\\x", "game//x"}) {
        SCOPED_TRACE(std::string(path));
        EXPECT_FALSE(m_fs.make_folder(path).ok());
    }
    EXPECT_EQ(names_in(m_base), (std::vector<std::string>{"mods", "mods2", "outside"}));
}

TEST_F(ModFsTest, ALinkThatStaysInsideIsFollowed) {
    test::write_text(m_root / "game" / "real.txt", "real");
    fs::create_symlink(m_root / "game" / "real.txt", m_root / "game" / "alias.txt");
    EXPECT_EQ(read_text("game/alias.txt"), "real");
    EXPECT_TRUE(m_fs.exists("game/alias.txt"));
    // remove takes the link itself, never its target.
    ASSERT_OK(m_fs.remove("game/alias.txt"));
    // symlink_status looks at the link itself, whereas fs::exists on the path would follow it to
    // real.txt.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_root / "game" / "alias.txt")));
    EXPECT_EQ(test::read_text(m_root / "game" / "real.txt"), "real");
}

TEST_F(ModFsTest, ExistsIsTrueForRegularFilesOnly) {
    test::write_text(m_root / "game" / "file.txt", "x");
    ASSERT_EQ(::mkfifo((m_root / "game" / "pipe").c_str(), 0600), 0);
    struct Case {
        std::string_view path;
        bool exists;
    };
    // Folders, pipes and missing names give false, and so do paths that validation refuses, such
    // as the empty one or one with "..".
    const Case cases[] = {{"game/file.txt", true}, {"game", false},         {"game/pipe", false},
                          {"game/none", false},    {"../mods/game", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(m_fs.exists(c.path), c.exists);
    }
}

TEST_F(ModFsTest, RemoveOfAMissingFileSucceedsAndOfAFolderFails) {
    EXPECT_OK(m_fs.remove("game/none.txt"));
    EXPECT_OK(m_fs.remove("nowhere/none.txt"));
    // The folder is empty here, so it is refused for being a folder and not for having content.
    EXPECT_FALSE(m_fs.remove("game").ok());
    EXPECT_TRUE(fs::is_directory(m_root / "game"));
}

TEST_F(ModFsTest, ListsFilesBelowAFolderAsRootRelativePaths) {
    fs::remove_all(m_root / "game");
    test::write_text(m_root / "a" / "b.txt", "b");
    test::write_text(m_root / "c.txt", "c");
    // The empty path, which validate_rel_path refuses, means the root for list.
    EXPECT_EQ(sorted(TRY_OR_FAIL(m_fs.list(""))), (std::vector<std::string>{"a/b.txt", "c.txt"}));
    // Listing a file gives that file alone. A missing folder below gives an empty list, while a
    // malformed path is an error.
    EXPECT_EQ(TRY_OR_FAIL(m_fs.list("a/b.txt")), std::vector<std::string>{"a/b.txt"});
    EXPECT_EQ(TRY_OR_FAIL(m_fs.list("a")), std::vector<std::string>{"a/b.txt"});
    EXPECT_TRUE(TRY_OR_FAIL(m_fs.list("missing")).empty());
    EXPECT_FALSE(m_fs.list("a//b").ok());
}

TEST_F(ModFsTest, ListWalksDotFoldersAndSkipsLinksSpecialFilesAndSavesInProgress) {
    test::write_text(m_root / "game" / ".git" / "HEAD", "ref");
    test::write_text(m_root / "game" / "main.ts", "x");
    // The name has the form of a save in progress: a dot, the file's name, ".tmp." and two
    // numbers. It must not appear among the mod's files.
    test::write_text(m_root / "game" / ".main.ts.tmp.123.4", "half a save");
    fs::create_symlink(m_root / "game" / "main.ts", m_root / "game" / "alias.ts");
    fs::create_directory_symlink(m_base / "outside", m_root / "game" / "out");
    ASSERT_EQ(::mkfifo((m_root / "game" / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(sorted(TRY_OR_FAIL(m_fs.list("game"))), (std::vector<std::string>{"game/.git/HEAD", "game/main.ts"}));
}

// A folder nested deeper than the call stack would allow to recurse is still listed.
TEST_F(ModFsTest, ListsADeepTree) {
    constexpr int depth = 600;
    std::string path = "game";
    for (int i = 0; i < depth; ++i) path += "/d";
    // One write makes the whole chain of 600 missing folders; the folder path is 4 + 600 * 2 =
    // 1204 characters long.
    ASSERT_OK(m_fs.write(path + "/leaf.txt", as_bytes("leaf")));
    EXPECT_EQ(TRY_OR_FAIL(m_fs.list("game")), std::vector<std::string>{path + "/leaf.txt"});
}

TEST_F(ModFsTest, RenameMovesTheFileItself) {
    test::write_text(m_root / "game" / "old.txt", "content");
    struct stat before {};
    ASSERT_EQ(::stat((m_root / "game" / "old.txt").c_str(), &before), 0);
    ASSERT_OK(m_fs.rename("game/old.txt", "game/sub/new.txt"));
    struct stat after {};
    ASSERT_EQ(::stat((m_root / "game" / "sub" / "new.txt").c_str(), &after), 0);
    // The same inode number shows that the file was moved, not copied and deleted. The missing
    // folder "sub" is made on the way.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(fs::exists(m_root / "game" / "old.txt"));
    EXPECT_EQ(read_text("game/sub/new.txt"), "content");
    // Moving a file onto itself keeps it.
    ASSERT_OK(m_fs.rename("game/sub/new.txt", "game/sub/new.txt"));
    EXPECT_EQ(read_text("game/sub/new.txt"), "content");
}

TEST_F(ModFsTest, RenameOfAMissingFileOrAFolderFails) {
    auto missing = m_fs.rename("game/none.txt", "game/x.txt");
    ASSERT_FALSE(missing.ok());
    // The two failures differ in kind: a missing source is NotFound with the bare path as its
    // message, a folder is InvalidInput.
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(missing.error().to_string(), "game/none.txt");
    auto folder = m_fs.rename("game", "moved");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(folder.error().to_string(), "not a file: game");
    EXPECT_TRUE(fs::is_directory(m_root / "game"));
}

TEST_F(ModFsTest, RenameOfALinkMovesWhatItShows) {
    test::write_text(m_root / "game" / "real.txt", "real");
    fs::create_symlink(m_root / "game" / "real.txt", m_root / "game" / "alias.txt");
    // The link's content ends up in a regular file under the new name and the link goes away,
    // while real.txt stays where it was.
    ASSERT_OK(m_fs.rename("game/alias.txt", "game/copy.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_root / "game" / "alias.txt")));
    // Checked without following links, since a link that was merely moved would also look like a
    // regular file if followed.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(m_root / "game" / "copy.txt")));
    EXPECT_EQ(read_text("game/copy.txt"), "real");
    EXPECT_EQ(read_text("game/real.txt"), "real");
}

TEST_F(ModFsTest, AWriteReplacesAHardLinkInsteadOfWritingThroughIt) {
    const fs::path outside = m_base / "outside" / "secret.txt";
    // A hard link is a second name for the same inode, so no path check can tell that it is shared
    // with the outside. Writing in place would change secret.txt too; replacing the name with a
    // new file leaves it alone.
    fs::create_hard_link(outside, m_root / "game" / "hard.txt");
    ASSERT_OK(m_fs.write("game/hard.txt", as_bytes("new")));
    EXPECT_EQ(test::read_text(outside), "secret");
    EXPECT_EQ(read_text("game/hard.txt"), "new");
}

TEST_F(ModFsTest, AWriteKeepsThePermissionBits) {
    test::write_text(m_root / "game" / "run.sh", "old");
    ASSERT_EQ(::chmod((m_root / "game" / "run.sh").c_str(), 0750), 0);
    ASSERT_OK(m_fs.write("game/run.sh", as_bytes("new")));
    struct stat st {};
    ASSERT_EQ(::stat((m_root / "game" / "run.sh").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. 0750 has execute bits, so a
    // replacement file with ordinary default permissions would be noticed.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(ModFsTest, AWriteFailingAtAnyStepLeavesTheOldFileWhole) {
    using core::SaveStep;
    const SaveStep steps[] = {SaveStep::Reserve, SaveStep::Permissions, SaveStep::Write, SaveStep::Sync,
                              SaveStep::Rename};
    for (SaveStep failing : steps) {
        SCOPED_TRACE(static_cast<int>(failing));
        // Restored for every step, so each round starts from the same old file.
        test::write_text(m_root / "game" / "main.ts", "old source");
        // The hook fails one chosen step and lets the others pass. Its error must come back from
        // write unchanged.
        ModFs faulty(m_root, [&](SaveStep step, const fs::path&) -> Result<void> {
            if (step == failing) return Error::msg("disk full");
            return ok();
        });
        auto written = faulty.write("game/main.ts", as_bytes("new source"));
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().to_string(), "disk full");
        EXPECT_EQ(test::read_text(m_root / "game" / "main.ts"), "old source");
        // The temporary file must be gone as well, whichever step failed.
        EXPECT_EQ(names_in(m_root / "game"), std::vector<std::string>{"main.ts"});
    }
}

// The folder of the file is swapped for a link out of the root while the save is under way;
// the save still lands in the folder that was checked.
TEST_F(ModFsTest, AFolderSwappedDuringAWriteCannotRedirectIt) {
    test::write_text(m_root / "game" / "main.ts", "old");
    bool swapped = false;
    ModFs racing(m_root, [&](core::SaveStep step, const fs::path&) -> Result<void> {
        // The swap happens inside the save, and the flag keeps it to one time: a second pass would
        // move the new link instead of the real folder.
        if (step == core::SaveStep::Reserve && !swapped) {
            swapped = true;
            fs::rename(m_root / "game", m_root / "checked");
            fs::create_directory_symlink(m_base / "outside", m_root / "game");
        }
        return ok();
    });
    ASSERT_OK(racing.write("game/main.ts", as_bytes("new")));
    EXPECT_EQ(names_in(m_base / "outside"), std::vector<std::string>{"secret.txt"});
    // The real folder now goes by the name "checked", so the new bytes are found there.
    EXPECT_EQ(test::read_text(m_root / "checked" / "main.ts"), "new");
    // Once swapped, the link is refused like any other way out.
    EXPECT_FALSE(m_fs.read("game/secret.txt").ok());
}

TEST_F(ModFsTest, ReadRefusesAFifoAtOnceAndAnOversizedFile) {
    ASSERT_EQ(::mkfifo((m_root / "game" / "pipe").c_str(), 0600), 0);
    auto fifo = m_fs.read("game/pipe");   // a blocking open would hang here
    ASSERT_FALSE(fifo.ok());
    EXPECT_EQ(fifo.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(fifo.error().to_string(), "not a regular file: game/pipe");

    const fs::path big = m_root / "game" / "big.bin";
    test::write_text(big, "");
    // The limit is 256 * 1024 * 1024 = 268435456 bytes, and one byte more is refused. The message
    // below spells out both numbers, so it has to change together with max_mod_file_bytes.
    fs::resize_file(big, max_mod_file_bytes + 1);   // sparse: no disk space taken
    auto oversized = m_fs.read("game/big.bin");
    ASSERT_FALSE(oversized.ok());
    EXPECT_EQ(oversized.error().kind(), ErrorKind::InvalidData);
    EXPECT_EQ(oversized.error().to_string(), "file game/big.bin is 268435457 bytes; the limit is 268435456");

    auto folder = m_fs.read("game");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().to_string(), "not a regular file: game");
}

TEST_F(ModFsTest, UnflushedWritesAndSyncStoreTheBytes) {
    // Flush::No leaves flushing to a later sync(), so many small files can share one. Missing
    // folders are still made as in an ordinary write.
    ASSERT_OK(m_fs.write("game/.git/objects/ab/cdef", as_bytes("object"), Flush::No));
    ASSERT_OK(m_fs.sync());
    EXPECT_EQ(read_text("game/.git/objects/ab/cdef"), "object");
}

TEST_F(ModFsTest, AMissingRootIsCreatedByTheFirstWrite) {
    // Both "new_root" and "mods" are missing. Listing treats that as an empty root, and the first
    // write makes the two levels along with "a".
    ModFs fresh(m_base / "new_root" / "mods");
    EXPECT_TRUE(TRY_OR_FAIL(fresh.list("")).empty());
    ASSERT_OK(fresh.write("a/b.txt", as_bytes("b")));
    EXPECT_EQ(TRY_OR_FAIL(fresh.list("")), std::vector<std::string>{"a/b.txt"});
}

}  // namespace
}  // namespace quorvane::toolchain

/*
 * Drives the "git" rows against real repositories in a temporary mods folder. The tests change
 * files directly or through write_file, then compare the status, diff, log and commit answers, and
 * let the real git program judge the stored objects. The rows share the host's active mod name,
 * which picks the folder they work in, and the guest memory that carries texts both ways. Other
 * tests cover the borders: paths that leave the mod, failing repositories, slow disk work,
 * oversized histories, very long names and unusable memory.
 */
#include "privileged/repo_functions.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_tools/real_git.h"
#include "privileged/mod_archive.h"
#include "privileged_shell.h"
#include "support/test_support.h"
#include "support/zip_maker.h"
#include "toolchain/ref_lock.h"
#include "toolchain/tree_bomb.h"

namespace quorvane::privileged {
namespace {

namespace fs = std::filesystem;
using testing_shell::PrivilegedShell;
using testing_shell::ShellMemory;

// A shell whose active mod is "game", an empty folder beside the mod "other".
class RepoFunctionsTest : public ::testing::Test {
protected:
    // No repository is made here; the first row that needs one creates it. "other" is there to be
    // reached by paths that climb out of "game".
    void SetUp() override {
        fs::remove_all(mods() / "default");
        fs::create_directories(mod());
        put_in("other", "secret.txt", "other's\n");
        shell.host().active_mod_name = "game";
    }
    fs::path mods() const { return shell.dir() / "mods"; }
    fs::path mod() const { return mods() / "game"; }
    // Writes straight to the disk, past the rows, so it can also make files that write_file would
    // refuse.
    void put_in(std::string_view mod_name, std::string_view relative, std::string_view content) {
        const fs::path file = mods() / mod_name / relative;
        fs::create_directories(file.parent_path());
        test::write_text(file, content);
    }
    void put(std::string_view relative, std::string_view content) { put_in("game", relative, content); }

    std::string status() { return shell.text("git", "status"); }
    // 0 and negative values are accepted, and 0 does not cut the short histories here.
    std::string log(int32_t max = 0) { return shell.text("git", "log", {max}); }
    std::string commit(std::string_view message) { return shell.text("git", "commit", shell.put(message)); }
    std::string read_file(std::string_view path) { return shell.text("git", "read_file", shell.put(path)); }
    // The two texts need separate places: the path at 0x100 has room for 0x1F00 bytes before it
    // would run into the content at 0x2000. The row takes pointer and length of the path, then of
    // the content. It has no result, so callers look at the disk or the log.
    void write_file(std::string_view path, std::string_view content) {
        auto args = shell.put(path, 0x100);
        auto content_args = shell.put(content, 0x2000);
        args.insert(args.end(), content_args.begin(), content_args.end());
        shell.run("git", "write_file", args);
    }
    // The 7-character id of a "Committed: " answer.
    static std::string committed_id(const std::string& answer) {
        // The prefix is 11 characters and the id 7, so a good answer has 18. With another length
        // the result is an empty string, and later comparisons fail too.
        EXPECT_TRUE(answer.starts_with("Committed: ")) << answer;
        return answer.size() == 18 ? answer.substr(11) : std::string();
    }
    // Runs the installed git in the mod folder, as a second opinion that does not rest on the code
    // under test.
    std::string git(std::vector<std::string> args) { return test::real_git(mod(), shell.dir(), std::move(args)); }

    PrivilegedShell shell;
};

TEST_F(RepoFunctionsTest, AFreshModHasNoCommitsAndARepositoryGitAccepts) {
    put("main.ts", "export {}\n");
    EXPECT_EQ(log(0), "(no commits yet)");
    // The log call above made the repository, though it had nothing to show.
    EXPECT_EQ(test::read_text(mod() / ".git" / "HEAD"), "ref: refs/heads/master\n");
    EXPECT_EQ(log(-5), "(no commits yet)");
    EXPECT_EQ(status(), "A  main.ts");
    // An empty old side is written as 1,0 here, with the new file's one line as 1,1.
    EXPECT_EQ(shell.text("git", "diff"), "--- a/main.ts\n+++ b/main.ts\n@@ -1,0 +1,1 @@\n+export {}\n");
    // Made before any commit, it is a repository real git reads.
    EXPECT_EQ(git({"status", "--porcelain"}), "?? main.ts\n");
}

TEST_F(RepoFunctionsTest, CommitsLogAndStatusFollowTheWorkingTree) {
    put("main.ts", "v1\n");
    // The message is only white space, with U+00A0 and U+3000 in it, so the commit gets the stock
    // title "agent commit".
    const std::string blank = committed_id(commit(" \t\n\u00a0\u3000"));
    EXPECT_EQ(log(), blank + " agent commit");
    EXPECT_EQ(commit("again"), "(nothing to commit)");
    EXPECT_EQ(status(), "(clean)");
    EXPECT_EQ(shell.text("git", "diff"), "(no changes)");

    write_file("src/new.ts", "n\n");
    EXPECT_EQ(status(), "A  src/new.ts");
    put("main.ts", "v2\n");
    // Additions come before changes, whatever the path order: "src/new.ts" stands ahead of
    // "main.ts".
    EXPECT_EQ(status(), "A  src/new.ts\nM  main.ts");
    // The leading U+2003 is trimmed, and the log shows only the first line of the message.
    const std::string first = committed_id(commit("\u2003first\nmore lines\n"));
    fs::remove(mod() / "main.ts");
    EXPECT_EQ(status(), "D  main.ts");
    // A title that ends in CRLF must not keep the carriage return in the log.
    const std::string crlf = committed_id(commit("title\r\nbody"));
    // Newest first. The limits below keep the top of this same list.
    EXPECT_EQ(log(), fmt::format("{} title\n{} first\n{} agent commit", crlf, first, blank));
    EXPECT_EQ(log(2), fmt::format("{} title\n{} first", crlf, first));
    EXPECT_EQ(log(1), fmt::format("{} title", crlf));
}

TEST_F(RepoFunctionsTest, RealGitReadsTheCommitsAndTheirFiles) {
    put("main.ts", "export function f(): i32 { return 1; }\n");
    // The length is given because the data ends in two NUL bytes, which a plain literal would
    // lose.
    put("assets/images/a.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    put("src/deep/util.ts", "u\n");
    const std::string id = committed_id(commit("first\nmore"));
    // git's %s would join the first paragraph's lines; the message itself starts "first\n".
    EXPECT_EQ(git({"log", "--format=%h"}), id + "\n");
    // The stored message ends in one line feed, and git log adds another after it.
    EXPECT_EQ(git({"log", "--format=%B"}), "first\nmore\n\n");
    // The commit time is now, in seconds since 1970.
    EXPECT_GT(std::stoll(git({"log", "--format=%at"})), 1'600'000'000);
    // Run directly and not through the git helper, because the exit status and the error output
    // are both needed. HOME and GIT_CONFIG_NOSYSTEM keep the machine's own settings out.
    const core::Output fsck = [&] {
        core::Command cmd;
        cmd.program = "git";
        cmd.args = {"fsck", "--full"};
        cmd.cwd = mod();
        cmd.set_env("HOME", shell.dir().string());
        cmd.set_env("GIT_CONFIG_NOSYSTEM", "1");
        // Stops git from searching the folders above for a repository, so it cannot check some
        // other one if this one is not recognized.
        cmd.set_env("GIT_CEILING_DIRECTORIES", mods().string());
        core::RunOptions options;
        options.time_limit = std::chrono::seconds(60);
        return TRY_OR_FAIL(core::Subprocess::run(cmd, options));
    }();
    EXPECT_TRUE(fsck.status.success()) << fsck.err;
    // fsck can warn and still exit with success, so its error output has to be empty too.
    EXPECT_EQ(fsck.err, "") << "fsck found something";
    // The row's list has no final line feed, git's has one.
    EXPECT_EQ(git({"ls-tree", "-r", "--name-only", "HEAD"}), shell.text("git", "list_files") + "\n");
    EXPECT_EQ(git({"cat-file", "-p", "HEAD:src/deep/util.ts"}), "u\n");
    // Hashing the working file again has to give the stored blob's id, which shows that the binary
    // bytes went in unchanged.
    EXPECT_EQ(git({"hash-object", "assets/images/a.png"}), git({"rev-parse", "HEAD:assets/images/a.png"}));
}

TEST_F(RepoFunctionsTest, ReadFileGivesWorkingFilesAndRefusesEverythingElseAlike) {
    put("main.ts", "working copy \u00e9\n");
    put("src/x.ts", "x\n");
    // 0xE9 followed by a line feed is not valid UTF-8. Such a file gives an empty answer, not an
    // error and not a repaired text.
    put("latin1.txt", "caf\xe9\n");
    struct Case {
        std::string_view path;
        std::string answer;
    };
    // A refused path gets the same words as a missing file, so the answer does not tell whether
    // something exists outside the mod. "src/../main.ts" and "./main.ts" would end inside the mod
    // and are refused all the same: the form of the path decides, not where it leads.
    const Case cases[] = {
        {"main.ts", "working copy \u00e9\n"},
        {"src/x.ts", "x\n"},
        {"latin1.txt", ""},
        {"missing.ts", "Error: file not found: missing.ts"},
        {"src", "Error: file not found: src"},
        {"../other/secret.txt", "Error: file not found: ../other/secret.txt"},
        {"src/../main.ts", "Error: file not found: src/../main.ts"},
        {"src\\x.ts", "Error: file not found: src\\x.ts"},
        {"/etc/passwd", "Error: file not found: /etc/passwd"},
        {"./main.ts", "Error: file not found: ./main.ts"},
        {"", "Error: file not found: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(read_file(c.path), c.answer);
    }
    // The working file, not the committed one.
    commit("x");
    put("main.ts", "changed\n");
    EXPECT_EQ(read_file("main.ts"), "changed\n");
}

TEST_F(RepoFunctionsTest, ReadFileCutsALongFileToTheResultArea) {
    const std::string big(20000, 'z');
    put("big.txt", big);
    // The cut is silent: the answer carries no mark that more of the 20000 bytes exist.
    EXPECT_EQ(read_file("big.txt"), big.substr(0, result_scratch_cap));
}

TEST_F(RepoFunctionsTest, WriteFileMakesFoldersAndWritesOnlyInsideTheMod) {
    write_file("levels/one/map.txt", "# map\n");
    EXPECT_EQ(test::read_text(mod() / "levels" / "one" / "map.txt"), "# map\n");
    write_file("main.ts", "bad \xff byte");
    // The bad byte was replaced when the argument was read from guest memory, before the file was
    // written.
    EXPECT_EQ(test::read_text(mod() / "main.ts"), "bad \xef\xbf\xbd byte");
    // ".GIT" is refused like ".git", since the two are one folder on a file system that ignores
    // case. The backslash paths are refused because such a character can act as a separator.
    for (std::string_view path : {"../other/secret.txt", "..\\escape.txt", "a\\b.txt", "/abs.txt", "", ".git/config",
                                  "sub/.git/config", ".GIT/hooks/pre-commit"}) {
        SCOPED_TRACE(path);
        write_file(path, "pwned");
    }
    EXPECT_FALSE(fs::exists(mod() / ".git" / "config"));
    // Not even the parent folder appears, so the path is judged before any folder is made.
    EXPECT_FALSE(fs::exists(mod() / "sub"));
    EXPECT_FALSE(fs::exists(mod() / ".GIT"));
    EXPECT_EQ(test::read_text(mods() / "other" / "secret.txt"), "other's\n");
    // The listing hides dot names, which is why the .git paths are checked on the disk above.
    EXPECT_EQ(shell.text("git", "list_files"), "levels/one/map.txt\nmain.ts");
    EXPECT_FALSE(fs::exists(mods() / "escape.txt"));
    EXPECT_FALSE(fs::exists(shell.dir() / "abs.txt"));
}

TEST_F(RepoFunctionsTest, ListFilesHidesDotNamesAndEverythingBelowThem) {
    EXPECT_EQ(shell.text("git", "list_files"), "");
    put("b.ts", "");
    put("a.ts", "");
    put("src/z.ts", "");
    // Sorts before "src/z.ts" because '-' is a smaller byte than '/': whole paths are compared,
    // not folder by folder.
    put("src-x/y.ts", "");
    put(".gitignore", "");
    put(".cache/x.ts", "");
    put("src/.secret", "");
    put("src/.hidden/y.ts", "");
    // Hidden from the listing, they are in the repository all the same.
    EXPECT_EQ(status(), "A  .cache/x.ts\nA  .gitignore\nA  a.ts\nA  b.ts\nA  src-x/y.ts\nA  src/.hidden/y.ts\n"
                        "A  src/.secret\nA  src/z.ts");
    EXPECT_EQ(shell.text("git", "list_files"), "a.ts\nb.ts\nsrc-x/y.ts\nsrc/z.ts");
}

TEST_F(RepoFunctionsTest, AddChangesNothing) {
    put("main.ts", "x\n");
    const std::string before = status();
    // These pairs include negative and far too large ranges. The row must not trap on them, as run
    // reports a trap as a failure.
    for (std::vector<int32_t> args : {std::vector<int32_t>{0, 0}, {-1, -1}, {0x100, 5}, {0x7fffffff, 0x7fffffff}})
        shell.run("git", "add", args);
    EXPECT_EQ(status(), before);
    EXPECT_EQ(log(), "(no commits yet)");
}

TEST_F(RepoFunctionsTest, FailuresAnswerWithTheOperationsPrefixAndOuterMessage) {
    put("main.ts", "x\n");
    // HEAD points to a tag and not to a branch, which each of the four rows below refuses in the
    // same words behind its own prefix.
    test::write_text(mod() / ".git" / "HEAD", "ref: refs/tags/v1\n");
    const std::string why = "unsupported HEAD: ref: refs/tags/v1";
    EXPECT_EQ(status(), "git status: " + why);
    EXPECT_EQ(log(), "git log: " + why);
    EXPECT_EQ(shell.text("git", "diff"), "git diff: " + why);
    EXPECT_EQ(commit("x"), "git commit: " + why);
    fs::remove_all(mod());
    // A pipe now stands where the mod folder was. list_files needs no repository, so it takes this
    // different obstacle to make it fail.
    ASSERT_EQ(::mkfifo(mod().c_str(), 0600), 0);
    EXPECT_EQ(shell.text("git", "list_files"), "list_files: listing game: Not a directory");
}

TEST_F(RepoFunctionsTest, WithoutAnActiveModTheModsFolderIsNoRepository) {
    // An empty name joined to the mods folder gives the mods folder itself, where all the mods
    // would look like files of one repository.
    shell.host().active_mod_name.clear();
    EXPECT_EQ(status(), "git status: no active mod");
    EXPECT_EQ(log(), "git log: no active mod");
    EXPECT_EQ(shell.text("git", "diff"), "git diff: no active mod");
    EXPECT_EQ(commit("x"), "git commit: no active mod");
    EXPECT_EQ(shell.text("git", "list_files"), "");
    // From the mods folder this path would lead to an existing file, so the refusal shows that the
    // folder is not used as a mod.
    EXPECT_EQ(read_file("other/secret.txt"), "Error: file not found: other/secret.txt");
    write_file("top.txt", "x");
    EXPECT_FALSE(fs::exists(mods() / ".git"));
    EXPECT_FALSE(fs::exists(mods() / "top.txt"));
}

// The shell is not stopped while its repository works, however long that takes: hashing,
// compressing and writing a thousand files, or a commit waiting out the lock another git holds,
// which takes ref_lock_wait whatever the machine's speed. The limit is well below that wait and
// leaves the shell's own part of each call room on a busy machine.
TEST_F(RepoFunctionsTest, WorkOnTheDiskDoesNotCountAgainstTheShellsCallLimit) {
    // The files are made before the limit is set, and directly on the disk.
    for (int i = 0; i < 1000; ++i) put(fmt::format("crowd/f{:04}.ts", i), fmt::format("export const n = {};\n", i));
    ASSERT_OK(shell.store().set_call_limit(
        std::chrono::duration_cast<std::chrono::milliseconds>(toolchain::ref_lock_wait) / 2));
    // Only the start is compared: the full status is 17,999 bytes, more than the 16,128 a result
    // can hold.
    EXPECT_TRUE(status().starts_with("A  crowd/f0000.ts\nA  crowd/f0001.ts\n"));
    EXPECT_TRUE(shell.text("git", "diff").starts_with("--- a/crowd/f0000.ts\n+++ b/crowd/f0000.ts\n"));
    // Stands in for another git at work. The commit below waits the full ref_lock_wait, twice the
    // limit, and the shell still has to receive the answer.
    test::write_text(mod() / ".git" / "HEAD.lock", "ref: refs/heads/master\n");
    EXPECT_TRUE(commit("crowd").starts_with("git commit: git is working in this repository: game/.git/HEAD.lock exists"));
    fs::remove(mod() / ".git" / "HEAD.lock");
    // The failed attempt left nothing behind that blocks this one.
    const std::string id = committed_id(commit("crowd"));
    EXPECT_EQ(log(), id + " crowd");
    EXPECT_TRUE(shell.text("git", "list_files").starts_with("crowd/f0000.ts\ncrowd/f0001.ts\n"));
    write_file("crowd/f0000.ts", "changed\n");
    EXPECT_EQ(read_file("crowd/f0000.ts"), "changed\n");
}

TEST_F(RepoFunctionsTest, AnImportedHistoryThatNamesTooManyPathsAnswersAnError) {
    // 40 trees, each naming the next twice: 2^40 paths in a few KB of objects.
    toolchain::ModFs storage(mods());
    // The objects are written into "source", packed, and unpacked into "game", so the history
    // arrives the way an imported mod's does.
    test::write_tree_bomb(storage, "source", 40);
    put_in("source", "main.ts", "export {}\n");
    const std::vector<uint8_t> archive = TRY_OR_FAIL(pack_mod_archive(mods(), "source"));
    ASSERT_OK(extract_mod_archive(mods(), "game", archive));

    // Unbounded, the walk would never answer: the answer itself shows the bound.
    EXPECT_EQ(status(), "git status: tree's paths take more than 64 MiB");
    // The diff lists the same tree and has to stop at the same bound.
    EXPECT_EQ(shell.text("git", "diff"), "git diff: tree's paths take more than 64 MiB");
}

TEST_F(RepoFunctionsTest, NamesOfUpToTheLongestAFolderTakesAreImportedAndWritten) {
    const std::string long_name = std::string(247, 'n') + ".ts";   // 250 bytes
    // 255 bytes is the longest name common file systems take. A helper file named after it with
    // anything added would be too long, so writing must not depend on one.
    const std::string longest(255, 'x');
    const fs::path zip = shell.dir() / "long.zip";
    const std::vector<uint8_t> archive =
        test::read_bytes(test::make_zip({{"entries", {test::zip_file_entry(long_name, "first\n"),
                                                      test::zip_file_entry("deep/" + longest, "deep\n")}}},
                                        zip));
    // Counts the files written; the folder "deep" is not among them.
    EXPECT_EQ(TRY_OR_FAIL(extract_mod_archive(mods(), "game", archive)), 2u);
    EXPECT_EQ(test::read_text(mod() / long_name), "first\n");
    EXPECT_EQ(test::read_text(mod() / "deep" / longest), "deep\n");

    // Has to be in place before the writes, since write_file returns nothing and a failure shows
    // only in the log.
    test::LogCapture logs;
    write_file(long_name, "second\n");
    write_file(longest, "new\n");
    EXPECT_EQ(logs.count("git.write_file"), 0u) << logs.all();
    EXPECT_EQ(read_file(long_name), "second\n");
    EXPECT_EQ(read_file(longest), "new\n");
    // Both written files and the imported one are there under their full names, in path order,
    // with no leftover file beside them.
    EXPECT_EQ(status(), "A  " + std::string("deep/") + longest + "\nA  " + long_name + "\nA  " + longest);
}

TEST(RepoFunctions, WithoutAUsableMemoryTextResultsAreZero) {
    // A shared memory is exported and still treated like none at all.
    for (ShellMemory memory : {ShellMemory::None, ShellMemory::Shared}) {
        SCOPED_TRACE(static_cast<int>(memory));
        PrivilegedShell shell(memory);
        const fs::path mod = shell.dir() / "mods" / shell.host().active_mod_name;
        // These do their work first: the repository is made all the same.
        EXPECT_EQ(shell.word("git", "status"), 0);
        // The zero above means only that the text could not be handed over, not that the work
        // failed.
        EXPECT_TRUE(fs::exists(mod / ".git" / "HEAD"));
        EXPECT_EQ(shell.word("git", "log", {0}), 0);
        EXPECT_EQ(shell.word("git", "diff"), 0);
        EXPECT_EQ(shell.word("git", "list_files"), 0);
        // These look for the memory first and do nothing without it.
        EXPECT_EQ(shell.word("git", "commit", {0, 0}), 0);
        EXPECT_EQ(shell.word("git", "read_file", {0, 4}), 0);
        shell.run("git", "write_file", {0, 4, 0, 4});
        // A commit would have created this branch file.
        EXPECT_FALSE(fs::exists(mod / ".git" / "refs" / "heads" / "master"));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(mod)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        // env.ts and tsconfig.json came with the start-up's mod and .git from the status call, so
        // write_file added no file. The names are sorted first because a folder is read in no
        // fixed order.
        EXPECT_EQ(names, (std::vector<std::string>{".git", "env.ts", "tsconfig.json"}));
    }
}

}  // namespace
}  // namespace quorvane::privileged

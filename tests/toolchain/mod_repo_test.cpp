/*
 * Exercises a mod's version history by running it against real git on the same folder. A fixture
 * gives each test a fresh mods directory, a repository object and a helper that runs the git
 * program there. Tests write files, commit through one side and read the result through the other,
 * comparing exact bytes, ids and error texts. Later tests stage trouble: racing threads, a killed
 * child process, leftover locks, a checkout held half way, a folder renamed or a branch moved
 * during use. What both sides share is the state on disk, so most checks compare files under .git
 * before and after, or ask git fsck for its verdict.
 */
#include "toolchain/mod_repo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "core/fd.h"
#include "core/lines.h"
#include "core/subprocess.h"
#include "support/test_support.h"
#include "toolchain/lock_owner.h"
#include "toolchain/tree_bomb.h"

namespace quorvane::toolchain {
namespace {
namespace fs = std::filesystem;

// Returns a view into the text's own memory, so the text must outlive the span. Passing a
// temporary string is fine inside a single call expression, because the temporary lives until that
// full expression ends.
std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Applies to one git process, not to a test: a test that runs ten commands can spend this long on
// every one of them.
constexpr auto git_time_limit = std::chrono::seconds(60);

// Every file below `dir` with its content, by path relative to it: a folder's whole state.
std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> out;
    // Folders are walked but not recorded, so two states that differ just by an empty folder
    // compare equal.
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) out[entry.path().lexically_relative(dir).generic_string()] = test::read_text(entry.path());
    return out;
}

// The second field of each line: the ids a reflog moved its ref to, or a rev-list's ids.
std::set<std::string> ids_in(std::string_view text, size_t field) {
    // A set, so an id that appears on several lines counts once.
    std::set<std::string> out;
    // Ids are 40 hex digits followed by one separator, so field n starts at n * 41. Field 0 needs
    // a line of at least 40 characters; field 1 starts at 41 and needs 81. Shorter lines are
    // skipped rather than cut.
    for (std::string_view line : core::lines(text))
        if (line.size() >= (field + 1) * 41 - 1) out.emplace(line.substr(field * 41, 40));
    return out;
}

// The id of a process that has ended: its staging files and locks are nobody's.
int ended_pid() {
    // The child exits at once with _exit, which runs none of the parent's exit handlers or
    // buffered output. The waitpid matters as much as the exit: until the child is reaped its pid
    // still names a zombie, and a check for a living process would find it.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A mods folder holding the mod "game", its repository, and real git to read and write it.
class ModRepoTest : public ::testing::Test {
protected:
    // Makes the mod folder but no .git, so a test decides whether init_if_missing, a first commit
    // or git itself creates the repository.
    void SetUp() override { fs::create_directories(mod()); }

    fs::path mod() const { return m_dir.path() / "mods" / "game"; }
    void put(std::string_view path, std::string_view text) { test::write_text(mod() / path, text); }
    // Reads the loose ref file as it stands, without trimming, so comparing it with an id also
    // proves that no newline was written. A ref that lives in packed-refs alone has no such file.
    std::string ref_text(std::string_view ref = "refs/heads/master") {
        return test::read_text(mod() / ".git" / std::string(ref));
    }

    // git run in the mod folder with no outside configuration; a failure fails the test.
    core::Output git_status(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
        core::Command cmd;
        cmd.program = "git";
        // The identity has to be given here because HOME points at a folder without a git
        // configuration. A test's own arguments follow these, so a later -c or a -b on init wins
        // over the default.
        cmd.args = {"-c", "user.name=Tester", "-c", "user.email=tester@example.invalid", "-c", "init.defaultBranch=main"};
        cmd.args.insert(cmd.args.end(), args.begin(), args.end());
        cmd.cwd = mod();
        // HOME and GIT_CONFIG_NOSYSTEM keep the user's and the machine's settings out. The ceiling
        // stops git from searching above the mods folder, so a mod without .git can't be taken for
        // part of some enclosing repository.
        cmd.set_env("HOME", m_dir.path().string());
        cmd.set_env("GIT_CONFIG_NOSYSTEM", "1");
        cmd.set_env("GIT_CEILING_DIRECTORIES", (m_dir.path() / "mods").string());
        // Fixed dates make git's commits reproducible; the history test expects exactly 1700000000
        // back from log.
        cmd.set_env("GIT_AUTHOR_DATE", "1700000000 +0000");
        cmd.set_env("GIT_COMMITTER_DATE", "1700000000 +0000");
        core::RunOptions options;
        options.input = std::move(input);
        options.time_limit = git_time_limit;
        return TRY_OR_FAIL(core::Subprocess::run(cmd, options));
    }
    std::string git(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
        // Built before the call below, which moves args away; the failure message needs the text
        // afterwards.
        const std::string shown = fmt::format("git {}", fmt::join(args, " "));
        core::Output out = git_status(std::move(args), std::move(input));
        // An EXPECT, not an ASSERT: the test is marked failed, yet the output is still returned
        // and the test goes on.
        EXPECT_TRUE(out.status.success()) << shown << ": " << out.status.to_string() << "\n" << out.err;
        return out.out;
    }

    // Declaration order matters: m_fs is initialized from m_dir's path and m_repo from m_fs, and
    // destruction runs the other way, so the folder is removed last.
    test::TempDir m_dir;
    ModFs m_fs{m_dir.path() / "mods"};
    ModRepo m_repo{m_fs, "game"};
};

// Before a first commit there is no tree to compare with, so status must treat every file as added
// and log must return an empty list instead of an error.
TEST_F(ModRepoTest, AFreshFolderIsAllAddedWithNoHistory) {
    put("main.ts", "one\ntwo\n");
    put("empty.txt", "");
    ASSERT_OK(m_repo.init_if_missing());
    EXPECT_EQ(test::read_text(mod() / ".git" / "HEAD"), "ref: refs/heads/master\n");
    const RepoStatus status = TRY_OR_FAIL(m_repo.status());
    // The files were written in the other order; the list comes back sorted by path.
    EXPECT_EQ(status.added, (std::vector<std::string>{"empty.txt", "main.ts"}));
    EXPECT_TRUE(status.modified.empty() && status.deleted.empty());
    EXPECT_EQ(ModRepo::status_text(status), "A  empty.txt\nA  main.ts");
    EXPECT_TRUE(TRY_OR_FAIL(m_repo.log(10)).empty());
    // The new empty file is added, but its diff is nothing: both sides are empty.
    EXPECT_EQ(TRY_OR_FAIL(m_repo.diff()), "--- a/main.ts\n+++ b/main.ts\n@@ -1,0 +1,2 @@\n+one\n+two\n");
}

TEST_F(ModRepoTest, ARepositoryBeforeItsFirstCommitIsOneGitAccepts) {
    put("main.ts", "x\n");
    ASSERT_OK(m_repo.init_if_missing());
    // git doesn't recognize a directory as a repository by HEAD alone; it wants objects and refs
    // as well. Without them the status command below would fail instead of listing the file.
    EXPECT_TRUE(fs::is_directory(mod() / ".git" / "objects"));
    EXPECT_TRUE(fs::is_directory(mod() / ".git" / "refs" / "heads"));
    EXPECT_EQ(git({"status", "--porcelain"}), "?? main.ts\n");
    // A HEAD left by an earlier run without the folders gets them on the next call.
    fs::remove_all(mod() / ".git" / "objects");
    // HEAD is left in place, so an init_if_missing that took an existing HEAD as proof of a
    // complete repository would fail here.
    fs::remove_all(mod() / ".git" / "refs");
    ASSERT_OK(m_repo.init_if_missing());
    EXPECT_EQ(git({"status", "--porcelain"}), "?? main.ts\n");
    EXPECT_EQ(test::read_text(mod() / ".git" / "HEAD"), "ref: refs/heads/master\n");
}

// Follows one history through two commits, with a refused commit between them, and checks status,
// diff and log at the points where they change.
TEST_F(ModRepoTest, CommitsChainAndAnUnchangedTreeIsNothingToCommit) {
    put("main.ts", "v1\n");
    // A name with a leading dot is recorded like other files; its later removal shows up as a
    // deletion.
    put(".asc-cache", "cache");
    // No init_if_missing before this: commit sets up the repository by itself.
    const std::string first = TRY_OR_FAIL(m_repo.commit("first", 1000));
    EXPECT_EQ(ref_text(), first);
    EXPECT_EQ(ref_text().size(), 40u);
    EXPECT_EQ(ModRepo::status_text(TRY_OR_FAIL(m_repo.status())), "(clean)");

    // The folder still gives the parent's tree, so the commit is refused with AlreadyExists and
    // the branch stays on the first id, even though message and time differ.
    auto again = m_repo.commit("again", 1001);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(again.error().to_string(), "nothing to commit");
    EXPECT_EQ(ref_text(), first);

    put("main.ts", "v2\n");
    put("new.ts", "n\n");
    fs::remove(mod() / ".asc-cache");
    const RepoStatus status = TRY_OR_FAIL(m_repo.status());
    // Entries are grouped as added, modified, deleted and not sorted by path across groups, which
    // is why new.ts precedes main.ts.
    EXPECT_EQ(ModRepo::status_text(status), "A  new.ts\nM  main.ts\nD  .asc-cache");
    // The diff groups differently from status: modified files first, then added, then deleted.
    EXPECT_EQ(TRY_OR_FAIL(m_repo.diff()),
              "--- a/main.ts\n+++ b/main.ts\n@@ -1,1 +1,1 @@\n-v1\n+v2\n"
              "--- a/new.ts\n+++ b/new.ts\n@@ -1,0 +1,1 @@\n+n\n"
              "--- a/.asc-cache\n+++ /dev/null\n@@ -1,1 +1,0 @@\n-cache\n");
    // The trailing newline is there to be dropped: log must return the message as "second".
    const std::string second = TRY_OR_FAIL(m_repo.commit("second\n", 2000));
    const auto newest = TRY_OR_FAIL(m_repo.log(1));
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].id, second);
    EXPECT_EQ(newest[0].parent, first);
    EXPECT_EQ(newest[0].message, "second");
    EXPECT_EQ(newest[0].author, "agent <agent@quorvane.invalid>");
    EXPECT_EQ(newest[0].time, 2000);
    const auto all = TRY_OR_FAIL(m_repo.log(10));
    // Newest first, so the root commit is last, and it has no parent value rather than an empty
    // id.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].id, first);
    EXPECT_FALSE(all[1].parent.has_value());
    // A limit of zero gives an empty list, not the whole history.
    EXPECT_TRUE(TRY_OR_FAIL(m_repo.log(0)).empty());
}

TEST_F(ModRepoTest, AnEmptyModRecordsTheEmptyTreeAndGitFilesStayOut) {
    // With no parent to equal, a commit of an empty folder goes through; "nothing to commit"
    // concerns an unchanged tree, not a missing file.
    const std::string id = TRY_OR_FAIL(m_repo.commit("empty", 0));
    const ParsedCommit commit = TRY_OR_FAIL(m_repo.objects().read_commit(id));
    // The well-known SHA-1 id of git's empty tree, so the tree object has to be built exactly as
    // git builds it.
    EXPECT_EQ(commit.tree, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    EXPECT_EQ(commit.message, "empty");
    // By now .git is full of files, and none of them may be listed.
    EXPECT_TRUE(TRY_OR_FAIL(m_repo.list_worktree_files()).empty());
}

TEST_F(ModRepoTest, ADetachedHeadMovesItself) {
    put("a.txt", "a");
    const std::string first = TRY_OR_FAIL(m_repo.commit("first", 1));
    // HEAD now holds an id instead of a branch name. The newline is what git writes, so reading
    // must trim it.
    test::write_text(mod() / ".git" / "HEAD", first + "\n");
    put("a.txt", "b");
    const std::string second = TRY_OR_FAIL(m_repo.commit("second", 2));
    // The new id replaces HEAD's own content, written without a newline, while master stays on the
    // first commit.
    EXPECT_EQ(test::read_text(mod() / ".git" / "HEAD"), second);
    EXPECT_EQ(ref_text(), first);
    EXPECT_EQ(TRY_OR_FAIL(m_repo.log(5)).size(), 2u);
    // A HEAD of nothing but whitespace resolves to no commit, which is a value and not an error.
    test::write_text(mod() / ".git" / "HEAD", " \n\t");
    EXPECT_FALSE(TRY_OR_FAIL(m_repo.resolve_head()).has_value());
}

TEST_F(ModRepoTest, RefusesHeadsThatLeadAnywhereButABranch) {
    put("a.txt", "a");
    struct Case {
        std::string_view head;
        std::string_view message;
    };
    // Text after "ref: " must name something under refs/heads with no way out of it: the second
    // case has the right prefix and is refused all the same. Text without "ref: " is taken as an
    // object id and must look like one, since ids are turned into file paths.
    const Case cases[] = {
        {"ref: ../../x\n", "unsupported HEAD: ref: ../../x"},
        {"ref: refs/heads/../../../outside\n", "unsupported HEAD: ref: refs/heads/../../../outside"},
        {"ref: refs/tags/v1\n", "unsupported HEAD: ref: refs/tags/v1"},
        {"a\n", "bad object id: a"},
        {"../../objects/xx\n", "bad object id: ../../objects/xx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.head));
        test::write_text(mod() / ".git" / "HEAD", c.head);
        auto commit = m_repo.commit("x", 1);
        ASSERT_FALSE(commit.ok());
        EXPECT_EQ(commit.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(commit.error().to_string(), c.message);
        // The readers go through the same HEAD, so they must refuse it too instead of reporting an
        // empty history.
        EXPECT_FALSE(m_repo.status().ok());
        EXPECT_FALSE(m_repo.log(3).ok());
        EXPECT_FALSE(m_repo.diff().ok());
    }
    EXPECT_FALSE(fs::exists(m_dir.path() / "x"));
    EXPECT_FALSE(fs::exists(m_dir.path() / "mods" / "outside"));
}

TEST_F(ModRepoTest, GitReadsOurCommits) {
    // These four names test tree order. git sorts a folder as if its name ended in a slash, and
    // the characters run '-', '.', '/', '0', so the right order is a-b, a.b, a (the folder), a0. A
    // plain sort by name would put the folder first, and fsck would report the tree as not
    // properly sorted.
    put("a/one.ts", "one\n");
    put("a-b", "dash\n");
    put("a.b", "dot\n");
    put("a0", "zero\n");
    put(".hidden", "dot file\n");
    put("src/deep/er/file.ts", "deep\n");
    std::vector<std::string> ids;
    ids.push_back(TRY_OR_FAIL(m_repo.commit("first", 1700000001)));
    put("a/two.ts", "two\n");
    ids.push_back(TRY_OR_FAIL(m_repo.commit("second", 1700000002)));
    fs::remove(mod() / "a-b");
    put("src/deep/er/file.ts", "changed\n");
    ids.push_back(TRY_OR_FAIL(m_repo.commit("third", 1700000003)));

    // Uses git_status so that a failure can print both output streams; fsck's complaints are the
    // useful part.
    const core::Output fsck = git_status({"fsck", "--strict"});
    EXPECT_TRUE(fsck.status.success()) << fsck.out << fsck.err;
    EXPECT_EQ(fsck.err.find("error"), std::string::npos) << fsck.err;
    EXPECT_EQ(fsck.out.find("error"), std::string::npos) << fsck.out;

    const std::string log = git({"log", "--format=%H %P %an <%ae> %at %s"});
    // The root commit has no parent, so %P is empty and the last line has two spaces after the id.
    EXPECT_EQ(log, fmt::format("{} {} agent <agent@quorvane.invalid> 1700000003 third\n"
                               "{} {} agent <agent@quorvane.invalid> 1700000002 second\n"
                               "{}  agent <agent@quorvane.invalid> 1700000001 first\n",
                               ids[2], ids[1], ids[1], ids[0], ids[0]));

    const std::string tree = git({"ls-tree", "-r", "HEAD"});
    // Listed in the order ls-tree prints them. The file a-b is absent because it was removed
    // before the third commit.
    const std::vector<std::string> paths = {".hidden", "a.b", "a/one.ts", "a/two.ts", "a0", "src/deep/er/file.ts"};
    std::string want;
    for (const auto& path : paths) {
        // git hashes the file in the folder itself, so the expected ids don't depend on our own
        // hashing. Its output ends in a newline, which pop_back drops.
        std::string id = git({"hash-object", path});
        id.pop_back();
        want += fmt::format("100644 blob {}\t{}\n", id, path);
    }
    EXPECT_EQ(tree, want);
}

TEST_F(ModRepoTest, LooseObjectsAreTheBytesGitWritesByDefault) {
    // Source-like text long enough that zlib's levels give different streams.
    std::string text;
    for (int i = 0; i < 400; ++i) text += fmt::format("export function f{}(x: i32): i32 {{ return x * {} + {}; }}\n", i, i % 7, i % 13);
    put("main.ts", text);
    const std::string commit = TRY_OR_FAIL(m_repo.commit("first", 1700000001));
    ASSERT_EQ(commit.size(), 40u);

    const fs::path theirs = m_dir.path() / "theirs.git";
    git({"init", "-q", "--bare", theirs.string()});
    // With --git-dir, the blob is written to the separate bare repository, while main.ts is still
    // read from the mod folder.
    std::string id = git({"--git-dir", theirs.string(), "hash-object", "-w", "main.ts"});
    id.pop_back();
    // A loose object lies in a folder named by the first two digits of its id, in a file named by
    // the other 38.
    const fs::path file = fs::path("objects") / id.substr(0, 2) / id.substr(2);
    ASSERT_TRUE(fs::is_regular_file(mod() / ".git" / file)) << id;
    // Equal ids wouldn't show this, since an id is the hash of the uncompressed content. Comparing
    // the files covers the compression level and the stream as well.
    EXPECT_EQ(test::read_text(mod() / ".git" / file), test::read_text(theirs / file));
}

TEST_F(ModRepoTest, WeReadGitsHistoryAndCommitOntoItsBranch) {
    // The branch is main, not the master that init_if_missing would pick, so the test can tell
    // whether commits follow HEAD or a fixed name.
    git({"init", "-q", "-b", "main"});
    put("run.sh", "#!/bin/sh\necho hi\n");
    // The executable bit gives git a different file mode to record; the status further down must
    // still be clean.
    fs::permissions(mod() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    put("src/main.ts", "export {}\n");
    // Level 9 gives other compressed bytes than the default, and reading must not depend on the
    // level an object was written with.
    git({"-c", "core.looseCompression=9", "add", "."});
    git({"-c", "core.looseCompression=9", "commit", "-q", "-m", "git one"});
    put("src/main.ts", "export const x = 1;\n");
    git({"-c", "core.looseCompression=9", "commit", "-q", "-a", "-m", "git two"});
    std::string tip = git({"rev-parse", "HEAD"});
    tip.pop_back();

    const auto history = TRY_OR_FAIL(m_repo.log(10));
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].id, tip);
    EXPECT_EQ(history[0].message, "git two");
    EXPECT_EQ(history[1].message, "git one");
    EXPECT_EQ(history[0].author, "Tester <tester@example.invalid>");
    EXPECT_EQ(history[0].time, 1700000000);
    EXPECT_EQ(ModRepo::status_text(TRY_OR_FAIL(m_repo.status())), "(clean)");

    put("notes.txt", "ours\n");
    const std::string ours = TRY_OR_FAIL(m_repo.commit("ours", 1700000100));
    std::string main_tip = git({"rev-parse", "refs/heads/main"});
    main_tip.pop_back();
    EXPECT_EQ(main_tip, ours);
    // A commit that ignored HEAD would have left a master branch here.
    EXPECT_FALSE(fs::exists(mod() / ".git" / "refs" / "heads" / "master"));
    EXPECT_TRUE(git_status({"fsck", "--strict"}).status.success());
    // The root commit's empty parent list leaves a space at the end of its line.
    EXPECT_EQ(git({"log", "--format=%s %P"}), fmt::format("ours {}\ngit two {}\ngit one \n", tip, history[1].id));

    // Packed refs: the branch is found in packed-refs, and our next commit builds on it.
    git({"pack-refs", "--all"});
    // Makes sure git really removed the loose file; otherwise the lines below would not be testing
    // packed-refs at all.
    ASSERT_FALSE(fs::exists(mod() / ".git" / "refs" / "heads" / "main"));
    EXPECT_EQ(TRY_OR_FAIL(m_repo.resolve_head()), ours);
    put("notes.txt", "ours again\n");
    const std::string after_pack = TRY_OR_FAIL(m_repo.commit("after pack", 1700000200));
    EXPECT_EQ(TRY_OR_FAIL(m_repo.log(1))[0].parent, ours);
    EXPECT_TRUE(git_status({"fsck", "--strict"}).status.success());
    // git prefers a loose ref to a packed one, so writing the branch file again is enough to move
    // it, with the old id still in packed-refs.
    EXPECT_EQ(git({"log", "-1", "--format=%H %P"}), fmt::format("{} {}\n", after_pack, ours));

    // Packed objects are not read: the commit fails with the id, writes nothing, and git's
    // history is untouched.
    git({"gc", "-q", "--prune=now"});
    const std::string before = git({"log", "--format=%H"});
    // Counts files whose folder has a two-character name, the loose objects. The pack and info
    // folders have longer names and stay out of the count.
    auto loose_objects = [&] {
        size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(mod() / ".git" / "objects"))
            if (entry.is_regular_file() && entry.path().parent_path().filename().string().size() == 2) ++count;
        return count;
    };
    // If gc had left a loose object, the commit below could succeed or fail for another reason.
    ASSERT_EQ(loose_objects(), 0u);
    put("notes.txt", "after gc\n");
    auto packed = m_repo.commit("after gc", 1700000300);
    ASSERT_FALSE(packed.ok());
    EXPECT_EQ(packed.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(packed.error().to_string(),
              fmt::format("object {} not found: git has packed the history (git gc, git repack); the system reads "
                          "loose objects only",
                          after_pack));
    auto status = m_repo.status();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().to_string(), packed.error().to_string());
    // Still zero: not even the blob for the changed notes.txt was left behind by the refused
    // commit.
    EXPECT_EQ(loose_objects(), 0u);
    EXPECT_EQ(git({"log", "--format=%H"}), before);
}

// Listing a committed tree is bounded by the total size of its paths, so a small set of objects
// can't make status or diff run without end.
TEST_F(ModRepoTest, AHistoryThatNamesTooManyPathsIsAnErrorNotAHang) {
    test::write_tree_bomb(m_fs, "game", 40);
    put("main.ts", "x\n");
    auto status = m_repo.status();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().to_string(), "tree's paths take more than 64 MiB");
    auto diff = m_repo.diff();
    ASSERT_FALSE(diff.ok());
    EXPECT_EQ(diff.error().to_string(), "tree's paths take more than 64 MiB");
    // A commit does not read the old tree: it records the folder as it is.
    EXPECT_OK(m_repo.commit("over the bomb", 1700000000));
    // Status now reads the tree just recorded instead of the oversized one, so the mod is usable
    // again after one commit.
    EXPECT_EQ(ModRepo::status_text(TRY_OR_FAIL(m_repo.status())), "(clean)");
}

TEST_F(ModRepoTest, ADiffReadsEachCommittedObjectOnceAndOnlyWhereAFileChanged) {
    put("same.txt", "same\n");
    put("a/copy.txt", "shared\n");
    put("b/copy.txt", "shared\n");
    ASSERT_OK(m_repo.commit("one", 1700000000));
    // The unchanged file's object may go: a diff only reads what it shows.
    const std::string same = object_id("blob", as_bytes("same\n"));
    fs::remove(mod() / ".git" / "objects" / same.substr(0, 2) / same.substr(2));
    // Both copies have the same content and so share one blob; the diff must still print each path
    // with its full text.
    fs::remove(mod() / "a" / "copy.txt");
    fs::remove(mod() / "b" / "copy.txt");
    EXPECT_EQ(TRY_OR_FAIL(m_repo.diff()),
              "--- a/a/copy.txt\n+++ /dev/null\n@@ -1,1 +1,0 @@\n-shared\n"
              "--- a/b/copy.txt\n+++ /dev/null\n@@ -1,1 +1,0 @@\n-shared\n");
}

// Two threads commit the whole folder at once. A commit that loses the race may fail, but one that
// returned an id must be on the branch.
TEST_F(ModRepoTest, ConcurrentCommitsStayInOneChain) {
    constexpr int commits_per_thread = 50;
    // One list per thread, so the workers write without a lock and the lists are read after both
    // joins.
    std::vector<std::string> ids[2];
    auto worker = [&](int index) {
        // Each worker has its own storage and repository objects, so no member of either is shared
        // between the threads.
        ModFs fs(m_dir.path() / "mods");
        ModRepo repo(fs, "game");
        for (int i = 0; i < commits_per_thread; ++i) {
            const std::string text = fmt::format("{} {}\n", index, i);
            if (!fs.write(fmt::format("game/file{}.txt", index), as_bytes(text)).ok()) continue;
            auto id = repo.commit(text, 1000 + i);
            // Failure is normal here. A commit takes in the whole folder, so the other thread may
            // already have recorded this file and left nothing to commit.
            if (id.ok()) ids[index].push_back(*id);
        }
    };
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    first.join();
    second.join();
    const std::string listed = git({"rev-list", "HEAD"});
    std::set<std::string> chain;
    // Steps from one id to the start of the next line and stops at the end of the text. This needs
    // the newline that rev-list puts after the last id: without one, find returns npos and adding
    // 1 wraps back to 0.
    for (size_t pos = 0; pos < listed.size(); pos = listed.find('\n', pos) + 1) chain.insert(listed.substr(pos, 40));
    size_t returned = 0;
    for (const auto& list : ids) {
        returned += list.size();
        for (const auto& id : list) EXPECT_TRUE(chain.count(id)) << id << " is not on the branch";
    }
    // With the loop above proving that returned ids are on the branch, equal counts prove the
    // reverse: the branch holds no commit that was reported as failed, and no id was returned
    // twice.
    EXPECT_EQ(chain.size(), returned);
    // At least half of the 100 attempts must land, so the test can't pass by refusing nearly
    // everything.
    EXPECT_GE(returned, size_t{commits_per_thread});
}

TEST_F(ModRepoTest, CommitsBesideRealGitOnOneBranchLoseNoneAndLogThemAll) {
    git({"init", "-q", "-b", "master"});
    put("main.ts", "export {}\n");
    // Each side commits until both have made this many (git makes a few a second here, we many
    // more); the interleaving is the machine's.
    constexpr size_t wanted = 40;
    // The count and the stop flag are what the two threads use at the same time. The list of ids
    // and the failure map belong to the worker until it is joined.
    std::atomic<size_t> our_count{0};
    std::atomic<bool> stop{false};
    std::vector<std::string> ours;
    std::map<std::string, size_t> our_failures;
    std::thread product([&] {
        ModFs storage(m_dir.path() / "mods");
        ModRepo repo(storage, "game");
        for (int i = 0; !stop; ++i) {
            if (!storage.write("game/ours.txt", as_bytes(fmt::format("{}\n", i))).ok()) continue;
            auto id = repo.commit(fmt::format("ours {}", i), 1700000000 + i);
            if (id) {
                ours.push_back(*id);
                ++our_count;
            } else {
                // Cut to 30 characters so that messages of one kind fall under one key even when
                // they end in different details. The tally serves the failure text of the
                // assertion below.
                ++our_failures[id.error().to_string().substr(0, 30)];
            }
        }
    });
    std::vector<std::string> theirs;
    // A limit on the whole loop: if one side never gets its commits through, the test ends at the
    // assertions below with a reason instead of hanging.
    const auto cap = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (int i = 0; (theirs.size() < wanted || our_count < wanted) && std::chrono::steady_clock::now() < cap; ++i) {
        put("theirs.txt", fmt::format("{}\n", i));
        if (!git_status({"add", "theirs.txt"}).status.success()) continue;
        // Full-length ids are asked for because the id is read from git's output. Automatic gc is
        // off since it would pack objects, and our side reads loose ones.
        const core::Output made =
            git_status({"-c", "core.abbrev=40", "-c", "gc.auto=0", "commit", "--no-verify", "-m", fmt::format("theirs {}", i)});
        if (!made.status.success()) continue;   // our lock, or our commit moved the branch: git said so
        // "[master <id>] theirs 3", or "[master (root-commit) <id>] …" for the first.
        const std::string_view said = std::string_view(made.out).substr(0, made.out.find(']'));
        theirs.emplace_back(said.substr(said.rfind(' ') + 1));
    }
    // Stop and join come before the assertions: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the program.
    stop = true;
    product.join();
    ASSERT_GE(theirs.size(), wanted) << "git could not commit beside us";
    std::string failures;
    for (const auto& [text, count] : our_failures) failures += fmt::format("{} x{}; ", text, count);
    ASSERT_GE(ours.size(), wanted) << failures;

    const std::set<std::string> reachable = ids_in(git({"rev-list", "master"}), 0);
    for (const std::string& id : theirs) EXPECT_TRUE(reachable.count(id)) << "git's " << id << " was dropped";
    for (const std::string& id : ours) EXPECT_TRUE(reachable.count(id)) << "our " << id << " was dropped";
    // Equal sizes mean that the branch holds nothing beyond the commits both sides reported.
    EXPECT_EQ(reachable.size(), theirs.size() + ours.size());
    // The reflogs hold every move of the branch, ours as git reads them.
    const std::set<std::string> logged = ids_in(git({"log", "-g", "--format=%H", "refs/heads/master"}), 0);
    // Field 1 is the id a reflog line moved to; field 0 is the one it moved from. HEAD has a log
    // of its own, which must record our commits as well as the branch's does.
    const std::set<std::string> head_logged = ids_in(test::read_text(mod() / ".git/logs/HEAD"), 1);
    for (const std::string& id : ours) {
        EXPECT_TRUE(logged.count(id)) << id;
        EXPECT_TRUE(head_logged.count(id)) << id;
    }
    const core::Output fsck = git_status({"fsck", "--strict", "--no-progress"});
    EXPECT_TRUE(fsck.status.success()) << fsck.err;
    EXPECT_EQ(fsck.err, "");
}


TEST_F(ModRepoTest, ReflogsNameOurCommitsAsGitReadsThem) {
    put("a.txt", "a");
    // The body after the blank line must stay out of the reflog, whose entries are one line each.
    const std::string first = TRY_OR_FAIL(m_repo.commit("first\n\nwith a body", 1700000001));
    put("a.txt", "b");
    // Runs of spaces and tabs become one space and the ends are trimmed, giving "second line". A
    // tab left in the message could be confused with the one that separates it from the ids and
    // dates.
    const std::string second = TRY_OR_FAIL(m_repo.commit("  second \t line  ", 1700000002));
    EXPECT_EQ(test::read_text(mod() / ".git/logs/refs/heads/master"),
              fmt::format("0000000000000000000000000000000000000000 {0} agent <agent@quorvane.invalid> 1700000001 "
                          "+0000\tcommit (initial): first\n"
                          "{0} {1} agent <agent@quorvane.invalid> 1700000002 +0000\tcommit: second line\n",
                          first, second));
    // HEAD points at master, so a commit moves both, and the two logs get the same lines.
    EXPECT_EQ(test::read_text(mod() / ".git/logs/HEAD"), test::read_text(mod() / ".git/logs/refs/heads/master"));
    EXPECT_EQ(git({"reflog", "--format=%H %gs"}),
              fmt::format("{} commit: second line\n{} commit (initial): first\n", second, first));
    // No lock and no staging file is left beside the refs.
    EXPECT_EQ(files_below(mod() / ".git/refs"), (std::map<std::string, std::string>{{"heads/master", second}}));
    EXPECT_FALSE(fs::exists(mod() / ".git/HEAD.lock"));
}

TEST_F(ModRepoTest, NestedRepositoriesAndGitsOwnNamesStayOutOfOurCommits) {
    put("main.ts", "export {}\n");
    git({"init", "-q", "-b", "main"});
    // A library cloned into the mod, a submodule git added, a folder laid out as a bare
    // repository, and names git refuses in a tree.
    const fs::path library = m_dir.path() / "library";
    test::write_text(library / "lib.ts", "export const lib = 1;\n");
    // The helper runs in the mod folder, so -C sends the add and commit to the library; init takes
    // the path as its argument.
    for (const auto& args : std::vector<std::vector<std::string>>{{"init", "-q", "-b", "main", library.string()},
                                                                   {"-C", library.string(), "add", "lib.ts"},
                                                                   {"-C", library.string(), "commit", "-q", "-m", "lib"}})
        git(args);
    git({"clone", "-q", library.string(), "vendor/clone"});
    // Recent git refuses local paths as submodule sources unless the file protocol is allowed.
    git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", library.string(), "deps/sub"});
    git({"init", "-q", "--bare", "tools/bare"});
    // Names that some file systems treat as .git: another case, the NTFS short name, and trailing
    // dots or spaces that get dropped. fsck --strict objects to them in a tree, so they must be
    // left out, while keep.md beside them stays.
    put("notes/.GIT", "case\n");
    put("notes/git~1", "short name\n");
    put("notes/.git. ", "trailing\n");
    put("notes/keep.md", "kept\n");
    // A .git that is a file marks its folder as another work tree just as a directory does, so
    // inside.ts has to be skipped along with it.
    put("gitdir-file/.git", "gitdir: ../tools/bare\n");
    put("gitdir-file/inside.ts", "x\n");

    // The .gitmodules file that git wrote is an ordinary file of this mod and is recorded; the
    // submodule's own content is not.
    const std::vector<std::string> expected = {".gitmodules", "main.ts", "notes/keep.md"};
    EXPECT_EQ(TRY_OR_FAIL(m_repo.list_worktree_files()), expected);
    const std::string id = TRY_OR_FAIL(m_repo.commit("ours", 1700000001));
    EXPECT_EQ(git({"ls-tree", "-r", "--name-only", id}), ".gitmodules\nmain.ts\nnotes/keep.md\n");
    const core::Output fsck = git_status({"fsck", "--strict", "--no-progress", "--no-dangling"});
    EXPECT_TRUE(fsck.status.success()) << fsck.out << fsck.err;
    EXPECT_EQ(fsck.out + fsck.err, "");
    const fs::path copy = m_dir.path() / "copy";
    // A clone checks the tree out through git, which shows that the commit is complete: a missing
    // object would make it fail.
    git({"clone", "-q", mod().string(), copy.string()});
    EXPECT_EQ(test::read_text(copy / "notes/keep.md"), "kept\n");
    EXPECT_FALSE(fs::exists(copy / "vendor"));
    // Status must leave out the same paths as commit, or they would be reported as added forever.
    EXPECT_EQ(ModRepo::status_text(TRY_OR_FAIL(m_repo.status())), "(clean)");
}

TEST_F(ModRepoTest, RepositoriesOfAnotherFormatAreRefusedAndLeftAsTheyWere) {
    put("main.ts", "x\n");
    git({"init", "-q", "--object-format=sha256"});
    // Taken of the mod folder with its .git, so a single file added or rewritten by a refused call
    // is noticed.
    const auto before = files_below(mod());
    const std::string sha256 =
        "the repository names its objects by sha256 (extensions.objectformat); the system reads and writes sha1 "
        "repositories only";
    // Runs init_if_missing, commit and the three readers and expects the same message from all of
    // them. An ASSERT in here leaves just the lambda, not the test.
    auto expect_refused = [&](const std::string& message) {
        auto made = m_repo.init_if_missing();
        ASSERT_FALSE(made.ok());
        EXPECT_EQ(made.error().to_string(), message);
        auto commit = m_repo.commit("x", 1);
        ASSERT_FALSE(commit.ok());
        EXPECT_EQ(commit.error().kind(), ErrorKind::InvalidData);
        EXPECT_EQ(commit.error().to_string(), message);
        // A call that wrongly succeeds yields an empty string, which can't equal the expected
        // message and so fails the check.
        for (const auto& error : {m_repo.status().ok() ? std::string() : m_repo.status().error().to_string(),
                                  m_repo.log(5).ok() ? std::string() : m_repo.log(5).error().to_string(),
                                  m_repo.diff().ok() ? std::string() : m_repo.diff().error().to_string()})
            EXPECT_EQ(error, message);
    };
    expect_refused(sha256);
    EXPECT_EQ(files_below(mod()), before);
    // git still has its repository, history and all.
    git({"add", "main.ts"});
    git({"commit", "-q", "-m", "theirs"});
    // The second snapshot covers a repository with objects and a branch, where a careless write
    // would do real damage to git's history.
    const auto with_history = files_below(mod());
    expect_refused(sha256);
    EXPECT_EQ(files_below(mod()), with_history);
    EXPECT_EQ(git({"log", "--format=%s"}), "theirs\n");

    struct Case {
        std::string_view config;
        std::string_view refusal;   // empty: read and written
    };
    // Together the cases cover the config grammar: section and key names ignore case, a key may
    // follow its section on the same line, comments end a value, and quotes may contain a
    // continued line, so the quoted case reads as sha256. A subsection such as [extensions "x"] is
    // a different section, so its objectformat has no effect.
    const Case cases[] = {
        {"[core]\n\trepositoryformatversion = 0\n", ""},
        {"[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectFormat = SHA1\n", ""},
        {"[Core] repositoryFormatVersion = 2 ; a comment\n",
         "the repository's format version is 2 (core.repositoryformatversion); the system reads and writes versions "
         "0 and 1 only"},
        {"[core]\n\trepositoryformatversion = 1\n[extensions]\n\tobjectformat = \"sha\\\n256\" # quoted\n", sha256},
        {"[extensions \"x\"]\n\tobjectformat = sha256\n[core]\nrepositoryformatversion=1\n", ""},
        {"[core]\n\trepositoryformatversion = 1\n[extensions]\n\trefstorage = reftable\n",
         "the repository keeps its refs as reftable (extensions.refstorage); the system reads and writes ref files "
         "only"},
    };
    // Replaces the sha256 repository with one of our own, so that from here on the config text
    // decides the outcome.
    fs::remove_all(mod() / ".git");
    ASSERT_OK(m_repo.init_if_missing());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config));
        test::write_text(mod() / ".git/config", c.config);
        auto status = m_repo.status();
        if (c.refusal.empty()) {
            // The message is evaluated only when the check fails, so error() is not called on a
            // successful result.
            EXPECT_TRUE(status.ok()) << status.error().to_string();
        } else {
            ASSERT_FALSE(status.ok());
            EXPECT_EQ(status.error().to_string(), c.refusal);
        }
    }
}

TEST_F(ModRepoTest, ACommitKilledMidWriteLeavesNothingGitCallsGarbageAfterTheNext) {
    put("main.ts", "export {}\n");
    ASSERT_OK(m_repo.commit("first", 1700000001));
    put("big.bin", std::string(1 << 20, 'b'));
    // The child stops inside the write of its first object and tells us so; then it is killed.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        // The hook is called with the save step and the staging path. It lets other saves pass and
        // stops at the first write below objects, so the child holds an unfinished object file
        // when it signals through the pipe.
        ModFs storage(m_dir.path() / "mods", [&](core::SaveStep step, const fs::path& staging) -> Result<void> {
            if (step == core::SaveStep::Write && staging.string().find("/objects/") != std::string::npos) {
                (void)!::write(ready[1], "w", 1);
                while (true) ::pause();
            }
            return ok();
        });
        ModRepo repo(storage, "game");
        (void)repo.commit("killed", 1700000002);
        ::_exit(1);
    }
    ::close(ready[1]);
    // Blocks until the child's byte arrives, for at most a minute. SIGKILL can't be handled, so
    // the child gets no chance to remove its staging file, as in a real crash.
    pollfd wait{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&wait, 1, 60'000), 1) << "the child never reached its write";
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    const core::Output left = git_status({"fsck", "--strict", "--no-progress", "--no-dangling"});
    // Without leftovers the clean fsck at the end would prove nothing.
    ASSERT_NE(left.out + left.err, "") << "the kill left nothing to sweep";

    // A staging file of a running process (this one) is nobody else's to remove.
    const std::string live = next_owned_name();
    test::write_text(mod() / ".git/objects/aa" / live, "in progress");
    put("big.bin", "changed\n");
    ASSERT_OK(m_repo.commit("after the kill", 1700000003));
    EXPECT_TRUE(fs::exists(mod() / ".git/objects/aa" / live));
    // Removed by the test itself, because fsck would report this file too.
    fs::remove(mod() / ".git/objects/aa" / live);
    const core::Output fsck = git_status({"fsck", "--strict", "--no-progress", "--no-dangling"});
    EXPECT_TRUE(fsck.status.success()) << fsck.err;
    EXPECT_EQ(fsck.out + fsck.err, "");
}

TEST_F(ModRepoTest, WhileGitHoldsALockNothingIsCommittedAndNothingChanges) {
    put("a.txt", "a");
    const std::string first = TRY_OR_FAIL(m_repo.commit("first", 1));
    put("a.txt", "b");
    // Locks of the whole repository refuse at once; the branch's own are waited on a moment.
    for (std::string_view lock : {"index.lock", "packed-refs.lock", "config.lock", "ORIG_HEAD.lock",
                                  "refs/heads/master.lock", "HEAD.lock"}) {
        SCOPED_TRACE(std::string(lock));
        test::write_text(mod() / ".git" / std::string(lock), "");
        // Taken after the lock is made, so the comparison also shows that the foreign lock was
        // neither removed nor rewritten, and that no object or log entry was added.
        const auto before = files_below(mod() / ".git");
        auto blocked = m_repo.commit("blocked", 2);
        ASSERT_FALSE(blocked.ok());
        EXPECT_EQ(blocked.error().to_string(),
                  fmt::format("git is working in this repository: game/.git/{} exists (if no git command is running, "
                              "one that stopped midway left it: remove the file); nothing was committed",
                              lock));
        EXPECT_EQ(files_below(mod() / ".git"), before);
        EXPECT_EQ(ref_text(), first);
        fs::remove(mod() / ".git" / std::string(lock));
    }
    // The refusals leave no lasting state: with the last lock gone, the same change commits.
    EXPECT_OK(m_repo.commit("after", 3));
}

// What a lock's twin may name: this machine and namespace (ended or running), another, or an
// older name that says no place at all. Only the first is ever taken back.
TEST_F(ModRepoTest, OnlyALockOfAnEndedProcessOfThisMachineAndNamespaceIsTakenBack) {
    put("a.txt", "a");
    const std::string first = TRY_OR_FAIL(m_repo.commit("first", 1));
    // ".qvown.<place>.<pid>.<n>": this process's place, read from a name it gives.
    const std::string own = next_owned_name();
    // The prefix ".qvown." is 7 characters long, so the place starts at 7 and runs to the next
    // dot. In ".qvown.abc.12.3" that dot is at 10, and 10 - 7 = 3 characters give "abc".
    const std::string here = own.substr(7, own.find('.', 7) - 7);
    // Forked so that its pid belongs to a living process other than the test, whatever the case
    // needs it for.
    const pid_t running = ::fork();
    if (running == 0) {
        while (true) ::pause();
    }
    // Ended on every way out of the test, a failed assertion's too.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{running};
    const int ended = ended_pid();
    struct Case {
        std::string name;
        // The other name of the lock file, created next to it; the pid and place in this name tell
        // who holds the lock.
        std::string twin;
        std::string holder;   // empty: the lock is taken back
    };
    const Case cases[] = {
        {"ended here", fmt::format(".qvown.{}.{}.7", here, ended), ""},
        {"running here", fmt::format(".qvown.{}.{}.7", here, running),
         fmt::format("is held by process {} of this program, which is committing", running)},
        {"another namespace", fmt::format(".qvown.0123456789abcdef.{}.7", ended),
         fmt::format("is held by process {} of this program on another machine or in another process namespace (if "
                     "that no longer runs, remove the file)",
                     ended)},
        {"an unknown place", fmt::format(".qvown.unknown.{}.7", ended),
         fmt::format("is held by process {} of this program on another machine or in another process namespace (if "
                     "that no longer runs, remove the file)",
                     ended)},
        {"no place", fmt::format(".qvtmp.{}.7", ended),
         "exists (if no git command is running, one that stopped midway left it: remove the file)"},
    };
    const fs::path heads = mod() / ".git/refs/heads";
    // Counts the commits on the branch, starting with the one above, and keeps the commit times
    // rising.
    int made = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_text(heads / c.twin, std::string(40, 'f'));
        // A hard link makes lock and twin the same file under two names. That link is what ties a
        // lock to its owner, since the text inside is just an id.
        fs::create_hard_link(heads / c.twin, heads / "master.lock");
        // A half-written object of the same process beside them.
        test::write_text(mod() / ".git/objects/aa" / c.twin, "in progress");
        put("a.txt", c.name);
        auto id = m_repo.commit(c.name, 1 + made);
        if (c.holder.empty()) {
            ASSERT_TRUE(id.ok()) << id.error().to_string();
            ++made;
            EXPECT_EQ(ref_text(), *id);
            EXPECT_FALSE(fs::exists(heads / c.twin));
            EXPECT_FALSE(fs::exists(mod() / ".git/objects/aa" / c.twin));
            // Nothing to clean up: the commit took the lock back and swept both files of the ended
            // process.
            continue;
        }
        ASSERT_FALSE(id.ok());
        EXPECT_EQ(id.error().to_string(),
                  fmt::format("git is working in this repository: game/.git/refs/heads/master.lock {}; nothing was "
                              "committed",
                              c.holder));
        // A refusal must leave the lock, its twin and the half-written object in place, since
        // their owner may still be using them.
        EXPECT_TRUE(fs::exists(heads / "master.lock"));
        EXPECT_TRUE(fs::exists(heads / c.twin));
        EXPECT_TRUE(fs::exists(mod() / ".git/objects/aa" / c.twin));
        // The next case links master.lock anew, and create_hard_link fails if the name exists.
        fs::remove(heads / "master.lock");
        fs::remove(heads / c.twin);
        fs::remove(mod() / ".git/objects/aa" / c.twin);
    }
    EXPECT_EQ(TRY_OR_FAIL(m_repo.log(5)).back().id, first);
    const core::Output fsck = git_status({"fsck", "--strict", "--no-progress", "--no-dangling"});
    EXPECT_TRUE(fsck.status.success()) << fsck.err;
    EXPECT_EQ(fsck.out + fsck.err, "");
}

// git checks the other branch out through a filter that waits for the test: while it works, every
// commit of ours is refused, and none lands on either branch with half of each.
TEST_F(ModRepoTest, NoCommitLandsWhileGitChecksOutThroughASlowFilter) {
    constexpr int files = 60;
    git({"init", "-q", "-b", "main"});
    // Sends the .txt files through a filter that isn't configured yet, so the commits below store
    // them unchanged. The ours.dat file used later doesn't match the pattern.
    put(".gitattributes", "*.txt filter=slow\n");
    for (int i = 0; i < files; ++i) put(fmt::format("f{:03}.txt", i), fmt::format("main {}\n", i));
    git({"add", "-A"});
    git({"commit", "-q", "-m", "main"});
    git({"checkout", "-q", "-b", "other"});
    // Every text file differs between the branches, so the checkout has to rewrite all 60 and run
    // the filter for them.
    for (int i = 0; i < files; ++i) put(fmt::format("f{:03}.txt", i), fmt::format("other {}\n", i));
    git({"commit", "-q", "-am", "other"});
    git({"checkout", "-q", "main"});
    const std::string main_tip = git({"rev-parse", "main"});
    const std::string other_tip = git({"rev-parse", "other"});

    // Each smudge marks that git is under way, then waits until the test lets the gate go.
    const fs::path marker = m_dir.path() / "smudging";
    const fs::path gate = m_dir.path() / "gate";
    // O_CLOEXEC keeps this descriptor out of the git processes. A flock belongs to the open file,
    // so an inherited copy would keep the gate shut after the test closes its own.
    core::Fd held(::open(gate.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    // Leaves the marker, then waits for the gate's lock and passes the content through unchanged
    // with cat.
    const std::string smudge = fmt::format("touch '{}' && flock '{}' cat", marker.string(), gate.string());
    std::optional<core::Output> checkout;
    // The result is written by this thread and read after its join.
    std::thread checking([&] { checkout = git_status({"-c", "filter.slow.smudge=" + smudge, "checkout", "-q", "other"}); });
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(marker); }, "git's first smudge"));

    // git holds index.lock for as long as it is checking out, so these three attempts meet it for
    // certain and must name it.
    for (int i = 0; i < 3; ++i) {
        put("ours.dat", fmt::format("{}\n", i));
        auto refused = m_repo.commit("during the checkout", 1700000000 + i);
        ASSERT_FALSE(refused.ok());
        EXPECT_TRUE(refused.error().to_string().starts_with(
            "git is working in this repository: game/.git/index.lock exists"))
            << refused.error().to_string();
    }
    // Commits go on while the checkout runs to its end; the ones that land come after it.
    std::atomic<bool> done{false};
    std::vector<std::string> landed;
    std::thread ours([&] {
        ModFs storage(m_dir.path() / "mods");
        ModRepo repo(storage, "game");
        for (int i = 0; !done; ++i) {
            if (!storage.write("game/ours.dat", as_bytes(fmt::format("later {}\n", i))).ok()) continue;
            auto id = repo.commit("beside the checkout", 1700000100 + i);
            if (id) landed.push_back(*id);
        }
    });
    // Closing the descriptor drops the lock, and the waiting smudges go on one after another.
    held.reset();
    checking.join();
    // Set after the checkout has ended, so our thread has been trying to commit for the whole rest
    // of it.
    done = true;
    ours.join();
    ASSERT_TRUE(checkout && checkout->status.success()) << (checkout ? checkout->err : "");

    EXPECT_EQ(git({"rev-parse", "main"}), main_tip);
    for (const std::string& id : landed) {
        SCOPED_TRACE(id);
        // On the branch git left checked out, over its content whole, ours beside it.
        EXPECT_EQ(git({"diff", "--name-only", other_tip.substr(0, 40), id}), "ours.dat\n");
        // This command prints nothing and answers by its exit status; the check inside git() is
        // what tests the ancestry.
        EXPECT_EQ(git({"merge-base", "--is-ancestor", other_tip.substr(0, 40), id}), "");
    }
    const core::Output fsck = git_status({"fsck", "--strict", "--no-progress", "--no-dangling"});
    EXPECT_TRUE(fsck.status.success()) << fsck.err;
}

TEST_F(ModRepoTest, ACommitIntoAFolderThatIsGoneCreatesNothing) {
    put("a.txt", "a");
    ASSERT_OK(m_repo.commit("first", 1));
    const std::string gone =
        "the folder game is gone (deleted or renamed while in use); nothing was written";
    // Renamed: the new name keeps its history, the old one does not come back.
    fs::rename(mod(), m_dir.path() / "mods" / "renamed");
    // Holds the renamed folder's files, .git included, which the refused calls must not touch.
    const auto kept = files_below(m_dir.path() / "mods");
    // The first round runs with the folder renamed. Its last line deletes the renamed copy, so the
    // second round starts from an empty mods folder and expects an empty map.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "renamed" : "deleted");
        auto committed = m_repo.commit("into nothing", 2);
        ASSERT_FALSE(committed.ok());
        EXPECT_EQ(committed.error().to_string(), gone);
        EXPECT_EQ(committed.error().kind(), ErrorKind::NotFound);
        // Creating a missing repository must not go as far as creating the missing mod folder.
        auto status = m_repo.init_if_missing();
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().to_string(), gone);
        EXPECT_FALSE(fs::exists(mod()));
        EXPECT_EQ(files_below(m_dir.path() / "mods"), round == 0 ? kept : decltype(kept){});
        fs::remove_all(m_dir.path() / "mods" / "renamed");
    }
}

TEST_F(ModRepoTest, ABranchMovedWhileCommittingFailsAndChangesNothing) {
    put("a.txt", "a");
    const std::string first = TRY_OR_FAIL(m_repo.commit("first", 1700000001));
    put("a.txt", "ours");
    // git commits while ours writes its objects.
    std::string theirs;
    ModFs storage(m_dir.path() / "mods", [&](core::SaveStep step, const fs::path& staging) -> Result<void> {
        // Acts once, at the first object write: by then our commit has begun from the old tip, and
        // a non-empty id keeps later writes from moving the branch again.
        if (step != core::SaveStep::Write || !theirs.empty() || staging.string().find("/objects/") == std::string::npos)
            return ok();
        // git knows the empty tree without a stored object, so a commit can be made without
        // touching the index or the files. The cut to 40 characters drops the newline.
        theirs = git({"commit-tree", "-p", first, "-m", "theirs", "4b825dc642cb6eb9a060e54bf8d69288fbee4904"}).substr(0, 40);
        // The last argument is the value the branch must still have, so the move itself fails if
        // ours got there first.
        git({"update-ref", "refs/heads/master", theirs, first});
        return ok();
    });
    ModRepo repo(storage, "game");
    auto moved = repo.commit("ours", 1700000002);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().to_string(), "the branch moved while committing; nothing was changed");
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(git({"rev-parse", "master"}).substr(0, 40), theirs);
    // Our refused commit must leave git's own entry in the branch's log.
    EXPECT_EQ(ids_in(test::read_text(mod() / ".git/logs/refs/heads/master"), 1).count(theirs), 1u);
    EXPECT_FALSE(fs::exists(mod() / ".git/refs/heads/master.lock"));
    EXPECT_FALSE(fs::exists(mod() / ".git/HEAD.lock"));
    // The next commit builds on git's.
    const std::string next = TRY_OR_FAIL(m_repo.commit("ours again", 1700000003));
    EXPECT_EQ(TRY_OR_FAIL(m_repo.log(1))[0].parent, theirs);
    EXPECT_EQ(git({"rev-parse", "master"}).substr(0, 40), next);
}

TEST_F(ModRepoTest, ALatin1MessageIsListedAndAMergeIsFollowedByItsFirstParent) {
    git({"init", "-q", "-b", "master"});
    put("a.txt", "a\n");
    git({"add", "a.txt"});
    // The byte E9 is an accented e in Latin-1 but not valid UTF-8 at the end of a string, so the
    // message can't be passed on as it is.
    git({"-c", "i18n.commitEncoding=ISO-8859-1", "commit", "-q", "-m", "caf\xE9"});
    git({"checkout", "-q", "-b", "side"});
    put("side.txt", "s\n");
    git({"add", "side.txt"});
    git({"commit", "-q", "-m", "on the side"});
    git({"checkout", "-q", "master"});
    put("b.txt", "b\n");
    git({"add", "b.txt"});
    git({"commit", "-q", "-m", "on master"});
    // Both branches have moved since they split, so this makes a commit with two parents, the
    // first of them on master.
    git({"merge", "-q", "--no-ff", "-m", "merge side", "side"});

    std::vector<std::string> messages;
    for (const CommitInfo& commit : TRY_OR_FAIL(m_repo.log(10))) messages.push_back(commit.message);
    // The invalid byte comes back as the replacement character U+FFFD. The side branch's commit is
    // missing because it is reached through the second parent.
    EXPECT_EQ(messages, (std::vector<std::string>{"merge side", "on master", "caf\uFFFD"}));
    std::string ids;
    for (const CommitInfo& commit : TRY_OR_FAIL(m_repo.log(10))) ids += commit.id + "\n";
    EXPECT_EQ(ids, git({"log", "--first-parent", "--format=%H"}));
    // The merge's tree holds side.txt too, so a clean status shows that the merge commit's own
    // tree was read.
    EXPECT_EQ(ModRepo::status_text(TRY_OR_FAIL(m_repo.status())), "(clean)");
    put("c.txt", "c\n");
    const std::string ours = TRY_OR_FAIL(m_repo.commit("ours", 1700000100));
    // A merge commit serves as a parent like any other.
    EXPECT_EQ(git({"log", "-1", "--format=%H %s"}), ours + " ours\n");
}

}  // namespace
}  // namespace quorvane::toolchain

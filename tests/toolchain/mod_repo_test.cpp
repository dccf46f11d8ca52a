#include "toolchain/mod_repo.h"

#include <set>
#include <thread>

#include "core/subprocess.h"
#include "support/test_support.h"
#include "toolchain/tree_bomb.h"

namespace quorvane::toolchain {
namespace {
namespace fs = std::filesystem;

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

constexpr auto git_time_limit = std::chrono::seconds(60);

// A mods folder holding the mod "game", its repository, and real git to read and write it.
class ModRepoTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(mod()); }

    fs::path mod() const { return m_dir.path() / "mods" / "game"; }
    void put(std::string_view path, std::string_view text) { test::write_text(mod() / path, text); }
    std::string ref_text(std::string_view ref = "refs/heads/master") {
        return test::read_text(mod() / ".git" / std::string(ref));
    }

    // git run in the mod folder with no outside configuration; a failure fails the test.
    core::Output git_status(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
        core::Command cmd;
        cmd.program = "git";
        cmd.args = {"-c", "user.name=Tester", "-c", "user.email=tester@example.invalid", "-c", "init.defaultBranch=main"};
        cmd.args.insert(cmd.args.end(), args.begin(), args.end());
        cmd.cwd = mod();
        cmd.set_env("HOME", m_dir.path().string());
        cmd.set_env("GIT_CONFIG_NOSYSTEM", "1");
        cmd.set_env("GIT_CEILING_DIRECTORIES", (m_dir.path() / "mods").string());
        cmd.set_env("GIT_AUTHOR_DATE", "1700000000 +0000");
        cmd.set_env("GIT_COMMITTER_DATE", "1700000000 +0000");
        core::RunOptions options;
        options.input = std::move(input);
        options.time_limit = git_time_limit;
        return TRY_OR_FAIL(core::Subprocess::run(cmd, options));
    }
    std::string git(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
        const std::string shown = fmt::format("git {}", fmt::join(args, " "));
        core::Output out = git_status(std::move(args), std::move(input));
        EXPECT_TRUE(out.status.success()) << shown << ": " << out.status.to_string() << "\n" << out.err;
        return out.out;
    }

    test::TempDir m_dir;
    ModFs m_fs{m_dir.path() / "mods"};
    ModRepo m_repo{m_fs, "game"};
};

TEST_F(ModRepoTest, AFreshFolderIsAllAddedWithNoHistory) {
    put("main.ts", "one\ntwo\n");
    put("empty.txt", "");
    ASSERT_OK(m_repo.init_if_missing());
    EXPECT_EQ(test::read_text(mod() / ".git" / "HEAD"), "ref: refs/heads/master\n");
    const RepoStatus status = TRY_OR_FAIL(m_repo.status());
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
    EXPECT_TRUE(fs::is_directory(mod() / ".git" / "objects"));
    EXPECT_TRUE(fs::is_directory(mod() / ".git" / "refs" / "heads"));
    EXPECT_EQ(git({"status", "--porcelain"}), "?? main.ts\n");
    // A HEAD left by an earlier run without the folders gets them on the next call.
    fs::remove_all(mod() / ".git" / "objects");
    fs::remove_all(mod() / ".git" / "refs");
    ASSERT_OK(m_repo.init_if_missing());
    EXPECT_EQ(git({"status", "--porcelain"}), "?? main.ts\n");
    EXPECT_EQ(test::read_text(mod() / ".git" / "HEAD"), "ref: refs/heads/master\n");
}

TEST_F(ModRepoTest, CommitsChainAndAnUnchangedTreeIsNothingToCommit) {
    put("main.ts", "v1\n");
    put(".asc-cache", "cache");
    const std::string first = TRY_OR_FAIL(m_repo.commit("first", 1000));
    EXPECT_EQ(ref_text(), first);
    EXPECT_EQ(ref_text().size(), 40u);
    EXPECT_EQ(ModRepo::status_text(TRY_OR_FAIL(m_repo.status())), "(clean)");

    auto again = m_repo.commit("again", 1001);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(again.error().to_string(), "nothing to commit");
    EXPECT_EQ(ref_text(), first);

    put("main.ts", "v2\n");
    put("new.ts", "n\n");
    fs::remove(mod() / ".asc-cache");
    const RepoStatus status = TRY_OR_FAIL(m_repo.status());
    EXPECT_EQ(ModRepo::status_text(status), "A  new.ts\nM  main.ts\nD  .asc-cache");
    EXPECT_EQ(TRY_OR_FAIL(m_repo.diff()),
              "--- a/main.ts\n+++ b/main.ts\n@@ -1,1 +1,1 @@\n-v1\n+v2\n"
              "--- a/new.ts\n+++ b/new.ts\n@@ -1,0 +1,1 @@\n+n\n"
              "--- a/.asc-cache\n+++ /dev/null\n@@ -1,1 +1,0 @@\n-cache\n");
    const std::string second = TRY_OR_FAIL(m_repo.commit("second\n", 2000));
    const auto newest = TRY_OR_FAIL(m_repo.log(1));
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].id, second);
    EXPECT_EQ(newest[0].parent, first);
    EXPECT_EQ(newest[0].message, "second");
    EXPECT_EQ(newest[0].author, "agent <agent@quorvane.invalid>");
    EXPECT_EQ(newest[0].time, 2000);
    const auto all = TRY_OR_FAIL(m_repo.log(10));
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].id, first);
    EXPECT_FALSE(all[1].parent.has_value());
    EXPECT_TRUE(TRY_OR_FAIL(m_repo.log(0)).empty());
}

TEST_F(ModRepoTest, AnEmptyModRecordsTheEmptyTreeAndGitFilesStayOut) {
    const std::string id = TRY_OR_FAIL(m_repo.commit("empty", 0));
    const ParsedCommit commit = TRY_OR_FAIL(m_repo.objects().read_commit(id));
    EXPECT_EQ(commit.tree, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    EXPECT_EQ(commit.message, "empty");
    EXPECT_TRUE(TRY_OR_FAIL(m_repo.list_worktree_files()).empty());
}

TEST_F(ModRepoTest, ADetachedHeadMovesItself) {
    put("a.txt", "a");
    const std::string first = TRY_OR_FAIL(m_repo.commit("first", 1));
    test::write_text(mod() / ".git" / "HEAD", first + "\n");
    put("a.txt", "b");
    const std::string second = TRY_OR_FAIL(m_repo.commit("second", 2));
    EXPECT_EQ(test::read_text(mod() / ".git" / "HEAD"), second);
    EXPECT_EQ(ref_text(), first);
    EXPECT_EQ(TRY_OR_FAIL(m_repo.log(5)).size(), 2u);
    test::write_text(mod() / ".git" / "HEAD", " \n\t");
    EXPECT_FALSE(TRY_OR_FAIL(m_repo.resolve_head()).has_value());
}

TEST_F(ModRepoTest, RefusesHeadsThatLeadAnywhereButABranch) {
    put("a.txt", "a");
    struct Case {
        std::string_view head;
        std::string_view message;
    };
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
        EXPECT_FALSE(m_repo.status().ok());
        EXPECT_FALSE(m_repo.log(3).ok());
        EXPECT_FALSE(m_repo.diff().ok());
    }
    EXPECT_FALSE(fs::exists(m_dir.path() / "x"));
    EXPECT_FALSE(fs::exists(m_dir.path() / "mods" / "outside"));
}

TEST_F(ModRepoTest, GitReadsOurCommits) {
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

    const core::Output fsck = git_status({"fsck", "--strict"});
    EXPECT_TRUE(fsck.status.success()) << fsck.out << fsck.err;
    EXPECT_EQ(fsck.err.find("error"), std::string::npos) << fsck.err;
    EXPECT_EQ(fsck.out.find("error"), std::string::npos) << fsck.out;

    const std::string log = git({"log", "--format=%H %P %an <%ae> %at %s"});
    EXPECT_EQ(log, fmt::format("{} {} agent <agent@quorvane.invalid> 1700000003 third\n"
                               "{} {} agent <agent@quorvane.invalid> 1700000002 second\n"
                               "{}  agent <agent@quorvane.invalid> 1700000001 first\n",
                               ids[2], ids[1], ids[1], ids[0], ids[0]));

    const std::string tree = git({"ls-tree", "-r", "HEAD"});
    const std::vector<std::string> paths = {".hidden", "a.b", "a/one.ts", "a/two.ts", "a0", "src/deep/er/file.ts"};
    std::string want;
    for (const auto& path : paths) {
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
    std::string id = git({"--git-dir", theirs.string(), "hash-object", "-w", "main.ts"});
    id.pop_back();
    const fs::path file = fs::path("objects") / id.substr(0, 2) / id.substr(2);
    ASSERT_TRUE(fs::is_regular_file(mod() / ".git" / file)) << id;
    EXPECT_EQ(test::read_text(mod() / ".git" / file), test::read_text(theirs / file));
}

TEST_F(ModRepoTest, WeReadGitsHistoryAndCommitOntoItsBranch) {
    git({"init", "-q", "-b", "main"});
    put("run.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(mod() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    put("src/main.ts", "export {}\n");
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
    EXPECT_FALSE(fs::exists(mod() / ".git" / "refs" / "heads" / "master"));
    EXPECT_TRUE(git_status({"fsck", "--strict"}).status.success());
    EXPECT_EQ(git({"log", "--format=%s %P"}), fmt::format("ours {}\ngit two {}\ngit one \n", tip, history[1].id));

    // Packed refs: the branch is found in packed-refs, and our next commit builds on it.
    git({"pack-refs", "--all"});
    ASSERT_FALSE(fs::exists(mod() / ".git" / "refs" / "heads" / "main"));
    EXPECT_EQ(TRY_OR_FAIL(m_repo.resolve_head()), ours);
    put("notes.txt", "ours again\n");
    const std::string after_pack = TRY_OR_FAIL(m_repo.commit("after pack", 1700000200));
    EXPECT_EQ(TRY_OR_FAIL(m_repo.log(1))[0].parent, ours);
    EXPECT_TRUE(git_status({"fsck", "--strict"}).status.success());
    EXPECT_EQ(git({"log", "-1", "--format=%H %P"}), fmt::format("{} {}\n", after_pack, ours));

    // Packed objects are not read: the commit fails with the id, writes nothing, and git's
    // history is untouched.
    git({"gc", "-q", "--prune=now"});
    const std::string before = git({"log", "--format=%H"});
    auto loose_objects = [&] {
        size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(mod() / ".git" / "objects"))
            if (entry.is_regular_file() && entry.path().parent_path().filename().string().size() == 2) ++count;
        return count;
    };
    ASSERT_EQ(loose_objects(), 0u);
    put("notes.txt", "after gc\n");
    auto packed = m_repo.commit("after gc", 1700000300);
    ASSERT_FALSE(packed.ok());
    EXPECT_EQ(packed.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(packed.error().to_string(), after_pack);
    EXPECT_EQ(loose_objects(), 0u);
    EXPECT_EQ(git({"log", "--format=%H"}), before);
}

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
    fs::remove(mod() / "a" / "copy.txt");
    fs::remove(mod() / "b" / "copy.txt");
    EXPECT_EQ(TRY_OR_FAIL(m_repo.diff()),
              "--- a/a/copy.txt\n+++ /dev/null\n@@ -1,1 +1,0 @@\n-shared\n"
              "--- a/b/copy.txt\n+++ /dev/null\n@@ -1,1 +1,0 @@\n-shared\n");
}

TEST_F(ModRepoTest, ConcurrentCommitsStayInOneChain) {
    constexpr int commits_per_thread = 50;
    std::vector<std::string> ids[2];
    auto worker = [&](int index) {
        ModFs fs(m_dir.path() / "mods");
        ModRepo repo(fs, "game");
        for (int i = 0; i < commits_per_thread; ++i) {
            const std::string text = fmt::format("{} {}\n", index, i);
            if (!fs.write(fmt::format("game/file{}.txt", index), as_bytes(text)).ok()) continue;
            auto id = repo.commit(text, 1000 + i);
            if (id.ok()) ids[index].push_back(*id);
        }
    };
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    first.join();
    second.join();
    const std::string listed = git({"rev-list", "HEAD"});
    std::set<std::string> chain;
    for (size_t pos = 0; pos < listed.size(); pos = listed.find('\n', pos) + 1) chain.insert(listed.substr(pos, 40));
    size_t returned = 0;
    for (const auto& list : ids) {
        returned += list.size();
        for (const auto& id : list) EXPECT_TRUE(chain.count(id)) << id << " is not on the branch";
    }
    EXPECT_EQ(chain.size(), returned);
    EXPECT_GE(returned, size_t{commits_per_thread});
}

}  // namespace
}  // namespace quorvane::toolchain

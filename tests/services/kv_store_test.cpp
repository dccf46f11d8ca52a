/*
 * Checks the key-value store through its own functions and through the files it keeps. A change
 * rewrites kv.json by way of the staging file kv.json.tmp while kv.lock is held, so that stores
 * sharing one folder do not lose each other's writes. Memory and file have to agree after a
 * success and after a failure alike. Many tests therefore drop the store and open another, which
 * can only know what reached the disk.
 */
#include "services/kv_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/fd.h"
#include "core/file_lock.h"
#include "core/subprocess.h"
#include "test_support.h"

namespace quorvane::services {
namespace {

namespace fs = std::filesystem;

// Fails the test only if the command could not be run within 30 seconds. A command that exits with
// an error still returns here, so callers check the status themselves.
core::Output run_ok(core::Command command) {
    auto out = TRY_OR_FAIL(core::Subprocess::run(command, {.time_limit = std::chrono::seconds(30)}));
    return out;
}

struct timespec mtime_of(const fs::path& file) {
    // Zeroed first, so a failed stat records a test failure and returns a zero time, not stray
    // bytes.
    struct stat info{};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_mtim;
}

// The data folder lies two levels below the temporary one and the fixture creates neither level,
// so opening a store has to make both.
class KvStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<KvStore> open() { return TRY_OR_FAIL(open_kv_store(data(), StorageLifetime::Kept)); }
    fs::path data() const { return m_dir.path() / "svc" / "data"; }
    fs::path file() const { return data() / "kv.json"; }
    test::TempDir m_dir;
};

TEST_F(KvStoreTest, WritesTheExactFileFormInKeyOrder) {
    auto store = open();
    EXPECT_FALSE(fs::exists(file()));  // opening never creates it
    // Written out of order on purpose: the file must list "a" first whatever the order of the
    // calls.
    ASSERT_OK(kv_store_set(*store, "b", "2"));
    ASSERT_OK(kv_store_set(*store, "a", "1"));
    EXPECT_FALSE(fs::exists(data() / "kv.json.tmp"));
    // The brace and line feed take 2 bytes, the line for "a" 12 with its comma, the line for "b"
    // 11 and the closing brace 1, 26 together. No line feed ends the file.
    EXPECT_EQ(fs::file_size(file()), 26u);
    EXPECT_TRUE(run_ok(core::Command{"cmp", {file().string(), test::fixture_source("services/kv_two_entries.json")}})
                    .status.success());
    // A second JSON parser, independent of the store's own, has to accept the file.
    auto tool = run_ok(core::Command{test::system_python(), {"-m", "json.tool", file().string()}});
    EXPECT_TRUE(tool.status.success()) << tool.err;
}

TEST_F(KvStoreTest, AnEmptyStoreWritesTwoBraces) {
    auto store = open();
    ASSERT_OK(kv_store_set(*store, "k", "v"));
    ASSERT_TRUE(TRY_OR_FAIL(kv_store_delete(*store, "k")));
    // The empty object has no line feed between its braces, unlike the form with entries.
    EXPECT_EQ(test::read_text(file()), "{}");
}

TEST_F(KvStoreTest, EscapedKeysSurviveAReopen) {
    const std::string key = "say \"hi\"\tcaf\xC3\xA9\\/\x01";
    {
        // The inner scope ends this store before the next one opens, so the lookup below has to
        // parse the escaped text from the file.
        auto store = open();
        ASSERT_OK(kv_store_set(*store, key, "line\nbreak"));
    }
    EXPECT_EQ(test::read_text(file()),
              "{\n  \"say \\\"hi\\\"\\tcaf\xC3\xA9\\\\/\\u0001\": \"line\\nbreak\"\n}");
    auto store = open();
    EXPECT_EQ(kv_lookup(*store, key), "line\nbreak");
}

TEST_F(KvStoreTest, ReadsOnlyAnObjectOfStringMembers) {
    struct Case {
        std::string_view name;
        std::string text;
        bool opens;
        // Compared only when the store opens; an empty optional then means the key is absent.
        std::optional<std::string> a;  // the value of key "a" once open
    };
    // A file of zero bytes opens as an empty store, but one holding only blanks is refused, so the
    // size decides and not the lack of content. Blanks around a complete object are accepted,
    // anything else after it is not. Where a key occurs twice, the second value, "2", is kept.
    const Case cases[] = {
        {"zero bytes", "", true, std::nullopt},
        {"a lone line feed", "\n", false, {}},
        {"only blanks", " \t\r\n", false, {}},
        {"number value", "{\"a\": 1}", false, {}},
        {"top-level array", "[\"a\"]", false, {}},
        {"nested object", "{\"a\": {}}", false, {}},
        {"later duplicate wins", "{\"a\": \"1\", \"a\": \"2\"}", true, "2"},
        {"trailing text", "{\"a\": \"1\"} x", false, {}},
        {"trailing object", "{\"a\": \"1\"}{}", false, {}},
        {"whitespace around", " \r\n{ \"a\" :\t\"1\" }\n\n", true, "1"},
        {"surrogate pair", "{\"a\": \"\\ud83d\\ude00\"}", true, "\xF0\x9F\x98\x80"},
        {"lone surrogate", "{\"a\": \"\\ud83d\"}", false, {}},
        {"invalid UTF-8", "{\"a\": \"\xFF\"}", false, {}},
        {"byte-order mark", "\xEF\xBB\xBF{}", false, {}},
        {"unclosed", "{\"a\": \"1\"", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(data());
        test::write_text(file(), c.text);
        auto store = open_kv_store(data(), StorageLifetime::Kept);
        ASSERT_EQ(store.ok(), c.opens) << (store.ok() ? "" : store.error().to_string());
        if (store.ok()) {
            EXPECT_EQ(kv_lookup(**store, "a"), c.a);
        } else {
            // The message names only the step and the file; the full text from to_string() is
            // printed if a case opens or fails unexpectedly.
            EXPECT_EQ(store.error().message(), "parsing " + file().string());
        }
    }
}

TEST_F(KvStoreTest, OpeningReportsWhatWentWrong) {
    fs::create_directories(m_dir.path());
    // A regular file where a parent folder is needed makes creating the data folder fail for any
    // user, root included.
    test::write_text(m_dir.path() / "plain", "x");
    auto blocked = open_kv_store(m_dir.path() / "plain" / "data", StorageLifetime::Kept);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().message(), "creating service data dir " + (m_dir.path() / "plain" / "data").string());

    // The data folder itself can be made here, so opening gets one step further and fails at
    // reading.
    fs::create_directories(file());  // kv.json is a folder
    auto unreadable = open_kv_store(data(), StorageLifetime::Kept);
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error().message(), "reading " + file().string());
}

TEST_F(KvStoreTest, DeletingAnAbsentKeyLeavesTheFileAlone) {
    auto store = open();
    ASSERT_OK(kv_store_set(*store, "a", "1"));
    const auto before = mtime_of(file());
    // Set back by an hour, so a rewrite would show even where file times are coarse or the test
    // runs within one tick.
    fs::last_write_time(file(), fs::last_write_time(file()) - std::chrono::hours(1));
    const auto backdated = mtime_of(file());
    EXPECT_FALSE(TRY_OR_FAIL(kv_store_delete(*store, "zzz")));
    EXPECT_EQ(mtime_of(file()).tv_sec, backdated.tv_sec);
    EXPECT_EQ(mtime_of(file()).tv_nsec, backdated.tv_nsec);
    EXPECT_TRUE(TRY_OR_FAIL(kv_store_delete(*store, "a")));
    // This delete does rewrite the file, which proves that the comparison above would have noticed
    // a write.
    EXPECT_NE(mtime_of(file()).tv_sec, backdated.tv_sec);
    (void)before;
}

TEST_F(KvStoreTest, ListsKeysByPrefixInByteOrder) {
    auto store = open();
    // Byte order puts "B" (42) before "a" (61). The accented letter begins with C3, above the 63
    // of "c", so that key follows "abc"; comparing bytes as signed would turn this round.
    for (const char* key : {"b", "abc", "a", "ab", "ab\xC3\xA9", "B"}) ASSERT_OK(kv_store_set(*store, key, "x"));
    const auto ab = kv_keys_with_prefix(*store, "ab");
    EXPECT_EQ(ab, (std::vector<std::string>{"ab", "abc", "ab\xC3\xA9"}));
    EXPECT_EQ(kv_key_list_json({"ab", "abc"}), "[\"ab\",\"abc\"]");
    EXPECT_EQ(kv_key_list_json({"ab", "abc"}).size(), 12u);
    EXPECT_EQ(kv_key_list_json(kv_keys_with_prefix(*store, "nothing")), "[]");
    // An empty prefix matches all six keys.
    EXPECT_EQ(kv_keys_with_prefix(*store, "").size(), 6u);
    EXPECT_EQ(kv_keys_with_prefix(*store, "").front(), "B");
}

TEST_F(KvStoreTest, TheEmptyKeyIsAnOrdinaryKey) {
    auto store = open();
    ASSERT_OK(kv_store_set(*store, "", ""));
    EXPECT_EQ(kv_lookup(*store, ""), "");
    EXPECT_EQ(kv_key_list_json(kv_keys_with_prefix(*store, "")), "[\"\"]");
    EXPECT_TRUE(TRY_OR_FAIL(kv_store_delete(*store, "")));
    // Before the delete the lookup gave an empty string, now it gives nothing: an empty value and
    // a missing key stay distinct.
    EXPECT_EQ(kv_lookup(*store, ""), std::nullopt);
}

TEST_F(KvStoreTest, AFailedWriteChangesNothing) {
    auto store = open();
    ASSERT_OK(kv_store_set(*store, "a", "old"));
    const std::string on_disk = test::read_text(file());
    // A folder in the staging file's place: opening it for writing fails, even for root.
    fs::create_directories(data() / "kv.json.tmp");

    auto set = kv_store_set(*store, "a", "new");
    ASSERT_FALSE(set.ok());
    // The staging file must be newly created, hence "File exists" and not a complaint about a
    // directory.
    EXPECT_EQ(set.error().to_string(), "create " + (data() / "kv.json.tmp").string() + ": File exists");
    EXPECT_EQ(kv_lookup(*store, "a"), "old");

    // Unlike "a", this key has no earlier value to go back to, so undoing the set means removing
    // it again.
    auto added = kv_store_set(*store, "fresh", "1");
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(kv_lookup(*store, "fresh"), std::nullopt);

    auto removed = kv_store_delete(*store, "a");
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(kv_lookup(*store, "a"), "old");
    EXPECT_EQ(test::read_text(file()), on_disk);

    // With the obstacle gone the same store writes again. Since a write saves the whole store, the
    // file compared below would betray any leftover of "new" or "fresh".
    fs::remove(data() / "kv.json.tmp");
    ASSERT_OK(kv_store_set(*store, "b", "2"));
    EXPECT_EQ(test::read_text(file()), "{\n  \"a\": \"old\",\n  \"b\": \"2\"\n}");
}

TEST_F(KvStoreTest, StagesAfreshOverWhatACrashOrAnotherUserLeft) {
    auto store = open();
    const fs::path victim = m_dir.path() / "victim";
    test::write_text(victim, "keep");
    // A staging file left by a crash, then a link planted under the staging name: neither is
    // written through, and the store is private whatever the umask.
    test::write_text(data() / "kv.json.tmp", "half a store");
    ASSERT_OK(kv_store_set(*store, "a", "1"));
    // Had the store opened this name without removing it first, its content would have gone
    // through the link into the victim file.
    fs::create_symlink(victim, data() / "kv.json.tmp");
    ASSERT_OK(kv_store_set(*store, "b", "2"));
    EXPECT_EQ(test::read_text(victim), "keep");
    // symlink_status looks at the link itself; a plain exists() would follow it and report on the
    // victim.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data() / "kv.json.tmp")));
    EXPECT_EQ(test::read_text(file()), "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}");
    // Exactly read and write for the owner, with no bit for group or others.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(KvStoreTest, AFolderInTheStoresPlaceFailsToOpenWithTheSystemsWords) {
    fs::create_directories(file());
    auto opened = open_kv_store(data(), StorageLifetime::Kept);
    ASSERT_FALSE(opened.ok());
    // to_string() adds the system's reason to the step, where message() gives the step alone.
    EXPECT_EQ(opened.error().to_string(), "reading " + file().string() + ": Is a directory");
}

TEST_F(KvStoreTest, ConcurrentWritersAllReachTheFile) {
    auto store = open();
    constexpr int keys_per_thread = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        // The thread number is captured by value because the loop changes it while threads run.
        // The store may be captured by reference because it is not released until both have been
        // joined.
        writers.emplace_back([&store, t] {
            for (int i = 0; i < keys_per_thread; ++i)
                EXPECT_TRUE(kv_store_set(*store, fmt::format("t{}-{}", t, i), std::to_string(i)).ok());
        });
    }
    for (auto& w : writers) w.join();
    // Dropped before reopening, so the 400 keys counted below come from the file and not from
    // shared memory.
    store.reset();
    auto reopened = open();
    EXPECT_EQ(kv_keys_with_prefix(*reopened, "").size(), 2u * keys_per_thread);
    EXPECT_EQ(kv_lookup(*reopened, "t1-199"), "199");
}

TEST_F(KvStoreTest, AnEphemeralStoreTakesItsFolderAlong) {
    const fs::path scratch = m_dir.path() / "scratch";
    {
        auto store = TRY_OR_FAIL(open_kv_store(scratch, StorageLifetime::Ephemeral));
        ASSERT_OK(kv_store_set(*store, "a", "1"));
        // A file the store did not write goes too: the whole folder is removed once the last
        // reference to the store is gone.
        test::write_text(scratch / "other", "x");
    }
    EXPECT_FALSE(fs::exists(scratch));
    {
        auto store = open();
        ASSERT_OK(kv_store_set(*store, "a", "1"));
    }
    EXPECT_TRUE(fs::exists(file()));
}

// Two stores of one folder stand for two processes serving one service (their lock files are
// opened separately, so they exclude each other as two processes do).
TEST_F(KvStoreTest, TwoStoresOfOneFolderCountEveryWriteOnce) {
    auto first = open();
    // Opened before anything is written, so what it learns of the first store's entries it must
    // pick up later.
    auto second = open();
    // A counter read and raised through each store in turn reaches the sum.
    constexpr int rounds = 50;
    for (int i = 0; i < 2 * rounds; ++i) {
        KvStore& store = i % 2 == 0 ? *first : *second;
        // The last write came from the other store, so the lookup has to notice the changed file.
        // With i = 1 the second store must read the 1 that the first just wrote; a stale copy
        // would give 0 and fail at once.
        const int seen = std::stoi(kv_lookup(store, "count").value_or("0"));
        ASSERT_EQ(seen, i);
        ASSERT_OK(kv_store_set(store, "count", std::to_string(seen + 1)));
    }
    // Writers of both at once: every key each was told is stored reaches the file.
    constexpr int keys_per_thread = 100;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // Threads 0 and 2 write through the first store, 1 and 3 through the second, so both
        // threads sharing a store and stores sharing a folder compete. Each thread holds its own
        // reference to its store.
        writers.emplace_back([store = t % 2 == 0 ? first : second, t] {
            for (int i = 0; i < keys_per_thread; ++i)
                EXPECT_TRUE(kv_store_set(*store, fmt::format("t{}-{}", t, i), "1").ok());
        });
    }
    for (auto& w : writers) w.join();
    ASSERT_TRUE(TRY_OR_FAIL(kv_store_delete(*second, "t0-0")));
    EXPECT_EQ(kv_lookup(*first, "t0-0"), std::nullopt);
    // Four threads with 100 keys each, less the one deleted, leave 399. The prefix "t" leaves out
    // "count".
    EXPECT_EQ(kv_keys_with_prefix(*first, "t").size(), 4u * keys_per_thread - 1);
    EXPECT_EQ(kv_keys_with_prefix(*second, "t").size(), 4u * keys_per_thread - 1);
    first.reset();
    second.reset();
    auto reopened = open();
    EXPECT_EQ(kv_keys_with_prefix(*reopened, "t").size(), 4u * keys_per_thread - 1);
    EXPECT_EQ(kv_lookup(*reopened, "count"), std::to_string(2 * rounds));
}

TEST_F(KvStoreTest, StoresGoOnSharingTheFolderWhenItsLockFileIsRemoved) {
    auto first = open();
    ASSERT_OK(kv_store_set(*first, "a", "1"));
    fs::remove(data() / "kv.lock");
    // A store opened now makes a new lock file; the first moves to it at its next write.
    auto later = open();
    ASSERT_OK(kv_store_set(*later, "b", "2"));
    // The first store must take in "b" before it writes "c"; saving only what it knew would drop
    // the other store's key from the file.
    ASSERT_OK(kv_store_set(*first, "c", "3"));
    ASSERT_OK(kv_store_set(*later, "d", "4"));
    // The first store did not write "d" either, so its listing too reads what the later one saved.
    EXPECT_EQ(kv_keys_with_prefix(*first, ""), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(test::read_text(file()), "{\n  \"a\": \"1\",\n  \"b\": \"2\",\n  \"c\": \"3\",\n  \"d\": \"4\"\n}");
}

TEST_F(KvStoreTest, AWriteThatCannotHaveTheLockNamesTheProcessHoldingIt) {
    auto store = open();
    ASSERT_OK(kv_store_set(*store, "a", "1"));
    // Another process's write under way: its lock taken and its record written.
    core::Fd other(::open((data() / "kv.lock").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(other);
    ASSERT_TRUE(TRY_OR_FAIL(core::try_lock_file(other.get(), core::FileLock::Exclusive)));
    // The error below takes its process number, 4242, from this record, so it names whatever the
    // file says and not the real holder, which is this test.
    test::write_text(data() / "kv.lock", "9 4242\n");
    // The store keeps trying for more than 10 seconds before it gives up, so this test is slow by
    // design.
    auto set = kv_store_set(*store, "a", "2");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().to_string(), "locking " + (data() / "kv.lock").string() + ": held by process 4242 for over 10 s");
    EXPECT_EQ(test::read_text(file()), "{\n  \"a\": \"1\"\n}");
    core::unlock_file(other.get());
    // The value that failed to be stored is not in memory either.
    EXPECT_EQ(kv_lookup(*store, "a"), "1");
    // The failed attempt leaves the store usable: once the lock is free, the next write goes
    // through.
    ASSERT_OK(kv_store_set(*store, "a", "3"));
    EXPECT_EQ(kv_lookup(*store, "a"), "3");
}

}  // namespace
}  // namespace quorvane::services

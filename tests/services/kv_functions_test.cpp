/*
 * Checks the key-value calls as a guest makes them: a Calls list collects texts and calls, a
 * compiled service runs them in order, and the Outcome holds one result per call along with the
 * guest's memory and state. The store belongs to the fixture and is shared with each state it
 * builds, so a test can fill it beforehand and read kv.json afterwards. Lengths and copies follow
 * the same rules as the request functions, and only a write that fails on disk is logged.
 */
#include "services/kv_functions.h"

#include <gtest/gtest.h>

#include "services/kv_store.h"
#include "services/storage_calls.h"
#include "test_support.h"

namespace quorvane::services {
namespace {

namespace fs = std::filesystem;
using namespace test_calls;

class KvFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_service = storage_service();
        m_store = TRY_OR_FAIL(open_kv_store(data(), StorageLifetime::Kept));
    }
    fs::path data() const { return m_dir.path() / "data"; }
    // Each run gets a new state but the same store, so entries last from one run to the next while
    // log lines do not.
    ServiceState state() {
        auto s = fresh_state();
        s.kv = m_store;
        return s;
    }
    Outcome run(const Calls& calls) { return run_calls(*m_service, calls, state()); }

    // Declared first and so destroyed last: the folder outlives the store that has its files in
    // it.
    test::TempDir m_dir;
    std::shared_ptr<const CompiledService> m_service;
    std::shared_ptr<KvStore> m_store;
};

TEST_F(KvFunctionsTest, SetGetAndDeleteFollowTheCopyOutRule) {
    Calls c;
    const Text key = c.text("greeting"), value = c.text("hello"), empty_key = c.text("blank"), nothing = c.text("");
    const Text absent = c.text("absent");
    c.call(KvSet, {key.ptr, key.len, value.ptr, value.len})
        .call(KvGet, {key.ptr, key.len, out_address, 100})
        .call(KvGet, {key.ptr, key.len, out_address + 100, 3})
        .call(KvGet, {key.ptr, key.len, out_address + 200, 0})
        .call(KvGet, {absent.ptr, absent.len, out_address + 200, 0})
        .call(KvGet, {key.ptr, key.len, -8, 10})
        .call(KvGet, {key.ptr, key.len, 65534, 10})
        .call(KvGetLen, {key.ptr, key.len})
        .call(KvSet, {empty_key.ptr, empty_key.len, nothing.ptr, 0})
        .call(KvGetLen, {empty_key.ptr, empty_key.len})
        .call(KvGetLen, {absent.ptr, absent.len})
        .call(KvDelete, {absent.ptr, absent.len})
        .call(KvDelete, {key.ptr, key.len})
        .call(KvGet, {key.ptr, key.len, out_address, 100});
    auto o = run(c);
    // Results in call order. Capacity 0 gives 0 for a present key and -1 for an absent one, and
    // the 5 bytes of "hello" do not fit at 65534. An empty value has length 0, unlike a missing
    // key at -1. Deleting gives 0 for an absent key and 1 for one that was removed.
    EXPECT_EQ(o.results, (std::vector<int32_t>{0, 5, 3, 0, -1, -1, -1, 5, 0, 0, -1, 0, 1, -1}));
    EXPECT_EQ(out_at(o, 0, 5), "hello");
    // The fourth byte is still zero, so the copy stopped at its capacity of 3. The explicit length
    // keeps that zero in the expected string.
    EXPECT_EQ(out_at(o, 100, 4), std::string("hel\0", 4));
    EXPECT_EQ(test::read_text(data() / "kv.json"), "{\n  \"blank\": \"\"\n}");
    EXPECT_TRUE(log_lines(o.state).empty());
}

TEST_F(KvFunctionsTest, ListsKeysAsAJsonArray) {
    for (const char* key : {"a", "ab", "abc", "b"}) ASSERT_OK(kv_store_set(*m_store, key, "1"));
    Calls c;
    const Text ab = c.text("ab"), none = c.text("zzz");
    c.call(KvListLen, {ab.ptr, ab.len})
        .call(KvList, {ab.ptr, ab.len, out_address, 100})
        .call(KvListLen, {none.ptr, none.len})
        .call(KvList, {-1, 5, out_address + 100, 100})
        .call(KvList, {ab.ptr, ab.len, out_address + 300, 4})
        .call(KvList, {ab.ptr, ab.len, -4, 4});
    auto o = run(c);
    // ["ab","abc"] takes 12 bytes and an empty list 2. A prefix that cannot be read counts as no
    // prefix, so all four keys are listed in 20 bytes. A short capacity cuts the JSON in the
    // middle, so a guest needs the length first to get a whole array.
    EXPECT_EQ(o.results, (std::vector<int32_t>{12, 12, 2, 20, 4, -1}));
    EXPECT_EQ(out_at(o, 0, 12), "[\"ab\",\"abc\"]");
    EXPECT_EQ(out_at(o, 100, 20), "[\"a\",\"ab\",\"abc\",\"b\"]");
    EXPECT_EQ(out_at(o, 300, 5), std::string("[\"ab\0", 5));
}

TEST_F(KvFunctionsTest, UnreadableTextsAndAMissingStoreGiveMinusOneSilently) {
    Calls c;
    const Text key = c.text("k"), bad = c.text("\xFF\xFE");
    // In turn: a key before memory, a value past its end, a key that is not UTF-8 for set and for
    // get, and a key to delete at -1.
    c.call(KvSet, {-5, 3, key.ptr, key.len})
        .call(KvSet, {key.ptr, key.len, 70000, 3})
        .call(KvSet, {bad.ptr, bad.len, key.ptr, key.len})
        .call(KvGet, {bad.ptr, bad.len, out_address, 10})
        .call(KvDelete, {-1, 1});
    auto o = run(c);
    EXPECT_EQ(o.results, (std::vector<int32_t>{-1, -1, -1, -1, -1}));

    Calls all;
    all.call(KvGet, {key.ptr, key.len, out_address, 10})
        .call(KvGetLen, {key.ptr, key.len})
        .call(KvSet, {key.ptr, key.len, key.ptr, key.len})
        .call(KvDelete, {key.ptr, key.len})
        .call(KvList, {key.ptr, key.len, out_address, 10})
        .call(KvListLen, {key.ptr, key.len});
    // This state has no store set. KvList then gives -1 too, although with a store even an
    // unreadable prefix yields a list.
    auto without = run_calls(*m_service, all, fresh_state());
    EXPECT_EQ(without.results, (std::vector<int32_t>{-1, -1, -1, -1, -1, -1}));
    EXPECT_TRUE(log_lines(without.state).empty());
    EXPECT_TRUE(log_lines(o.state).empty());
}

TEST_F(KvFunctionsTest, AFailedSetIsReportedAndTakenBack) {
    ASSERT_OK(kv_store_set(*m_store, "k", "old"));
    // A folder under the staging name makes each write fail while reads go on working.
    fs::create_directories(data() / "kv.json.tmp");
    test::LogCapture capture;
    Calls c;
    const Text key = c.text("k"), value = c.text("new");
    c.call(KvSet, {key.ptr, key.len, value.ptr, value.len})
        .call(KvGet, {key.ptr, key.len, out_address, 10})
        .call(KvDelete, {key.ptr, key.len});
    auto o = run(c);
    // The get between the two failures returns 3, the length of "old", so the new value did not
    // stay in memory. The delete gives -1 and not 0: the key is there but could not be removed.
    EXPECT_EQ(o.results, (std::vector<int32_t>{-1, 3, -1}));
    EXPECT_EQ(out_at(o, 0, 3), "old");
    // The system's reason follows the step: it is what the service's owner acts on.
    const std::string set_line = "[KV] set failed: create " + (data() / "kv.json.tmp").string() + ": File exists";
    const std::string delete_line = "[KV] delete failed: create " + (data() / "kv.json.tmp").string() + ": File exists";
    EXPECT_EQ(log_lines(o.state), (std::vector<std::string>{set_line, delete_line}));
    // The owner's lines are repeated word for word in the process log as warnings.
    EXPECT_EQ(capture.messages({.level = log::Level::Warn, .target = "quorsvc"}),
              (std::vector<std::string>{set_line, delete_line}));
}

}  // namespace
}  // namespace quorvane::services

/*
 * Tests a pool of SQLite connections to a database file in a temporary folder. A test opens a
 * pool, checks connections out and runs SQL on them; destroying the checked-out object gives the
 * connection back. The tests pin down the capacity, the order of reuse, what is reset on return,
 * which statements are denied, and how deadlines and the statement cache behave. They also check
 * the error texts of a failed open and what stays on disk once a pool is gone.
 */
#include "services/db_pool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <thread>

#include "core/subprocess.h"
#include "services/sql_statements.h"
#include "test_support.h"

namespace quorvane::services {
namespace {

namespace fs = std::filesystem;

class DbPoolTest : public ::testing::Test {
protected:
    // The "svc" folder does not exist yet, so opening has to create it along with "data". The last
    // argument is the scratch folder to remove; a kept pool has none.
    std::shared_ptr<DbPool> open(StorageLifetime lifetime = StorageLifetime::Kept) {
        return TRY_OR_FAIL(open_db_pool(m_dir.path() / "svc", "notes", lifetime, std::nullopt));
    }
    fs::path db_file() const { return m_dir.path() / "svc" / "data" / "notes.sqlite"; }
    // The pools are locals of the test bodies, so they are gone before this member is destroyed.
    test::TempDir m_dir;
};

TEST_F(DbPoolTest, StartsWithOneIdleConnectionOnAFreshFolder) {
    auto pool = open();
    EXPECT_TRUE(fs::exists(db_file()));
    EXPECT_EQ(pool->path(), db_file());
    // Opening the pool already makes one connection, which is why a bad path fails at once.
    // Further connections are made when a checkout finds none idle.
    EXPECT_EQ(pool->open_connections(), 1u);
    EXPECT_EQ(pool->idle_connections(), 1u);
}

TEST_F(DbPoolTest, TheNinthCheckoutFailsWhenNoneComesBack) {
    auto pool = open();
    std::vector<PooledConnection> taken;
    // The vector keeps all eight checked out. Without it each connection would go back at the end
    // of its loop pass and the pool would never run short.
    for (size_t i = 0; i < db_pool_capacity; ++i) taken.push_back(TRY_OR_FAIL(checkout_connection(*pool)));
    EXPECT_EQ(pool->open_connections(), 8u);
    auto ninth = checkout_connection(*pool);
    ASSERT_FALSE(ninth.ok());
    EXPECT_EQ(ninth.error().message(), "sql connection pool exhausted (capacity 8)");
}

TEST_F(DbPoolTest, AWaiterGetsAConnectionThatComesBack) {
    auto pool = open();
    std::vector<PooledConnection> taken;
    for (size_t i = 0; i < db_pool_capacity; ++i) taken.push_back(TRY_OR_FAIL(checkout_connection(*pool)));
    sqlite3* returned = taken.back()->handle();
    // launch::async gives the waiter its own thread; a deferred call would only start at get().
    // Whether it asks before or after the return below, the other seven are still held, so it can
    // only get this one. The handle is just compared, not used, after c has gone back.
    auto waiter = std::async(std::launch::async, [&] {
        auto c = checkout_connection(*pool);
        return c.ok() ? (*c)->handle() : nullptr;
    });
    taken.pop_back();
    EXPECT_EQ(waiter.get(), returned);
    EXPECT_EQ(pool->open_connections(), 8u);
}

TEST_F(DbPoolTest, HandsOutTheMostRecentlyReturnedFirst) {
    auto pool = open();
    // The optionals let the test choose the order of return: a first, then b.
    std::optional<PooledConnection> a(TRY_OR_FAIL(checkout_connection(*pool)));
    std::optional<PooledConnection> b(TRY_OR_FAIL(checkout_connection(*pool)));
    sqlite3* second = (*b)->handle();
    a.reset();
    b.reset();
    auto next = TRY_OR_FAIL(checkout_connection(*pool));
    EXPECT_EQ(next->handle(), second);
}

TEST_F(DbPoolTest, AnOpenTransactionIsRolledBackOnReturn) {
    auto pool = open();
    {
        // CREATE TABLE runs before BEGIN and is committed on its own, so the table outlives the
        // rollback and only the inserted row is lost. An autocommit value of 0 means that a
        // transaction is open.
        auto c = TRY_OR_FAIL(checkout_connection(*pool));
        ASSERT_OK(sql_exec_on(*c, "CREATE TABLE t(a)", {}));
        ASSERT_OK(sql_exec_on(*c, "BEGIN", {}));
        ASSERT_OK(sql_exec_on(*c, "INSERT INTO t VALUES (1)", {}));
        EXPECT_EQ(sqlite3_get_autocommit(c->handle()), 0);
    }
    // The pool has made only one connection, so this is the one that went back in mid-transaction.
    auto c = TRY_OR_FAIL(checkout_connection(*pool));
    EXPECT_NE(sqlite3_get_autocommit(c->handle()), 0);
    EXPECT_EQ(TRY_OR_FAIL(sql_query_on(*c, "SELECT count(*) FROM t", {})), "[[0]]");
    auto commit = sql_exec_on(*c, "COMMIT", {});
    ASSERT_FALSE(commit.ok());
    EXPECT_EQ(commit.error().message(), "cannot commit - no transaction is active");
}

TEST_F(DbPoolTest, OpeningReportsWhatWentWrong) {
    // A plain file stands where the service folder should be, so "data" cannot be created below
    // it.
    test::write_text(m_dir.path() / "plain", "x");
    auto blocked = open_db_pool(m_dir.path() / "plain", "notes", StorageLifetime::Kept, std::nullopt);
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error().message(), "creating service data dir " + (m_dir.path() / "plain" / "data").string());

    // A folder where the database file belongs cannot be opened; the ephemeral pool's scratch
    // folder goes with the failure.
    const fs::path scratch = m_dir.path() / "scratch";
    fs::create_directories(scratch / "data" / "fixture.sqlite");
    auto unopenable = open_db_pool(scratch, "fixture", StorageLifetime::Ephemeral, scratch);
    ASSERT_FALSE(unopenable.ok());
    EXPECT_EQ(unopenable.error().message(), "opening " + (scratch / "data" / "fixture.sqlite").string());
    EXPECT_FALSE(fs::exists(scratch));
}

TEST_F(DbPoolTest, AnEphemeralPoolRemovesItsScratchFolder) {
    const fs::path scratch = m_dir.path() / "scratch";
    {
        auto pool = TRY_OR_FAIL(open_db_pool(scratch, "fixture", StorageLifetime::Ephemeral, scratch));
        // Declared after pool, c is destroyed first and hands its connection back while the pool
        // still exists.
        auto c = TRY_OR_FAIL(checkout_connection(*pool));
        ASSERT_OK(sql_exec_on(*c, "CREATE TABLE t(a)", {}));
        EXPECT_TRUE(fs::exists(scratch / "data" / "fixture.sqlite"));
    }
    EXPECT_FALSE(fs::exists(scratch));
    { auto pool = open(); }
    EXPECT_TRUE(fs::exists(db_file()));
}

TEST_F(DbPoolTest, GuestSqlStaysInItsDatabase) {
    auto pool = open();
    auto c = TRY_OR_FAIL(checkout_connection(*pool));
    ASSERT_OK(sql_exec_on(*c, "CREATE TABLE t(a)", {}));
    const fs::path outside = m_dir.path() / "outside.db";
    struct Case {
        std::string sql;
        bool allowed;
    };
    // The last two rows show that ordinary maintenance still works. SQLite attaches a temporary
    // database of its own during a plain VACUUM, so refusing every attach would fail that row.
    const Case cases[] = {
        {fmt::format("ATTACH '{}' AS o", outside.string()), false},
        {fmt::format("ATTACH 'file:{}?mode=rwc' AS o", outside.string()), false},
        {fmt::format("VACUUM INTO '{}'", outside.string()), false},
        {"DETACH main", false},
        {fmt::format("PRAGMA temp_store_directory = '{}'", m_dir.path().string()), false},
        {fmt::format("PRAGMA data_store_directory = '{}'", m_dir.path().string()), false},
        {"SELECT load_extension('libm.so.6')", false},
        {"VACUUM", true},
        {"PRAGMA user_version = 3", true},
    };
    for (const auto& c2 : cases) {
        SCOPED_TRACE(c2.sql);
        auto run = c2.sql.starts_with("SELECT") ? sql_query_on(*c, c2.sql, {}).ok() : sql_exec_on(*c, c2.sql, {}).ok();
        EXPECT_EQ(run, c2.allowed);
        // Checking after each statement lets the trace name the one that created the file.
        EXPECT_FALSE(fs::exists(outside));
    }
    auto denied = sql_exec_on(*c, fmt::format("ATTACH '{}' AS o", outside.string()), {});
    ASSERT_FALSE(denied.ok());
    // This is SQLite's own text for a statement that an authorizer callback denies.
    EXPECT_EQ(denied.error().message(), "not authorized");
}

TEST_F(DbPoolTest, AStatementEndsAtTheDeadline) {
    auto pool = open();
    auto c = TRY_OR_FAIL(checkout_connection(*pool));
    c->set_deadline(SqlClock::now() + std::chrono::seconds(1));
    // The recursive query produces rows without end, so only the deadline can stop it.
    auto endless = sql_query_on(
        *c, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n", {});
    ASSERT_FALSE(endless.ok());
    EXPECT_EQ(endless.error().message(), "interrupted");
    // The deadline belongs to the connection and has passed by now, so it is cleared before the
    // next query. That query shows that an interrupted connection can still be used.
    c->set_deadline(std::nullopt);
    EXPECT_EQ(TRY_OR_FAIL(sql_query_on(*c, "SELECT 1", {})), "[[1]]");
}

TEST_F(DbPoolTest, TheDatabaseIsInWalModeAndSound) {
    auto pool = open();
    {
        auto c = TRY_OR_FAIL(checkout_connection(*pool));
        ASSERT_OK(sql_exec_on(*c, "CREATE TABLE t(a)", {}));
        ASSERT_OK(sql_exec_on(*c, "INSERT INTO t VALUES (1)", {}));
    }
    // The sqlite3 program has to be installed. It reads the file from another process while the
    // pool is open, and it sees "wal" because that mode is stored in the database file.
    auto out = TRY_OR_FAIL(core::Subprocess::run(
        core::Command{"sqlite3", {db_file().string(), "PRAGMA journal_mode; PRAGMA integrity_check"}},
        {.time_limit = std::chrono::seconds(30)}));
    EXPECT_EQ(out.out, "wal\nok\n") << out.err;
}

TEST_F(DbPoolTest, CachesStatementsByText) {
    auto pool = open();
    auto c = TRY_OR_FAIL(checkout_connection(*pool));
    // The value is bound and not part of the text, so three runs share one cached statement.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(TRY_OR_FAIL(sql_query_on(*c, "SELECT ?", {int64_t{i}})), fmt::format("[[{}]]", i));
    EXPECT_EQ(c->cached_statements(), 1u);
    // Here the number is in the text, so each query is a new entry. With ten more than the cache
    // holds, the count must stop at the limit.
    for (size_t i = 0; i < db_statement_cache_entries + 10; ++i) ASSERT_OK(sql_query_on(*c, fmt::format("SELECT {}", i), {}));
    EXPECT_EQ(c->cached_statements(), db_statement_cache_entries);
}

}  // namespace
}  // namespace quorvane::services

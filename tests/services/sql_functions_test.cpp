/*
 * Drives the sql_exec and sql_query host functions from a guest, against a real SQLite database in
 * a temporary directory. A test lays out its texts and calls in a Calls object, runs them as one
 * request, and then reads the results, the bytes written to the output area and the log lines from
 * the Outcome. Failures come back as -1, mostly with a log line, while success gives a change
 * count or the full length of the rows as JSON. Separate requests of one test share the pool, so
 * tables persist between them although the request state does not.
 */
#include "services/sql_functions.h"

#include <gtest/gtest.h>

#include "services/db_pool.h"
#include "services/storage_calls.h"
#include "test_support.h"

namespace quorvane::services {
namespace {

namespace fs = std::filesystem;
using namespace test_calls;

class SqlFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_service = storage_service();
        m_pool = TRY_OR_FAIL(open_db_pool(m_dir.path(), "svc", StorageLifetime::Kept, std::nullopt));
    }
    // Each call builds a new request state around the same pool, so what one request wrote to the
    // database is there for the next while its log starts empty.
    ServiceState state() {
        auto s = fresh_state();
        s.db = m_pool;
        return s;
    }
    Outcome run(const Calls& calls) { return run_calls(*m_service, calls, state()); }
    // One call of sql_exec or sql_query with its own texts.
    Outcome one(Fn fn, std::string_view sql, std::string_view params = "", int32_t out_cap = 1000) {
        Calls c;
        const Text s = c.text(sql), p = c.text(params);
        // The two functions differ in their arguments: sql_query also takes an output address and
        // capacity, so out_cap has no effect for sql_exec.
        if (fn == SqlExec) {
            c.call(SqlExec, {s.ptr, s.len, p.ptr, p.len});
        } else {
            c.call(SqlQuery, {s.ptr, s.len, p.ptr, p.len, out_address, out_cap});
        }
        return run(c);
    }

    test::TempDir m_dir;
    std::shared_ptr<const CompiledService> m_service;
    std::shared_ptr<DbPool> m_pool;
};

TEST_F(SqlFunctionsTest, FailuresAreMinusOneWithTheirLine) {
    // The table must exist first, so that the INSERT among the cases fails for its parameters and
    // not for a missing table.
    ASSERT_EQ(one(SqlExec, "CREATE TABLE t(a)").results, std::vector<int32_t>{0});
    // Nothing creates this file beforehand, so its absence after the loop shows that neither
    // ATTACH nor VACUUM INTO got as far as writing it.
    const fs::path outside = m_dir.path() / "outside.db";
    struct Case {
        Fn fn;
        std::string sql;
        std::string params;
        std::string line;
    };
    // Parameters that do not parse are quoted in the log without their outer space, while valid
    // JSON of the wrong type is printed back compactly. The last case asks for 70000000 bytes,
    // above the 64 MiB limit of 67108864, and is refused rather than cut short.
    const Case cases[] = {
        {SqlExec, "INSERT INTO t VALUES (?)", " {", "[sql_exec] bad params: expected JSON array, got: {"},
        {SqlQuery, "SELECT ?", "{\"a\": 1}", "[sql_query] bad params: expected JSON array of params, got {\"a\":1}"},
        {SqlExec, "SELECT 1", "", "[sql_exec] Execute returned results - did you mean to call query?"},
        {SqlQuery, "SELECT ?", "[1,2]", "[sql_query] Wrong number of parameters passed to query. Got 2, needed 1"},
        {SqlQuery, "SELECT ?", "[]", "[sql_query] Wrong number of parameters passed to query. Got 0, needed 1"},
        {SqlExec, "COMMIT", "", "[sql_exec] cannot commit - no transaction is active"},
        {SqlExec, fmt::format("ATTACH '{}' AS o", outside.string()), "", "[sql_exec] not authorized"},
        // VACUUM INTO is refused when it runs, where SQLite words it differently.
        {SqlExec, fmt::format("VACUUM INTO '{}'", outside.string()), "", "[sql_exec] authorization denied"},
        {SqlExec, "", "", "[sql_exec] the SQL text holds no statement"},
        {SqlQuery, "SELECT zeroblob(70000000)", "", "[sql_query] result exceeds 67108864 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto o = one(c.fn, c.sql, c.params);
        EXPECT_EQ(o.results, std::vector<int32_t>{-1});
        EXPECT_EQ(log_lines(o.state), std::vector<std::string>{c.line});
    }
    EXPECT_FALSE(fs::exists(outside));
}

TEST_F(SqlFunctionsTest, ARequestWithoutADatabaseGetsMinusOne) {
    Calls c;
    // The byte 0xFF cannot occur in UTF-8. The call that uses it fails before the database is
    // looked for, which is why three calls give -1 but only two lines are logged.
    const Text s = c.text("SELECT 1"), bad = c.text("\xFF");
    c.call(SqlExec, {s.ptr, s.len, 0, 0})
        .call(SqlQuery, {s.ptr, s.len, 0, 0, out_address, 10})
        .call(SqlQuery, {bad.ptr, bad.len, 0, 0, out_address, 10});
    auto o = run_calls(*m_service, c, fresh_state());
    EXPECT_EQ(o.results, (std::vector<int32_t>{-1, -1, -1}));
    EXPECT_EQ(log_lines(o.state), (std::vector<std::string>{"[SQL] db unavailable", "[SQL] db unavailable"}));
}

TEST_F(SqlFunctionsTest, QueryReturnsTheFullLengthWhateverItCopies) {
    Calls c;
    // The 14 letters, two quotes and four brackets make the 20 bytes that each call must report.
    const Text s = c.text("SELECT 'abcdefghijklmn'");  // 20 bytes of rows JSON
    // A negative address lies outside the guest memory. Such parameters count as none instead of
    // failing the call, and nothing is logged.
    const Text unreadable_params{-3, 4};
    c.call(SqlQuery, {s.ptr, s.len, unreadable_params.ptr, unreadable_params.len, out_address, 100})
        .call(SqlQuery, {s.ptr, s.len, 0, 0, out_address + 100, 0})
        .call(SqlQuery, {s.ptr, s.len, 0, 0, out_address + 200, 5})
        .call(SqlQuery, {s.ptr, s.len, 0, 0, -16, 100});
    // The four calls offer room enough, no room, 5 bytes and an unreadable address. The result is
    // 20 each time, so a guest can learn the size it needs from a call that copied little or
    // nothing.
    auto o = run(c);
    EXPECT_EQ(o.results, (std::vector<int32_t>{20, 20, 20, 20}));
    EXPECT_EQ(out_at(o, 0, 20), "[[\"abcdefghijklmn\"]]");
    EXPECT_EQ(out_at(o, 100, 1), std::string(1, '\0'));
    // The sixth byte is still zero, which shows that the copy stops at the capacity of 5. The
    // explicit length keeps that zero byte in the expected string.
    EXPECT_EQ(out_at(o, 200, 6), std::string("[[\"ab\0", 6));
    EXPECT_TRUE(log_lines(o.state).empty());
}

TEST_F(SqlFunctionsTest, ARetryAfterASmallBufferDoesNotRunTheStatementAgain) {
    ASSERT_EQ(one(SqlExec, "CREATE TABLE n(id INTEGER PRIMARY KEY, text TEXT)").results, std::vector<int32_t>{0});
    Calls c;
    const Text insert = c.text("INSERT INTO n(text) VALUES (?) RETURNING id, text"), params = c.text("[\"first\"]");
    const Text other = c.text("[\"second\"]"), count = c.text("SELECT count(*) FROM n");
    // The first call has no room for its 13 bytes but has already inserted row 1. Repeating it at
    // once with the same SQL and parameters delivers the kept rows, so the count that follows is 1
    // and not 2.
    c.call(SqlQuery, {insert.ptr, insert.len, params.ptr, params.len, out_address, 0})
        .call(SqlQuery, {insert.ptr, insert.len, params.ptr, params.len, out_address, 100})
        .call(SqlQuery, {count.ptr, count.len, 0, 0, out_address + 100, 100})
        // Other parameters, or any call between, make the statement run afresh.
        .call(SqlQuery, {insert.ptr, insert.len, other.ptr, other.len, out_address + 200, 3})
        .call(SqlQuery, {count.ptr, count.len, 0, 0, out_address + 300, 100})
        .call(SqlQuery, {insert.ptr, insert.len, other.ptr, other.len, out_address + 400, 100})
        .call(SqlQuery, {count.ptr, count.len, 0, 0, out_address + 500, 100});
    auto o = run(c);
    // The second insert reports 14 bytes with room for 3, then a count comes in between. The same
    // insert after that is a new run: it returns id 3 instead of 2, and the last count is 3.
    EXPECT_EQ(o.results, (std::vector<int32_t>{13, 13, 5, 14, 5, 14, 5}));
    EXPECT_EQ(out_at(o, 0, 13), "[[1,\"first\"]]");
    EXPECT_EQ(out_at(o, 100, 5), "[[1]]");
    EXPECT_EQ(out_at(o, 300, 5), "[[2]]");
    EXPECT_EQ(out_at(o, 400, 14), "[[3,\"second\"]]");
    EXPECT_EQ(out_at(o, 500, 5), "[[3]]");
}

TEST_F(SqlFunctionsTest, ExecCountsChangesAndKeepsNoTransaction) {
    Calls c;
    const Text create = c.text("CREATE TABLE t(a)"), insert = c.text("INSERT INTO t VALUES (1), (2), (3)");
    // This second CREATE runs right after an insert of three rows. SQLite's own change counter
    // keeps its value across such statements, so a result of 0 shows that the 3 is not reported
    // again.
    const Text again = c.text("CREATE TABLE u(a)"), begin = c.text("BEGIN"), commit = c.text("COMMIT");
    // Only the first statement of the text gives rows, hence the 5 bytes of [[1]] and nothing from
    // the second.
    const Text two = c.text("SELECT 1; SELECT 2");
    c.call(SqlExec, {create.ptr, create.len, 0, 0})
        .call(SqlExec, {insert.ptr, insert.len, 0, 0})
        .call(SqlExec, {again.ptr, again.len, 0, 0})
        .call(SqlExec, {begin.ptr, begin.len, 0, 0})
        .call(SqlExec, {commit.ptr, commit.len, 0, 0})
        .call(SqlQuery, {two.ptr, two.len, 0, 0, out_address, 100});
    auto o = run(c);
    // BEGIN itself succeeds with 0, but its transaction does not last beyond the call, so the
    // COMMIT finds none and gives -1 even within the same request.
    EXPECT_EQ(o.results, (std::vector<int32_t>{0, 3, 0, 0, -1, 5}));
    EXPECT_EQ(out_at(o, 0, 5), "[[1]]");
    EXPECT_EQ(log_lines(o.state), std::vector<std::string>{"[sql_exec] cannot commit - no transaction is active"});
}

TEST_F(SqlFunctionsTest, AStatementStopsAtTheRequestDeadline) {
    Calls c;
    // The recursion has no end condition and the count needs all of its rows, so the statement can
    // never produce a result; only the deadline ends it.
    const Text endless = c.text("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT count(*) FROM n");
    c.call(SqlQuery, {endless.ptr, endless.len, 0, 0, out_address, 100});
    auto s = state();
    // The deadline is a point in time fixed here, before the run, so setting up the guest also
    // uses part of the second.
    s.deadline = request_deadline(std::chrono::seconds(1));
    auto o = run_calls(*m_service, c, std::move(s));
    EXPECT_EQ(o.results, std::vector<int32_t>{-1});
    EXPECT_EQ(log_lines(o.state), std::vector<std::string>{"[sql_query] interrupted"});
    // The connection went back without the deadline: the next request runs.
    EXPECT_EQ(one(SqlQuery, "SELECT 7").results, std::vector<int32_t>{5});
}

}  // namespace
}  // namespace quorvane::services

/*
 * Runs SQL through a pooled SQLite connection and compares row counts, JSON text and error
 * messages with exact expected values. Before each test the fixture opens a pool in a temporary
 * directory and checks out one connection, which all calls of that test share, so a table made by
 * one call is there for the next. The helpers first turn the JSON parameter text into values, then
 * pass them on with the SQL. Rows come back as a JSON array of arrays.
 */
#include "services/sql_statements.h"

#include <gtest/gtest.h>

#include "services/db_pool.h"
#include "test_support.h"

namespace quorvane::services {
namespace {

class SqlStatementsTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_pool = TRY_OR_FAIL(open_db_pool(m_dir.path(), "t", StorageLifetime::Kept, std::nullopt));
        m_connection.emplace(TRY_OR_FAIL(checkout_connection(*m_pool)));
    }
    // Unwraps the optional and then the pooled handle, so it may be used only after SetUp has
    // filled m_connection.
    DbConnection& db() { return **m_connection; }
    Result<int32_t> exec(std::string_view sql, std::string_view params = "") {
        auto values = TRY(parse_sql_params(params));
        return sql_exec_on(db(), sql, values);
    }
    Result<std::string> query(std::string_view sql, std::string_view params = "") {
        auto values = TRY(parse_sql_params(params));
        return sql_query_on(db(), sql, values);
    }
    // Success becomes a fixed text, so a table of cases can list a passing input beside the
    // failing ones.
    std::string error_of(const Result<std::string>& r) { return r.ok() ? "(ok)" : r.error().message(); }
    std::string error_of(const Result<int32_t>& r) { return r.ok() ? "(ok)" : r.error().message(); }

    // Members are destroyed in reverse order: the connection goes first, then the pool, then the
    // directory that holds the database.
    test::TempDir m_dir;
    std::shared_ptr<DbPool> m_pool;
    std::optional<PooledConnection> m_connection;
};

TEST_F(SqlStatementsTest, CountsOnlyRowsTheStatementChanged) {
    // The fallback -9 can't be a row count, so a failed call shows up as a mismatch even where 0
    // is expected.
    EXPECT_EQ(exec("CREATE TABLE t(a)").value_or(-9), 0);
    EXPECT_EQ(exec("INSERT INTO t VALUES (1), (2)").value_or(-9), 2);
    // SQLite's own change counter still holds 2 from the INSERT here, as CREATE TABLE doesn't
    // reset it; the result must be 0 all the same.
    EXPECT_EQ(exec("CREATE TABLE u(a)").value_or(-9), 0);
    EXPECT_EQ(exec("UPDATE t SET a = 5 WHERE a = 99").value_or(-9), 0);
    EXPECT_EQ(exec("DELETE FROM t").value_or(-9), 2);
}

TEST_F(SqlStatementsTest, ExecAndQueryKeepToTheirKind) {
    ASSERT_OK(exec("CREATE TABLE t(a)"));
    EXPECT_EQ(error_of(exec("SELECT 1")), "Execute returned results - did you mean to call query?");
    // A statement without rows is accepted by query and gives an empty array; the next line shows
    // that the insert took effect.
    EXPECT_EQ(query("INSERT INTO t VALUES (7)").value_or("?"), "[]");
    EXPECT_EQ(query("SELECT a FROM t").value_or("?"), "[[7]]");
    EXPECT_EQ(query("SELECT a FROM t WHERE a < 0").value_or("?"), "[]");
}

TEST_F(SqlStatementsTest, RunsOnlyTheFirstStatement) {
    ASSERT_OK(exec("CREATE TABLE t(a); CREATE TABLE u(a)"));
    // The schema lists t alone, so the text after the first semicolon was not run.
    EXPECT_EQ(query("SELECT name FROM sqlite_schema ORDER BY name").value_or("?"), "[[\"t\"]]");
}

TEST_F(SqlStatementsTest, ReportsFailuresInSqliteWords) {
    struct Case {
        std::string_view sql;
        std::string_view message;
    };
    // Where SQLite reports an offset, the message also carries the SQL and that offset: nope
    // starts at 7, after the seven characters of "SELECT ".
    const Case cases[] = {
        {"SELEC 1", "near \"SELEC\": syntax error in SELEC 1 at offset 0"},
        {"SELECT nope FROM sqlite_schema", "no such column: nope in SELECT nope FROM sqlite_schema at offset 7"},
        {"SELECT * FROM missing", "no such table: missing"},  // SQLite gives no offset for this one
        {"", "the SQL text holds no statement"},
        {"-- only a comment", "the SQL text holds no statement"},
        {"COMMIT", "cannot commit - no transaction is active"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(error_of(exec(c.sql)), c.message);
    }
}

TEST_F(SqlStatementsTest, ChecksTheParameterCount) {
    struct Case {
        std::string_view params;
        std::string_view message;
    };
    // The count stops at the first surplus value, so three values also read "Got 2". Blank text
    // counts as an empty array.
    const Case cases[] = {
        {"[1,2]", "Wrong number of parameters passed to query. Got 2, needed 1"},
        {"[1,2,3]", "Wrong number of parameters passed to query. Got 2, needed 1"},
        {"[]", "Wrong number of parameters passed to query. Got 0, needed 1"},
        {"  \n ", "Wrong number of parameters passed to query. Got 0, needed 1"},
        {"[1]", "(ok)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        EXPECT_EQ(error_of(query("SELECT ?", c.params)), c.message);
    }
}

TEST_F(SqlStatementsTest, RefusesParametersThatAreNotAnArray) {
    struct Case {
        std::string_view params;
        std::string_view message;
    };
    // Text that doesn't parse is quoted as written, less the outer blanks; valid JSON of another
    // kind is written out again in compact form, so the space after the colon is gone.
    const Case cases[] = {
        {" {", "expected JSON array, got: {"},
        {"[1,", "expected JSON array, got: [1,"},
        {"{\"a\": 1}", "expected JSON array of params, got {\"a\":1}"},
        {"5", "expected JSON array of params, got 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        auto parsed = parse_sql_params(c.params);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message(), c.message);
    }
    // The brackets balance, so depth alone makes this fail; it has to end in an error and not
    // exhaust the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    auto too_deep = parse_sql_params(deep);
    ASSERT_FALSE(too_deep.ok());
    EXPECT_TRUE(too_deep.error().message().starts_with("expected JSON array, got: [[[["));
}

TEST_F(SqlStatementsTest, BindsEachJsonKindAsItsSqlValue) {
    struct Case {
        std::string_view param;
        std::string_view row;  // typeof and the value
    };
    // 18446744073709551615 is past the signed 64-bit range and becomes a real, as does 1e2 because
    // of its exponent. Objects and arrays are bound as compact JSON text, with object keys sorted.
    const Case cases[] = {
        {"null", "[\"null\",null]"},
        {"true", "[\"integer\",1]"},
        {"false", "[\"integer\",0]"},
        {"-9223372036854775808", "[\"integer\",-9223372036854775808]"},
        {"9223372036854775807", "[\"integer\",9223372036854775807]"},
        {"18446744073709551615", "[\"real\",1.8446744073709552e19]"},
        {"1e2", "[\"real\",100.0]"},
        {"1.5", "[\"real\",1.5]"},
        {"\"caf\\u00e9\"", "[\"text\",\"caf\xC3\xA9\"]"},
        {"{\"b\": [1, 2], \"a\": null}", "[\"text\",\"{\\\"a\\\":null,\\\"b\\\":[1,2]}\"]"},
        {"[ 1 , \"x\" ]", "[\"text\",\"[1,\\\"x\\\"]\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        EXPECT_EQ(query("SELECT typeof(?1), ?1", fmt::format("[{}]", c.param)).value_or("?"), fmt::format("[{}]", c.row));
    }
}

TEST_F(SqlStatementsTest, WritesRowsByStorageClass) {
    // The column has no declared type, so SQLite stores each value in the class it was written in.
    ASSERT_OK(exec("CREATE TABLE r(x)"));
    // 9e999 overflows to infinity, which JSON can't express, so null is expected. The byte ff is
    // not valid UTF-8 and comes back as U+FFFD.
    const char* values[] = {"0.1", "100.0", "1e16", "1.5e-7", "0.00001", "9e999", "x'0102'", "x''", "NULL",
                            "-42", "'a\"\\\n\x01'", "CAST(x'ff41' AS TEXT)"};
    for (const char* v : values) ASSERT_OK(exec(fmt::format("INSERT INTO r VALUES ({})", v)));
    EXPECT_EQ(query("SELECT x FROM r ORDER BY rowid").value_or("?"),
              "[[0.1],[100.0],[1e16],[1.5e-7],[0.00001],[null],[\"base64:AQI=\"],[\"base64:\"],[null],[-42],"
              "[\"a\\\"\\\\\\n\\u0001\"],[\"\xEF\xBF\xBD" "A\"]]");
    EXPECT_EQ(query("SELECT 1, NULL, 2.5 UNION ALL SELECT 2, 7, NULL").value_or("?"), "[[1,null,2.5],[2,7,null]]");
}

TEST_F(SqlStatementsTest, RefusesAResultPastTheCap) {
    // The recursion has no end, so this query returns only because the size cap stops it.
    auto huge = query("WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT zeroblob(1000000) FROM n");
    EXPECT_EQ(error_of(huge), "result exceeds 67108864 bytes");
    // Here a single value is larger than the cap, so the check can't wait for a second row.
    auto one_value = query("SELECT zeroblob(70000000)");
    EXPECT_EQ(error_of(one_value), "result exceeds 67108864 bytes");
}

}  // namespace
}  // namespace quorvane::services

/*
 * Runs the built notes.wasm directly through run_service_request, with no listener, and checks
 * both its replies and the files it leaves. SetUp compiles the module and opens one key-value
 * store and one database pool. Each request gets a new ServiceState that points at those shared
 * stores, so what carries over between requests went through them. The order of requests in the
 * test matters, because later replies hold ids and counts made by earlier ones.
 */
#include <gtest/gtest.h>

#include "core/subprocess.h"
#include "services/db_pool.h"
#include "services/kv_store.h"
#include "services/service_log.h"
#include "services/service_runtime.h"
#include "test_support.h"

namespace quorvane::services {
namespace {

namespace fs = std::filesystem;

// The bundled notes service run as a registered service would be: its stores in its own
// folder, kept between requests.
class NotesServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_service = TRY_OR_FAIL(
            build_service_linker(test::read_bytes(test::build_dir() / "services" / "notes" / "build" / "notes.wasm")));
        m_kv = TRY_OR_FAIL(open_kv_store(home() / "data", StorageLifetime::Kept));
        // The pool is given the service's home folder and the key-value store the data folder
        // under it, yet both files end up in data: the test below opens data/notes.sqlite.
        m_db = TRY_OR_FAIL(open_db_pool(home(), "notes", StorageLifetime::Kept, std::nullopt));
    }
    fs::path home() const { return m_dir.path() / "notes"; }

    // A run that does not complete, or returns nonzero, fails the test here with its message, so
    // callers compare only status and body.
    std::pair<int, std::string> request(std::string method, std::string path, std::string body = "") {
        ServiceState state;
        state.request_method = std::move(method);
        state.request_path = std::move(path);
        state.request_body.assign(body.begin(), body.end());
        state.log = m_log;
        state.env = std::make_shared<const EnvTable>();
        state.kv = m_kv;
        state.db = m_db;
        state.deadline = request_deadline(std::chrono::seconds(30));
        auto run = run_service_request(*m_service, std::move(state), fixture_request_fuel);
        EXPECT_EQ(run.outcome.kind, ServiceRunOutcome::Kind::Completed) << run.outcome.message;
        EXPECT_EQ(run.outcome.code, 0);
        return {run.state.response_status,
                std::string(run.state.response_body.begin(), run.state.response_body.end())};
    }

    // Declared first so that it is destroyed last, after the stores whose files lie inside it.
    test::TempDir m_dir;
    std::shared_ptr<const CompiledService> m_service;
    std::shared_ptr<ServiceLog> m_log = std::make_shared<ServiceLog>();
    std::shared_ptr<KvStore> m_kv;
    std::shared_ptr<DbPool> m_db;
};

TEST_F(NotesServiceTest, KeepsNotesAndVisitsBetweenRequests) {
    using Reply = std::pair<int, std::string>;
    EXPECT_EQ(request("GET", "/notes"), (Reply{200, "[]"}));
    EXPECT_EQ(request("POST", "/notes", R"({"text": "buy milk"})"), (Reply{201, R"([[1,"buy milk"]])"}));
    EXPECT_EQ(request("POST", "/notes", R"({"text": "call \"Bo\""})"), (Reply{201, R"([[2,"call \"Bo\""]])"}));
    // Neither refused post may add a row: the list read next still holds only ids 1 and 2.
    EXPECT_EQ(request("POST", "/notes", R"({"title": "x"})").first, 400);
    EXPECT_EQ(request("POST", "/notes", "not json").first, 400);
    EXPECT_EQ(request("GET", "/notes"), (Reply{200, R"([[1,"buy milk"],[2,"call \"Bo\""]])"}));
    // The six /notes requests before this left the counter alone, so the first visit reads 1. A
    // query does not change the route, so the next one reads 2.
    EXPECT_EQ(request("GET", "/visits"), (Reply{200, R"({"visits":1})"}));
    EXPECT_EQ(request("GET", "/visits?again"), (Reply{200, R"({"visits":2})"}));
    EXPECT_EQ(request("DELETE", "/notes").first, 405);
    EXPECT_EQ(request("GET", "/elsewhere").first, 404);
    EXPECT_EQ(test::read_text(home() / "data" / "kv.json"), "{\n  \"visits\": \"2\"\n}");

    // With the pool still open, SQLite's own shell finds a sound database in WAL mode.
    auto out = TRY_OR_FAIL(core::Subprocess::run(
        core::Command{"sqlite3", {(home() / "data" / "notes.sqlite").string(), "PRAGMA journal_mode; PRAGMA integrity_check"}},
        {.time_limit = std::chrono::seconds(30)}));
    EXPECT_EQ(out.out, "wal\nok\n") << out.err;
}

}  // namespace
}  // namespace quorvane::services

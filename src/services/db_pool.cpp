/*
 * Lends SQLite connections to one database file, and on each connection lends compiled statements
 * from a small cache. A checkout takes an idle connection, opens another while below capacity, or
 * waits; destroying the loan rolls back any open transaction and makes the connection idle again.
 * Statements go back to their connection's cache in the same way, so they must be destroyed before
 * the connection is returned. The pool's mutex guards the idle list and the open count, and loans
 * point at the pool, which must outlive them.
 */
#include "services/db_pool.h"

#include <sqlite3.h>
#include <strings.h>

#include <cstring>
#include <list>

#include "core/log.h"
#include "core/owned.h"
#include "core/utf8.h"

namespace quorvane::services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "quorsvc";

using Database = core::Owned<sqlite3*, sqlite3_close_v2>;
using Statement = core::Owned<sqlite3_stmt*, sqlite3_finalize>;

// READWRITE | CREATE | URI | NOMUTEX | EXRESCODE: the pool keeps a connection on one thread at
// a time, so SQLite's own per-connection mutex is not needed.
constexpr int db_open_flags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
static_assert(db_open_flags == 0x02008046);

// Guest SQL may use the database it was given and nothing else on disk. ATTACH names a file
// (VACUUM INTO attaches its target the same way); plain VACUUM attaches "" and stays allowed.
int authorize(void*, int action, const char* arg1, const char*, const char*, const char*) {
    // SQLite asks this while it compiles SQL, and a denial makes that compile fail with an
    // authorization error.
    switch (action) {
    case SQLITE_ATTACH: return arg1 && *arg1 ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_DETACH: return SQLITE_DENY;
    case SQLITE_PRAGMA:
        if (arg1 && (::strcasecmp(arg1, "temp_store_directory") == 0 || ::strcasecmp(arg1, "data_store_directory") == 0))
            return SQLITE_DENY;
        return SQLITE_OK;
    default: return SQLITE_OK;
    }
}

}  // namespace

struct DbConnection::Impl {
    Database db;  // declared first: the cached statements below are finalized before it closes
    // Read by on_progress while a statement runs; without a value there is no time limit.
    std::optional<SqlClock::time_point> deadline;
    // Most recently used first; entries are absent while lent.
    struct Cached {
        std::string sql;
        Statement stmt;
    };
    std::list<Cached> cache;

    // A nonzero answer makes SQLite interrupt the running statement. It is asked only after every
    // db_progress_interval_ops virtual machine steps, so a statement can run slightly past its
    // deadline.
    static int on_progress(void* self) {
        const auto& deadline = static_cast<Impl*>(self)->deadline;
        return deadline && SqlClock::now() >= *deadline ? 1 : 0;
    }
};

DbConnection::DbConnection(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

DbConnection::~DbConnection() = default;

sqlite3* DbConnection::handle() const { return m_impl->db.get(); }

void DbConnection::set_deadline(std::optional<SqlClock::time_point> deadline) { m_impl->deadline = deadline; }

size_t DbConnection::cached_statements() const { return m_impl->cache.size(); }

Result<PreparedStatement> DbConnection::prepare(std::string_view sql) {
    // A hit needs exactly the same text and leaves the cache while lent, so preparing the same SQL
    // twice at once compiles a second statement instead of sharing one cursor.
    for (auto it = m_impl->cache.begin(); it != m_impl->cache.end(); ++it) {
        if (it->sql == sql) {
            // Ownership is released before the erase, which would otherwise finalize the statement
            // being lent.
            sqlite3_stmt* stmt = it->stmt.release();
            std::string key = std::move(it->sql);
            m_impl->cache.erase(it);
            return PreparedStatement(this, std::move(key), stmt);
        }
    }
    sqlite3* db = m_impl->db.get();
    sqlite3_stmt* raw = nullptr;
    // SQLite takes the length as an int, so this must come before the cast below.
    if (sql.size() > static_cast<size_t>(INT32_MAX)) return Error("the SQL text is too long");
    const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                                      nullptr);
    Statement stmt(raw);
    if (rc != SQLITE_OK) {
        const int offset = sqlite3_error_offset(db);
        // Extended result codes are on, so the low byte gives the primary code: 257 & 0xff is 1,
        // SQLITE_ERROR. The offset is negative when the error points at no particular token.
        if ((rc & 0xff) == SQLITE_ERROR && offset >= 0)
            return Error::msg("{} in {} at offset {}", sqlite3_errmsg(db), sql, offset);
        return Error(sqlite3_errmsg(db));
    }
    return PreparedStatement(this, std::string(sql), stmt.release());
}

void DbConnection::give_back(std::string sql, sqlite3_stmt* raw) {
    Statement stmt(raw);
    // SQL that is empty or only a comment compiles without error to a null statement, which has
    // nothing to cache.
    if (!stmt) return;
    // The reset ends a run left halfway, which could otherwise keep a read transaction open. It
    // does not clear bound values, so they are cleared separately, lest the next user inherit
    // them.
    sqlite3_reset(stmt.get());
    sqlite3_clear_bindings(stmt.get());
    m_impl->cache.push_front(Impl::Cached{std::move(sql), std::move(stmt)});
    // The newest entry went in at the front, so the one dropped and finalized here is the least
    // recently used.
    if (m_impl->cache.size() > db_statement_cache_entries) m_impl->cache.pop_back();
}

// Clearing the source's owner makes its destructor do nothing, so the statement is given back
// once.
PreparedStatement::PreparedStatement(PreparedStatement&& other) noexcept
    : m_owner(std::exchange(other.m_owner, nullptr)), m_sql(std::move(other.m_sql)),
      m_stmt(std::exchange(other.m_stmt, nullptr)) {}

// The owner is a raw pointer. It stays valid when a PooledConnection is moved, because the
// DbConnection itself stays in place on the heap.
PreparedStatement::~PreparedStatement() {
    if (m_owner) m_owner->give_back(std::move(m_sql), m_stmt);
}

Result<std::unique_ptr<DbConnection>> open_db_connection(const fs::path& db_path) {
    const std::string& path = db_path.native();
    const auto opening = [&](std::string cause) {
        return Error(std::move(cause)).context(fmt::format("opening {}", path));
    };
    // c_str() would end the path at an embedded NUL and open another file, and SQLite expects file
    // names in UTF-8.
    if (path.find('\0') != std::string::npos || !core::is_valid_utf8(path))
        return opening("the path is not UTF-8 text without NUL");
    if (sqlite3_threadsafe() == 0) return opening("SQLite is built for one thread only");

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, db_open_flags, nullptr);
    // A failed open usually still yields a handle that must be closed, so it is owned before rc is
    // tested. The handle is null when SQLite could not allocate it, and then only the code can
    // supply a message.
    Database db(raw);
    if (rc != SQLITE_OK) return opening(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
    if (sqlite3_busy_timeout(db.get(), db_busy_timeout_ms) != SQLITE_OK) return opening(sqlite3_errmsg(db.get()));

    // SQLite writes the resulting setting here, so each switch is confirmed by its effect as well
    // as by its return code.
    int on = 0;
    if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, &on) != SQLITE_OK || on != 1)
        return opening("defensive mode could not be switched on");
    if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &on) != SQLITE_OK || on != 0)
        return opening("extension loading could not be switched off");
    if (sqlite3_set_authorizer(db.get(), authorize, nullptr) != SQLITE_OK) return opening(sqlite3_errmsg(db.get()));

    // Rows or an error alike: a file that cannot take WAL (say, on a network share) still works.
    (void)sqlite3_exec(db.get(), "PRAGMA journal_mode='WAL'", nullptr, nullptr, nullptr);
    (void)sqlite3_busy_timeout(db.get(), db_busy_timeout_ms);

    auto impl = std::make_unique<DbConnection::Impl>();
    impl->db = std::move(db);
    // The handler keeps this raw Impl pointer. Moving the unique_ptr into the connection does not
    // move the Impl, so the pointer holds for the connection's life.
    sqlite3_progress_handler(impl->db.get(), db_progress_interval_ops, DbConnection::Impl::on_progress, impl.get());
    return std::unique_ptr<DbConnection>(new DbConnection(std::move(impl)));
}

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : m_pool(std::exchange(other.m_pool, nullptr)), m_connection(std::move(other.m_connection)) {}

PooledConnection::~PooledConnection() {
    if (m_pool && m_connection) m_pool->return_connection(std::move(m_connection));
}

DbPool::DbPool(fs::path path, StorageLifetime lifetime, std::optional<fs::path> cleanup_dir)
    : m_path(std::move(path)), m_lifetime(lifetime), m_cleanup_dir(std::move(cleanup_dir)) {}

DbPool::~DbPool() {
    {
        // Idle connections close before the folder is removed, so their files are no longer in
        // use. Removal errors end in `ec` and are dropped, so the destructor does not throw for
        // them.
        std::lock_guard lock(m_mutex);
        m_idle.clear();
    }
    if (m_lifetime == StorageLifetime::Ephemeral && m_cleanup_dir) {
        std::error_code ec;
        fs::remove_all(*m_cleanup_dir, ec);
    }
}

// Counts idle and lent connections, and also those still being opened.
size_t DbPool::open_connections() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

size_t DbPool::idle_connections() const {
    std::lock_guard lock(m_mutex);
    return m_idle.size();
}

Result<std::shared_ptr<DbPool>> open_db_pool(const fs::path& dir, std::string_view name, StorageLifetime lifetime,
                                             std::optional<fs::path> cleanup_dir) {
    const fs::path data = dir / "data";
    std::error_code ec;
    fs::create_directories(data, ec);
    if (ec) return Error(ec.message()).context(fmt::format("creating service data dir {}", data.string()));
    std::shared_ptr<DbPool> pool(new DbPool(data / fmt::format("{}.sqlite", name), lifetime, std::move(cleanup_dir)));
    auto first = TRY(open_db_connection(pool->m_path));  // on failure the pool goes, and its folder with it
    std::lock_guard lock(pool->m_mutex);
    pool->m_idle.push_back(std::move(first));
    pool->m_open = 1;
    return pool;
}

Result<PooledConnection> checkout_connection(DbPool& pool) {
    std::unique_lock lock(pool.m_mutex);
    const auto deadline = SqlClock::now() + db_checkout_wait;
    for (;;) {
        // Returns also go to the back, so the connection used last is lent first, with its
        // statement cache still warm.
        if (!pool.m_idle.empty()) {
            auto connection = std::move(pool.m_idle.back());
            pool.m_idle.pop_back();
            return PooledConnection(&pool, std::move(connection));
        }
        if (pool.m_open < db_pool_capacity) {
            // The slot is claimed before unlocking, so other threads can use the pool during a
            // slow open without the total passing capacity.
            ++pool.m_open;
            lock.unlock();
            auto opened = open_db_connection(pool.m_path);
            if (opened.ok()) return PooledConnection(&pool, std::move(opened).value());
            lock.lock();
            // The claimed slot is released, and one waiter is woken because it may now open a
            // connection itself.
            if (pool.m_open > 0) --pool.m_open;
            lock.unlock();
            pool.m_available.notify_one();
            return std::move(opened).error();
        }
        // Tested after the idle list and the capacity, so a waiter that wakes right at the
        // deadline still takes a connection that has come free. Early or spurious wakes simply go
        // round the loop again.
        if (SqlClock::now() >= deadline)
            return Error::msg("sql connection pool exhausted (capacity {})", db_pool_capacity);
        pool.m_available.wait_until(lock, deadline);
    }
}

void DbPool::return_connection(std::unique_ptr<DbConnection> connection) {
    // The rollback below must not be cut short by the request's deadline.
    connection->set_deadline(std::nullopt);
    sqlite3* db = connection->handle();
    // Autocommit is off while a transaction is open; it is rolled back so that the next borrower
    // does not continue it or inherit its locks.
    if (!sqlite3_get_autocommit(db)) {
        if (sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
            log::warn(log_target, "DbPool: rollback failed on connection return ({}); dropping conn",
                      sqlite3_errmsg(db));
            {
                std::lock_guard lock(m_mutex);
                // The dropped connection gives up its slot, so a waiting checkout can open a fresh
                // one in its place.
                if (m_open > 0) --m_open;
            }
            m_available.notify_one();
            return;  // the connection closes here
        }
    }
    {
        std::lock_guard lock(m_mutex);
        m_idle.push_back(std::move(connection));
    }
    m_available.notify_one();
}

}  // namespace quorvane::services

#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "services/storage_lifetime.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvane::services {

using SqlClock = std::chrono::steady_clock;

constexpr size_t db_pool_capacity = 8;                        // connections per service
constexpr std::chrono::seconds db_checkout_wait{5};           // for a free connection, from the first try
constexpr int db_busy_timeout_ms = 5000;                      // for another connection's lock
constexpr size_t db_statement_cache_entries = 64;             // per connection, by SQL text
constexpr int db_progress_interval_ops = 1000;                // VM steps between deadline checks

class DbConnection;

// A compiled statement lent by its connection for one call. Giving it back resets it and clears
// its bindings, so the next user starts clean. `get()` is null when the SQL text held no
// statement (empty, or comments only). Same thread as its connection; dies before it.
class PreparedStatement {
public:
    PreparedStatement(PreparedStatement&& other) noexcept;
    PreparedStatement& operator=(PreparedStatement&&) = delete;
    PreparedStatement(const PreparedStatement&) = delete;
    ~PreparedStatement();
    sqlite3_stmt* get() const { return m_stmt; }

private:
    friend class DbConnection;
    PreparedStatement(DbConnection* owner, std::string sql, sqlite3_stmt* stmt)
        : m_owner(owner), m_sql(std::move(sql)), m_stmt(stmt) {}
    DbConnection* m_owner;
    std::string m_sql;
    sqlite3_stmt* m_stmt;  // owned; finalized or cached by m_owner on release
};

// One open connection to a service's database, set up so that guest SQL stays in that file:
// extension loading off, defensive mode on, and an authorizer that refuses ATTACH of a file
// (plain VACUUM's own nameless one passes), DETACH and the pragmas that move temp or data files.
// One thread at a time (the pool guarantees it).
class DbConnection {
public:
    ~DbConnection();
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;

    sqlite3* handle() const;
    // A statement running past `deadline` is interrupted ("interrupted"); none: never.
    void set_deadline(std::optional<SqlClock::time_point> deadline);
    // The first statement of `sql`, from the cache when this text was compiled before.
    // Errors: "{message} in {sql} at offset {n}" for syntax and name errors, else SQLite's message.
    Result<PreparedStatement> prepare(std::string_view sql);
    size_t cached_statements() const;

private:
    friend Result<std::unique_ptr<DbConnection>> open_db_connection(const std::filesystem::path&);
    friend class PreparedStatement;
    struct Impl;
    explicit DbConnection(std::unique_ptr<Impl>);
    void give_back(std::string sql, sqlite3_stmt* stmt);
    std::unique_ptr<Impl> m_impl;
};

// Opens a connection in WAL mode with the busy time-out; error "opening {path}", SQLite's reason
// as its cause.
Result<std::unique_ptr<DbConnection>> open_db_connection(const std::filesystem::path& db_path);

class DbPool;

// A connection taken from a pool; giving it back rolls back a transaction left open.
class PooledConnection {
public:
    PooledConnection(PooledConnection&& other) noexcept;
    PooledConnection& operator=(PooledConnection&&) = delete;
    PooledConnection(const PooledConnection&) = delete;
    ~PooledConnection();
    DbConnection& operator*() const { return *m_connection; }
    DbConnection* operator->() const { return m_connection.get(); }

private:
    friend Result<PooledConnection> checkout_connection(DbPool&);
    PooledConnection(DbPool* pool, std::unique_ptr<DbConnection> connection)
        : m_pool(pool), m_connection(std::move(connection)) {}
    DbPool* m_pool;  // outlives this: whoever checks out holds the pool
    std::unique_ptr<DbConnection> m_connection;
};

// A service's database `<dir>/data/<name>.sqlite` and up to 8 connections to it, shared by its
// workers; the most recently returned connection is handed out first. Any thread.
class DbPool {
public:
    ~DbPool();  // closes the idle connections; an Ephemeral pool then removes its cleanup folder
    DbPool(const DbPool&) = delete;
    DbPool& operator=(const DbPool&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    size_t open_connections() const;
    size_t idle_connections() const;

private:
    friend Result<std::shared_ptr<DbPool>> open_db_pool(const std::filesystem::path&, std::string_view,
                                                        StorageLifetime, std::optional<std::filesystem::path>);
    friend Result<PooledConnection> checkout_connection(DbPool&);
    friend class PooledConnection;
    DbPool(std::filesystem::path path, StorageLifetime, std::optional<std::filesystem::path> cleanup_dir);
    void return_connection(std::unique_ptr<DbConnection>);

    std::filesystem::path m_path;
    StorageLifetime m_lifetime;
    std::optional<std::filesystem::path> m_cleanup_dir;
    mutable std::mutex m_mutex;
    std::condition_variable m_available;                // one waiter woken per return or failed open
    std::vector<std::unique_ptr<DbConnection>> m_idle;  // guarded by m_mutex; a stack
    size_t m_open = 0;                                  // guarded by m_mutex; idle, lent and being opened
};

// Creates `<dir>/data` and opens the first connection. Errors: "creating service data dir {}",
// or the connection's "opening {}" (an Ephemeral pool has then removed its cleanup folder).
Result<std::shared_ptr<DbPool>> open_db_pool(const std::filesystem::path& dir, std::string_view name, StorageLifetime,
                                             std::optional<std::filesystem::path> cleanup_dir);

// An idle connection, a new one while fewer than 8 exist, or one given back within 5 s.
// Errors: "sql connection pool exhausted (capacity 8)", or "opening {}".
Result<PooledConnection> checkout_connection(DbPool&);

}  // namespace quorvane::services

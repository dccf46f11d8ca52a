// What a service's storage calls cost: a kv_set (the whole kv.json rewritten and synced) with 10
// and with 10,000 keys in the store, and sql_query calls per second on one and on four threads
// sharing one pool, each call taking a connection, binding one parameter and writing its row.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "services/db_pool.h"
#include "services/kv_store.h"
#include "services/sql_statements.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::services;
using Clock = std::chrono::steady_clock;

constexpr int kv_sets = 200;
constexpr auto sql_run_time = std::chrono::seconds(2);
// Both the number of rows inserted and the modulus for the ids queried, so each lookup names a row
// that was inserted.
constexpr int sql_rows = 1000;

// Seeds kv.json with the given number of keys, opens a store over it, then times kv_sets writes to
// one further key and prints the mean. A failed open or set prints its error and ends this
// measurement without a result line.
void bench_kv_set(const fs::path& dir, int keys) {
    fs::create_directories(dir);
    {
        // Written directly: 10,000 synced sets would take minutes to set up.
        std::ofstream file(dir / "kv.json", std::ios::binary);
        file << "{";
        // The separator goes before each entry but the first, so no trailing comma is left and
        // zero keys still give a valid empty object.
        for (int i = 0; i < keys; ++i) file << (i ? ",\n  " : "\n  ") << "\"key-" << i << "\": \"value number " << i << "\"";
        file << "\n}";
    }
    // The stream's scope has ended by now, so the seed is flushed and closed before the store
    // opens the directory.
    auto store = open_kv_store(dir, StorageLifetime::Ephemeral);
    if (!store.ok()) {
        std::fprintf(stderr, "opening the store: %s\n", store.error().to_string().c_str());
        return;
    }
    const auto start = Clock::now();
    // "counter" is not among the seeded keys: the first set adds it and the later ones replace its
    // value, so the store stays at keys + 1 entries. The value differs on each pass.
    for (int i = 0; i < kv_sets; ++i) {
        if (auto set = kv_store_set(**store, "counter", std::to_string(i)); !set.ok()) {
            std::fprintf(stderr, "kv_set: %s\n", set.error().to_string().c_str());
            return;
        }
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kv_sets;
    std::printf("kv_set with %6d keys: %9.1f us per call (%zu-byte kv.json)\n", keys, us,
                static_cast<size_t>(fs::file_size(dir / "kv.json")));
}

// Runs the query loop on the given number of threads until the stop flag is set, then divides the
// calls of all threads by the elapsed time.
void bench_sql_query(DbPool& pool, int threads) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> calls{0}, failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            uint64_t mine = 0;
            for (int i = t; !stop.load(std::memory_order_relaxed); ++i) {
                // Ids run from 1 to sql_rows: i = 999 asks for 1000, i = 1000 for 1 again.
                // Starting i at t sets the threads on different rows.
                auto params = parse_sql_params(fmt::format("[{}]", i % sql_rows + 1));
                auto connection = checkout_connection(pool);
                if (!params.ok() || !connection.ok()) {
                    // A failure here counts only as failed, while a failed query below counts as a
                    // call too.
                    failures.fetch_add(1);
                    continue;
                }
                auto rows = sql_query_on(**connection, "SELECT id, text FROM notes WHERE id = ?", *params);
                if (!rows.ok()) failures.fetch_add(1);
                ++mine;
            }
            // Added once per thread, so the loop doesn't contend on a shared counter.
            calls.fetch_add(mine);
        });
    }
    const auto start = Clock::now();
    std::this_thread::sleep_for(sql_run_time);
    stop = true;
    for (auto& w : workers) w.join();
    // Taken after the joins, so the queries finished after the stop are covered by both the count
    // and the time.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("sql_query on %d thread%s: %10.0f calls/s (%llu failed)\n", threads, threads == 1 ? " " : "s",
                double(calls.load()) / seconds, static_cast<unsigned long long>(failures.load()));
}

}  // namespace

int main() {
    const fs::path root = fs::temp_directory_path() / fmt::format("quorvane-bench-storage-{}", ::getpid());
    bench_kv_set(root / "kv10", 10);
    bench_kv_set(root / "kv10000", 10000);

    auto pool = open_db_pool(root / "db", "bench", StorageLifetime::Ephemeral, root / "db");
    if (!pool.ok()) {
        std::fprintf(stderr, "opening the pool: %s\n", pool.error().to_string().c_str());
        return 1;
    }
    {
        auto connection = checkout_connection(**pool);
        if (!connection.ok()) return 1;
        (void)sql_exec_on(**connection, "CREATE TABLE notes (id INTEGER PRIMARY KEY, text TEXT)", {});
        (void)sql_exec_on(**connection, "BEGIN", {});
        // One transaction around the inserts spares a commit per row. The fresh table numbers them
        // from 1.
        for (int i = 0; i < sql_rows; ++i)
            (void)sql_exec_on(**connection, "INSERT INTO notes (text) VALUES (?)", {fmt::format("note {}", i)});
        (void)sql_exec_on(**connection, "COMMIT", {});
    }
    bench_sql_query(**pool, 1);
    bench_sql_query(**pool, 4);
    // The pool goes before its directory is removed.
    pool->reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}

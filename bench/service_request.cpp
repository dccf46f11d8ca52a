// The cost of one service request without HTTP: a fresh store and instance on the worker's
// long-lived isolate, one handle_request call that reads the path and writes it back. Two
// modules: one that imports its memory (each store gets the thread's pooled memory) and one
// that defines its own (made to import it when compiled, so it is pooled alike); beside them, a
// handler that imports nothing but its memory and does nothing, the floor of a request. On 1
// and 4 threads at once; each thread reports its microseconds per request, the median of the
// rounds is printed, with how 4 threads scale over 1 and the full collections the isolates made
// per 1,000 requests (V8's own and those a store's release forced, which should be none), and
// beside it how a plain loop scales on the machine at that moment.
//   bench_service_request [rounds] [pooled|own|bare]      (default 5 rounds, all three)
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "core/thread.h"
#include "services/service_log.h"
#include "services/service_runtime.h"
#include "support/test_support.h"
#include "wasm/thread_isolate.h"

using namespace quorvane;
using namespace quorvane::services;

namespace {

constexpr int default_rounds = 5;
constexpr int warmup_requests = 500;

struct Variant {
    const char* name;
    const char* fixture;
    int requests;  // per thread and round
};

struct ThreadRun {
    double us_per_request = -1;  // negative when a request failed
    uint64_t full_collections = 0;
    uint64_t forced_collections = 0;
};

// One thread's requests, timed after a warm-up.
ThreadRun run_requests(const CompiledService& service, int count) {
    ThreadRun out;
    auto thread = wasm::ThreadIsolate::of_this_thread();
    if (!thread.ok()) return out;
    auto log = std::make_shared<ServiceLog>();
    auto one = [&](int i) {
        ServiceState state;
        state.request_method = "GET";
        state.request_path = "/bench/" + std::to_string(i);
        state.log = log;
        auto run = run_service_request(**thread, service, std::move(state), fixture_request_fuel);
        return run.outcome.kind == ServiceRunOutcome::Kind::Completed;
    };
    for (int i = 0; i < warmup_requests; ++i)
        if (!one(i)) return out;
    const uint64_t full = (*thread)->full_collections(), forced = (*thread)->forced_collections();
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        if (!one(i)) return out;
    out.us_per_request = bench::ms_since(start) * 1000.0 / count;
    out.full_collections = (*thread)->full_collections() - full;
    out.forced_collections = (*thread)->forced_collections() - forced;
    return out;
}

struct Round {
    double us_per_request = -1;  // the median over threads
    uint64_t full_collections = 0, forced_collections = 0;  // over all threads
};

Round round_on(const CompiledService& service, int threads, int count) {
    std::vector<ThreadRun> per_thread(static_cast<size_t>(threads));
    {
        std::vector<core::Thread> running;
        for (int t = 0; t < threads; ++t) {
            auto spawned = core::spawn_thread("quorsvc:bench:w" + std::to_string(t),
                                              [&, t] { per_thread[size_t(t)] = run_requests(service, count); });
            if (!spawned.ok()) return {};
            running.push_back(std::move(spawned).value());
        }
    }
    Round round;
    std::vector<double> us;
    for (const ThreadRun& run : per_thread) {
        if (run.us_per_request < 0) return {};
        us.push_back(run.us_per_request);
        round.full_collections += run.full_collections;
        round.forced_collections += run.forced_collections;
    }
    round.us_per_request = bench::median(us);
    return round;
}

// The machine's own scaling, interleaved with the rounds: microseconds a plain loop takes per
// thread (the median) on `threads` threads at once. On a loaded machine 4 threads may get far
// less than 4 cores, and the requests can scale no better than this.
double spin_round(int threads) {
    constexpr long iterations = 20'000'000;
    std::vector<double> per_thread(static_cast<size_t>(threads), 0);
    {
        std::vector<core::Thread> running;
        for (int t = 0; t < threads; ++t) {
            auto spawned = core::spawn_thread("quorsvc:bench:s" + std::to_string(t), [&, t] {
                auto start = std::chrono::steady_clock::now();
                volatile long sink = 0;
                for (long i = 0; i < iterations; ++i) sink = sink + i;
                per_thread[size_t(t)] = bench::ms_since(start) * 1000.0;
            });
            if (!spawned.ok()) return -1;
            running.push_back(std::move(spawned).value());
        }
    }
    return bench::median(per_thread);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : default_rounds;
    log::set_filter("warn");
    const Variant variants[] = {{"pooled memory", "echo_path", 20'000},
                                {"own memory", "fresh_own", 20'000},
                                {"bare handler", "bare_pooled", 20'000}};
    std::printf("service request: fresh store and instance per request, median of %d rounds\n", rounds);
    std::string only = argc > 2 ? argv[2] : "";
    for (const Variant& v : variants) {
        if (!only.empty() && std::string(v.name).find(only) != 0) continue;
        auto service = build_service_linker(test::read_bytes(test::fixture(std::string("services/") + v.fixture + ".wasm")));
        if (!service.ok()) {
            std::fprintf(stderr, "%s: %s\n", v.fixture, service.error().to_string().c_str());
            return 1;
        }
        double per_second[2] = {0, 0};
        double spin_per_second[2] = {0, 0};
        for (int threads : {1, 4}) {
            std::vector<double> samples, spins;
            uint64_t full = 0, forced = 0;
            for (int r = 0; r < rounds; ++r) {
                Round round = round_on(**service, threads, v.requests);
                if (round.us_per_request < 0) {
                    std::fprintf(stderr, "%s: a request failed\n", v.name);
                    return 1;
                }
                spins.push_back(spin_round(threads));
                samples.push_back(round.us_per_request);
                full += round.full_collections;
                forced += round.forced_collections;
            }
            double us = bench::median(samples);
            per_second[threads == 1 ? 0 : 1] = threads * 1e6 / us;
            spin_per_second[threads == 1 ? 0 : 1] = threads / bench::median(spins);
            const double thousands = double(rounds) * threads * v.requests / 1000.0;
            std::printf("  %-14s %d thread%s  %7.1f us/request  (%.0f requests/s in all)  full collections per 1,000 "
                        "requests: %.2f (forced %.2f)\n",
                        v.name, threads, threads == 1 ? " " : "s", us, threads * 1e6 / us, double(full) / thousands,
                        double(forced) / thousands);
        }
        std::printf("  %-14s 4 threads give %.2fx the requests/s of 1 (a plain loop beside them: %.2fx)\n", v.name,
                    per_second[1] / per_second[0], spin_per_second[1] / spin_per_second[0]);
    }
    if (auto rss = test::resident_bytes()) std::printf("  resident set after all rounds: %.1f MiB\n", double(*rss) / (1 << 20));
    return 0;
}

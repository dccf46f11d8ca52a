// The cost of one service request without HTTP: a fresh store and instance on the worker's
// long-lived isolate, one handle_request call that reads the path and writes it back. Two
// modules: one that imports its memory (each store gets the thread's pooled memory) and one
// that defines its own (a new memory per request); beside them, a handler that imports
// nothing but its memory and does nothing, the floor of a request. On 1 and 4 threads at once; each thread
// reports its microseconds per request, the median of the rounds is printed.
//   bench_service_request [rounds] [pooled|own|bare]      (default 5 rounds, both modules)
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

// Microseconds per request on one thread, or a negative number when a request failed.
double run_requests(const CompiledService& service, int count) {
    auto thread = wasm::ThreadIsolate::of_this_thread();
    if (!thread.ok()) return -1;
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
        if (!one(i)) return -1;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        if (!one(i)) return -1;
    return bench::ms_since(start) * 1000.0 / count;
}

// The median over threads of their microseconds per request.
double round_on(const CompiledService& service, int threads, int count) {
    std::vector<double> per_thread(size_t(threads), -1);
    {
        std::vector<core::Thread> running;
        for (int t = 0; t < threads; ++t) {
            auto spawned = core::spawn_thread("quorsvc:bench:w" + std::to_string(t),
                                              [&, t] { per_thread[size_t(t)] = run_requests(service, count); });
            if (!spawned.ok()) return -1;
            running.push_back(std::move(spawned).value());
        }
    }
    for (double v : per_thread)
        if (v < 0) return -1;
    return bench::median(per_thread);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : default_rounds;
    log::set_filter("warn");
    const Variant variants[] = {{"pooled memory", "echo_path", 20'000},
                                {"own memory", "fresh_own", 2'000},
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
        for (int threads : {1, 4}) {
            std::vector<double> samples;
            for (int r = 0; r < rounds; ++r) {
                double us = round_on(**service, threads, v.requests);
                if (us < 0) {
                    std::fprintf(stderr, "%s: a request failed\n", v.name);
                    return 1;
                }
                samples.push_back(us);
            }
            double us = bench::median(samples);
            std::printf("  %-14s %d thread%s  %7.1f us/request  (%.0f requests/s in all)\n", v.name, threads,
                        threads == 1 ? " " : "s", us, threads * 1e6 / us);
        }
    }
    if (auto rss = test::resident_bytes()) std::printf("  resident set after all rounds: %.1f MiB\n", double(*rss) / (1 << 20));
    return 0;
}

/*
 * Puts load on the request path: many requests in a row on one isolate, watching the memory of the
 * process, and many threads sharing one compiled service. Each request carries its own path, which
 * the echo fixture returns as its body, so mixed-up state between threads shows as a wrong answer.
 * The log is shared by all requests of a test, which makes its appends part of what runs
 * concurrently if a service writes to it.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/thread.h"
#include "services/service_log.h"
#include "services/service_runtime.h"
#include "support/test_support.h"
#include "wasm/thread_isolate.h"

namespace quorvane::services {
namespace {

std::shared_ptr<const CompiledService> compile_fixture(std::string_view name) {
    return TRY_OR_FAIL(build_service_linker(test::read_bytes(test::fixture(fmt::format("services/{}.wasm", name)))));
}

ServiceState request(std::string path, const std::shared_ptr<ServiceLog>& log) {
    ServiceState state;
    state.request_method = "GET";
    state.request_path = std::move(path);
    state.log = log;
    return state;
}

// What the requests leave behind (instances, module objects, memories) is freed as they go.
TEST(ThreadIsolate, ManyRequestsKeepMemoryFlat) {
    constexpr int warmup = 1'000;
    constexpr int requests = 20'000;
    // Spread over 20000 requests, 32 MiB is about 1677 bytes each, so even a small leak per
    // request goes over the limit.
    constexpr uint64_t max_growth_bytes = 32ull << 20;
    auto thread = TRY_OR_FAIL(wasm::ThreadIsolate::create());
    auto pooled = compile_fixture("echo_path");
    auto own = compile_fixture("fresh_own");
    auto log = std::make_shared<ServiceLog>();
    auto run = [&](int i) {
        // Odd requests use the module with its own memory and even ones the module that imports
        // it, so both kinds alternate on the same isolate.
        const auto& service = i % 2 ? *own : *pooled;
        auto done = run_service_request(*thread, service, request(fmt::format("/{}", i), log), fixture_request_fuel);
        return done.outcome.kind == ServiceRunOutcome::Kind::Completed && done.outcome.code == 0;
    };
    // The warm-up lets one-time costs such as compiled code and heap growth settle before the
    // first measurement, so that they do not count as growth.
    for (int i = 0; i < warmup; ++i) ASSERT_TRUE(run(i));
    auto before = test::resident_bytes();
    ASSERT_TRUE(before);
    int good = 0;
    for (int i = 0; i < requests; ++i) good += run(i);
    EXPECT_EQ(good, requests);
    auto after = test::resident_bytes();
    ASSERT_TRUE(after);
    // The difference is taken in signed numbers because the process may end up smaller than it
    // began.
    RecordProperty("resident_growth_bytes", std::to_string(int64_t(*after) - int64_t(*before)));
    EXPECT_LT(*after, *before + max_growth_bytes) << "grew from " << *before << " to " << *after;
}

TEST(RunServiceRequest, EightWorkersShareOneCompiledService) {
    constexpr int workers = 8;
    constexpr int requests_each = 1'000;
    auto service = compile_fixture("echo_path");
    auto log = std::make_shared<ServiceLog>();
    std::atomic<int> good{0};
    // Each worker writes only its own slot and the vector is never resized, so no lock is needed;
    // the shared success count is atomic instead.
    std::vector<std::string> failures(workers);
    {
        std::vector<core::Thread> threads;
        for (int w = 0; w < workers; ++w) {
            // The worker number is captured by value because the loop goes on changing it. The
            // rest is captured by reference and is declared outside the block that holds the
            // threads, so it outlives them.
            threads.push_back(TRY_OR_FAIL(core::spawn_thread(fmt::format("quorsvc:test:w{}", w), [&, w] {
                for (int i = 0; i < requests_each; ++i) {
                    std::string path = fmt::format("/w{}/{}", w, i);
                    auto run = run_service_request(*service, request(path, log), fixture_request_fuel);
                    std::string body(run.state.response_body.begin(), run.state.response_body.end());
                    if (run.outcome.kind != ServiceRunOutcome::Kind::Completed || body != path) {
                        failures[w] = fmt::format("request {}: {} {}", i, run.outcome.message, body);
                        // A worker stops at its first failure, which keeps that message from being
                        // overwritten and leaves the total below 8000.
                        return;
                    }
                    ++good;
                }
            })));
        }
    }
    for (const auto& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(good.load(), workers * requests_each);
}

}  // namespace
}  // namespace quorvane::services

/*
 * Stress test for sharing one engine, module and linker between threads, once without fuel
 * metering and once with it. Each worker makes its own store and instantiates the module in it
 * repeatedly, checking every result against a closed formula. Workers record errors in their own
 * slot and stop, and the main thread judges the slots after joining them all.
 */
#include <atomic>
#include <fstream>
#include <iterator>

#include "core/thread.h"
#include "support/test_support.h"
#include "wasm/linker.h"

namespace quorvane::wasm {
namespace {

// A file that cannot be opened yields an empty vector, not an error here.
std::vector<uint8_t> fixture_bytes(std::string_view name) {
    std::ifstream in(test::fixture(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr int thread_count = 8;
constexpr int instances_per_thread = 1000;

// One compiled module, instantiated over and over by stores on several threads, as service
// workers do with each request.
TEST(Threads, StoresOnManyThreadsShareOneCompiledModule) {
    for (FuelMetering fuel : {FuelMetering::Off, FuelMetering::On}) {
        SCOPED_TRACE(fuel == FuelMetering::On ? "metered" : "plain");
        auto engine = TRY_OR_FAIL(make_engine(fuel));
        auto module = TRY_OR_FAIL(module_from_bytes(engine, fixture_bytes("wasm/engine_host_calls.wasm"), "service wasm"));
        Linker linker(engine);
        ASSERT_OK(linker.func_wrap("env", "nop", [](Caller& c, int32_t acc, int32_t i) {
            return acc + i * *c.data<int32_t>();
        }));
        std::atomic<int> good{0};
        // Sized before any thread starts and never resized, so each worker writes its own element
        // without a lock.
        std::vector<std::string> failures(thread_count);
        std::vector<core::Thread> threads;
        for (int t = 0; t < thread_count; ++t) {
            // t is copied because the loop goes on changing it; the rest is captured by reference
            // and outlives the join.
            threads.push_back(TRY_OR_FAIL(core::spawn_thread(fmt::format("wasm-worker-{}", t), [&, t] {
                auto store = Store::create(engine);
                if (!store.ok()) {
                    failures[t] = store.error().to_string();
                    return;
                }
                int32_t factor = t + 1;
                (*store)->set_data(&factor);
                for (int i = 0; i < instances_per_thread; ++i) {
                    // Refilled for each instance, so the runs do not draw on one shared budget.
                    if (engine->meters_fuel()) static_cast<void>((*store)->set_fuel(1'000'000));
                    auto instance = linker.instantiate(**store, *module);
                    if (!instance.ok()) {
                        failures[t] = instance.error().to_string();
                        return;
                    }
                    auto run = instance->get_typed_func<int32_t(int32_t)>("call_host");
                    // A failed lookup is carried into r, so one check below covers both errors.
                    auto r = run.ok() ? run->call(i % 50) : Result<int32_t>(run.error());
                    int32_t n = i % 50;
                    // The host adds i * factor for i from 0 to n - 1: factor 3 and n = 4 give 0 +
                    // 3 + 6 + 9 = 18.
                    if (!r.ok() || *r != factor * n * (n - 1) / 2) {
                        failures[t] = r.ok() ? fmt::format("instance {} gave {}", i, *r) : r.error().to_string();
                        return;
                    }
                    ++good;
                }
            })));
        }
        for (auto& t : threads) t.join();
        for (int t = 0; t < thread_count; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
        EXPECT_EQ(good.load(), thread_count * instances_per_thread);
    }
}

}  // namespace
}  // namespace quorvane::wasm

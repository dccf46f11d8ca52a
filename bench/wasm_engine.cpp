// Costs of the WebAssembly layer: host calls, export calls, compile time, and the price of fuel
// metering on a compute workload, under both tiering settings (each in its own process, since
// tiering is fixed once the engine runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "wasm/linker.h"

using namespace quorvane;
using namespace quorvane::wasm;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ComputeTimes {
    double compile_ms = 0, first_ms = 0, median_ms = 0;
};

Result<ComputeTimes> time_compute(FuelMetering fuel, const std::vector<uint8_t>& bytes, bool assemblyscript) {
    auto engine = TRY(make_engine(fuel));
    auto start = Clock::now();
    auto module = TRY(module_from_bytes(engine, bytes, "compute"));
    ComputeTimes t;
    t.compile_ms = ms_since(start);
    auto store = TRY(Store::create(engine));
    Linker linker(engine);
    TRY(linker.func_wrap("env", "abort", [](Caller&, int32_t, int32_t, int32_t, int32_t) -> Result<void> {
        return Error::msg("abort");
    }));
    // A metered start function draws on the store's fuel too.
    if (engine->meters_fuel()) TRY(store->set_fuel(uint64_t{1} << 50));
    auto instance = TRY(linker.instantiate(*store, *module));
    std::vector<double> runs;
    for (int i = 0; i < 9; ++i) {
        if (engine->meters_fuel()) TRY(store->set_fuel(uint64_t{1} << 50));
        auto s = Clock::now();
        if (assemblyscript) {
            auto run = TRY(instance.get_typed_func<int64_t(int32_t)>("run"));
            TRY(run.call(200'000));
        } else {
            auto count = TRY(instance.get_typed_func<int32_t(int32_t)>("count"));
            TRY(count.call(100'000'000));
        }
        runs.push_back(ms_since(s));
    }
    t.first_ms = runs[0];
    std::sort(runs.begin() + 1, runs.end());
    t.median_ms = runs[1 + runs.size() / 2 - 1];
    return t;
}

Result<void> run_all() {
    auto engine = TRY(make_engine(FuelMetering::Off));
    auto store = TRY(Store::create(engine));
    Linker linker(engine);
    TRY(linker.func_wrap("env", "nop", [](Caller&, int32_t acc, int32_t i) { return acc ^ i; }));
    auto module = TRY(module_from_bytes(engine, read_bytes(test::fixture("wasm/engine_host_calls.wasm")), "calls"));
    auto instance = TRY(linker.instantiate(*store, *module));

    auto call_host = TRY(instance.get_typed_func<int32_t(int32_t)>("call_host"));
    TRY(call_host.call(100'000));
    constexpr int host_calls = 10'000'000;
    auto s = Clock::now();
    TRY(call_host.call(host_calls));
    double host_ns = ms_since(s) * 1e6 / host_calls;

    auto ident = TRY(instance.get_typed_func<int32_t(int32_t)>("ident"));
    constexpr int export_calls = 1'000'000;
    for (int i = 0; i < 10'000; ++i) TRY(ident.call(i));
    s = Clock::now();
    for (int i = 0; i < export_calls; ++i) TRY(ident.call(i));
    double export_ns = ms_since(s) * 1e6 / export_calls;

    auto as_path = test::fixture("wasm/as/compute.wasm");
    bool assemblyscript = std::filesystem::exists(as_path);
    auto bytes = assemblyscript ? read_bytes(as_path) : read_bytes(test::fixture("wasm/engine_loop.wasm"));
    auto plain = TRY(time_compute(FuelMetering::Off, bytes, assemblyscript));
    auto metered = TRY(time_compute(FuelMetering::On, bytes, assemblyscript));

    const char* tiering = process_tiering() == Tiering::Optimized ? "optimized (--no-liftoff)" : "tiered (default)";
    std::printf("tiering: %s\n", tiering);
    std::printf("  host call (wasm -> C++ (i32, i32) -> i32): %.1f ns\n", host_ns);
    std::printf("  export call (C++ -> wasm (i32) -> i32):   %.1f ns\n", export_ns);
    std::printf("  workload: %s\n", assemblyscript ? "AssemblyScript compute run(200000)" : "WAT counted loop of 1e8");
    std::printf("  plain:   compile %.1f ms, first run %.1f ms, median %.1f ms\n", plain.compile_ms, plain.first_ms,
                plain.median_ms);
    std::printf("  metered: compile %.1f ms, first run %.1f ms, median %.1f ms\n", metered.compile_ms,
                metered.first_ms, metered.median_ms);
    std::printf("  fuel overhead (metered / plain median): %.3f\n", metered.median_ms / plain.median_ms);
    return ok();
}

}  // namespace

int main(int argc, char** argv) {
    bool child = argc > 1 && std::string(argv[1]) == "--tiered";
    if (child) static_cast<void>(set_process_tiering(Tiering::Tiered));
    auto r = run_all();
    if (!r.ok()) {
        std::fprintf(stderr, "Error: %s\n", r.error().to_string().c_str());
        return 1;
    }
    std::fflush(stdout);
    if (!child) {
        std::string command = std::string("'") + argv[0] + "' --tiered";
        return std::system(command.c_str()) == 0 ? 0 : 1;
    }
    return 0;
}

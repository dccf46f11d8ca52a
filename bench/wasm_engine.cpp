// Costs of the WebAssembly layer against bare V8 (bench/reference/raw_v8_calls.cpp), in one
// process and interleaved round by round, so a noisy machine moves both sides alike: host
// calls (wasm -> C++), export calls (C++ -> wasm), and the price of fuel metering on a compute
// workload, plain and metered runs alternating. Each tiering setting runs in its own process,
// since tiering is fixed once the engine runs.
//   bench_wasm_engine [rounds]      (default 7, at least 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "reference/raw_v8_calls.h"
#include "support/test_support.h"
#include "wasm/linker.h"

using namespace quorvane;
using namespace quorvane::wasm;

namespace {

using Clock = std::chrono::steady_clock;

// A smaller count on the command line is raised to this, so a median never rests on fewer than
// five rounds.
constexpr int min_rounds = 5;
constexpr int default_rounds = 7;
constexpr int32_t host_calls_per_round = 5'000'000;
constexpr int32_t export_calls_per_round = 1'000'000;
constexpr int compute_runs_per_round = 2;

double ns_since(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// A file that cannot be opened gives an empty vector here, not an error.
std::vector<uint8_t> read_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Ours, timed per call: the whole run divided by its count.
template <typename F>
Result<double> per_call_ns(int32_t count, F&& run) {
    // The callable must make exactly count calls itself, since the elapsed time is divided by that
    // number. A failed run returns its error and yields no sample.
    auto start = Clock::now();
    TRY(run());
    return ns_since(start) / count;
}

// Entries at the same index come from the same round, and both lists hold nanoseconds per call.
struct Samples {
    std::vector<double> ours, reference;
};

// A ratio above 1 means our layer is slower: medians of 12 ns and 10 ns print 1.20.
void print_pair(const char* what, const Samples& s) {
    double a = bench::median(s.ours), b = bench::median(s.reference);
    std::printf("  %-44s ours %7.1f ns   bare V8 %7.1f ns   ratio %.2f\n", what, a, b, a / b);
}

// A compute workload on one engine: the AssemblyScript module when it was built, else the WAT
// counted loop.
struct Compute {
    // Members are destroyed in reverse order, so the instance goes first, then the store, the
    // module and the engine.
    std::shared_ptr<Engine> engine;
    std::shared_ptr<Module> module;
    std::unique_ptr<Store> store;
    std::optional<Instance> instance;
    double compile_ms = 0;
};

// Builds a separate engine, store and instance for one metering setting. Only module_from_bytes
// falls inside compile_ms; creating the store, linking and instantiating do not.
Result<Compute> make_compute(FuelMetering fuel, const std::vector<uint8_t>& bytes) {
    Compute c;
    c.engine = TRY(make_engine(fuel));
    auto start = Clock::now();
    c.module = TRY(module_from_bytes(c.engine, bytes, "compute"));
    c.compile_ms = ns_since(start) / 1e6;
    c.store = TRY(Store::create(c.engine));
    Linker linker(c.engine);
    // AssemblyScript modules import env.abort with four i32 arguments for failed assertions.
    // Returning an error makes such a failure end the run instead of passing as a timing.
    TRY(linker.func_wrap("env", "abort", [](Caller&, int32_t, int32_t, int32_t, int32_t) -> Result<void> {
            return Error::msg("abort");
        }));
    // A metered start function draws on the store's fuel too.
    if (c.engine->meters_fuel()) TRY(c.store->set_fuel(uint64_t{1} << 50));
    c.instance = TRY(linker.instantiate(*c.store, *c.module));
    return c;
}

// Fuel is set again before every metered run, outside the timed part, so no run depends on what
// the last one left. The 2^50 units are about 1.1e15. Looking up the export is timed in both
// branches, but happens once per run.
Result<double> run_compute_ms(Compute& c, bool assemblyscript) {
    if (c.engine->meters_fuel()) TRY(c.store->set_fuel(uint64_t{1} << 50));
    auto start = Clock::now();
    if (assemblyscript) {
        auto run = TRY(c.instance->get_typed_func<int64_t(int32_t)>("run"));
        TRY(run.call(200'000));
    } else {
        auto count = TRY(c.instance->get_typed_func<int32_t(int32_t)>("count"));
        TRY(count.call(100'000'000));
    }
    return ns_since(start) / 1e6;
}

Result<void> run_all(int rounds) {
    auto engine = TRY(make_engine(FuelMetering::Off));
    auto store = TRY(Store::create(engine));
    Linker linker(engine);
    // The host function does next to no work, so the time measured is mostly the crossing itself.
    // Its result depends on both arguments, so both have to be passed.
    TRY(linker.func_wrap("env", "nop", [](Caller&, int32_t acc, int32_t i) { return acc ^ i; }));
    auto calls_bytes = read_bytes(test::fixture("wasm/engine_host_calls.wasm"));
    auto module = TRY(module_from_bytes(engine, calls_bytes, "calls"));
    auto instance = TRY(linker.instantiate(*store, *module));
    auto call_host = TRY(instance.get_typed_func<int32_t(int32_t)>("call_host"));
    auto ident = TRY(instance.get_typed_func<int32_t(int32_t)>("ident"));
    // The reference gets the same module bytes, so both sides run identical wasm code.
    auto reference = TRY(bench::reference::RawV8Calls::create(calls_bytes));

    // Crosses from C++ into wasm once per iteration, unlike call_host, which is entered once and
    // loops inside wasm.
    auto ours_exports = [&](int32_t n) -> Result<void> {
        for (int32_t i = 0; i < n; ++i) TRY(ident.call(i));
        return ok();
    };
    // The scope stays open until the loop has returned, so its cost is spread over all n calls
    // instead of being paid for each.
    auto ours_batched_exports = [&](int32_t n) -> Result<void> {
        CallScope batch(*store);
        return ours_exports(n);
    };

    // Warm up both sides, so tier-up and first-call costs stay out of the rounds.
    TRY(call_host.call(100'000));
    TRY(reference->call_host(100'000));
    TRY(ours_exports(10'000));
    TRY(reference->call_export(10'000));

    Samples host, exports, batched;
    for (int r = 0; r < rounds; ++r) {
        host.ours.push_back(TRY(per_call_ns(host_calls_per_round, [&] { return call_host.call(host_calls_per_round); })));
        host.reference.push_back(
            TRY(per_call_ns(host_calls_per_round, [&] { return reference->call_host(host_calls_per_round); })));
        exports.ours.push_back(TRY(per_call_ns(export_calls_per_round, [&] { return ours_exports(export_calls_per_round); })));
        // One bare V8 measurement serves both export rows, so the plain and the batched ratio of a
        // round share the same divisor.
        double ref_export =
            TRY(per_call_ns(export_calls_per_round, [&] { return reference->call_export(export_calls_per_round); }));
        exports.reference.push_back(ref_export);
        batched.ours.push_back(
            TRY(per_call_ns(export_calls_per_round, [&] { return ours_batched_exports(export_calls_per_round); })));
        batched.reference.push_back(ref_export);
    }

    auto as_path = test::fixture("wasm/as/compute.wasm");
    bool assemblyscript = std::filesystem::exists(as_path);
    auto bytes = assemblyscript ? read_bytes(as_path) : read_bytes(test::fixture("wasm/engine_loop.wasm"));
    // Both engines get the same bytes, so the metering setting is the only difference between the
    // two workloads.
    auto plain = TRY(make_compute(FuelMetering::Off, bytes));
    auto metered = TRY(make_compute(FuelMetering::On, bytes));
    // The first runs are reported separately and stay out of the medians, since they can include
    // warm-up costs.
    double plain_first = TRY(run_compute_ms(plain, assemblyscript));
    double metered_first = TRY(run_compute_ms(metered, assemblyscript));
    std::vector<double> plain_ms, metered_ms;
    // With the default 7 rounds this makes 14 plain and 14 metered samples, taken in pairs.
    for (int r = 0; r < rounds * compute_runs_per_round; ++r) {
        plain_ms.push_back(TRY(run_compute_ms(plain, assemblyscript)));
        metered_ms.push_back(TRY(run_compute_ms(metered, assemblyscript)));
    }

    const char* tiering = process_tiering() == Tiering::Optimized ? "optimized (--no-liftoff)" : "tiered (default)";
    std::printf("tiering: %s; %d rounds, ours and bare V8 interleaved; medians\n", tiering, rounds);
    print_pair("host call (wasm -> C++ (i32, i32) -> i32)", host);
    print_pair("export call (C++ -> wasm (i32) -> i32)", exports);
    print_pair("export call, inside one CallScope", batched);
    // Medians of 100 ms plain and 120 ms metered print an overhead of 1.200.
    double p = bench::median(plain_ms), m = bench::median(metered_ms);
    std::printf("  workload: %s, plain and metered runs alternating\n",
                assemblyscript ? "AssemblyScript compute run(200000)" : "WAT counted loop of 1e8");
    std::printf("  plain:   compile %.1f ms, first run %.1f ms, median %.1f ms\n", plain.compile_ms, plain_first, p);
    std::printf("  metered: compile %.1f ms, first run %.1f ms, median %.1f ms\n", metered.compile_ms, metered_first, m);
    std::printf("  fuel overhead (metered / plain median): %.3f\n", m / p);
    return ok();
}

}  // namespace

int main(int argc, char** argv) {
    bool child = argc > 1 && std::string(argv[1]) == "--tiered";
    int rounds = default_rounds;
    // The bool counts as 0 or 1 and shifts the index: "9" is read from argv[1], "--tiered 9" from
    // argv[2]. Text that is not a number gives 0 from atoi and so becomes 5.
    if (argc > 1 + child) rounds = std::max(min_rounds, std::atoi(argv[1 + child]));
    // This has to come before run_all, which creates the first engine.
    if (child) static_cast<void>(set_process_tiering(Tiering::Tiered));
    auto r = run_all(rounds);
    if (!r.ok()) {
        std::fprintf(stderr, "Error: %s\n", r.error().to_string().c_str());
        return 1;
    }
    // The child writes to the same stdout through its own buffer. Without the flush, this
    // process's lines could appear after the child's when output goes to a file or pipe.
    std::fflush(stdout);
    if (!child) {
        // The child gets the round count after clamping, so both processes use the same one. The
        // quotes keep a path with spaces in one piece, and --tiered stops the child from starting
        // another.
        std::string command = std::string("'") + argv[0] + "' --tiered " + std::to_string(rounds);
        return std::system(command.c_str()) == 0 ? 0 : 1;
    }
    return 0;
}

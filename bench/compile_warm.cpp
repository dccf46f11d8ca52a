// Rebuild time of the demo card game: a cold `asc` child (Node start-up, the compiler and
// Binaryen loaded for one compile) against a warm `asc-daemon` rebuild, both through
// compile_project with `.asc-cache` removed before each build so the compiler really runs.
// The daemon is started and warmed by one build first. Target: the warm rebuild at least 6×
// faster.
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "bench_stats.h"
#include "core/log.h"
#include "support/test_support.h"
#include "toolchain/compile_project.h"

int main() {
    namespace fs = std::filesystem;
    using namespace quorvane;
    using namespace quorvane::toolchain;
    constexpr int cold_runs = 3;
    constexpr int warm_runs = 7;
    log::set_filter("warn");  // the build logs "using bundled asc" once per build

    test::TempDir dir;
    const fs::path mod = dir.path() / "mods" / "cards";
    fs::create_directories(mod);
    fs::copy_file(test::source_dir() / "guests" / "cards" / "index.ts", mod / "index.ts");
    // A tool folder without asc-daemon: every build there runs the child.
    const fs::path child_tools = dir.path() / "child-tools";
    fs::create_directories(child_tools);
    fs::copy_file(test::build_dir() / "asc", child_tools / "asc");

    auto timed_build = [&](const fs::path& tools) -> double {
        fs::remove(mod / ".asc-cache");
        const auto start = std::chrono::steady_clock::now();
        auto built = compile_project(CompileKind::Mod, mod, "index.ts", {.tool_folder = tools});
        const double ms = bench::ms_since(start);
        if (!built.ok()) {
            std::fprintf(stderr, "build failed: %s\n", built.error().to_string().c_str());
            std::exit(1);
        }
        return ms;
    };

    std::vector<double> cold;
    for (int i = 0; i < cold_runs; ++i) cold.push_back(timed_build(child_tools));
    const double first_daemon = timed_build(test::build_dir());
    std::vector<double> warm;
    for (int i = 0; i < warm_runs; ++i) warm.push_back(timed_build(test::build_dir()));

    const double cold_ms = bench::median(cold);
    const double warm_ms = bench::median(warm);
    std::printf("demo game, cold asc child: median %.0f ms over %d builds\n", cold_ms, cold_runs);
    std::printf("demo game, asc-daemon first build (start and warm-up): %.0f ms\n", first_daemon);
    std::printf("demo game, warm asc-daemon rebuild: median %.0f ms over %d builds\n", warm_ms, warm_runs);
    std::printf("warm rebuild is %.1fx faster than a cold run (target: at least 6x)\n", cold_ms / warm_ms);
    return 0;
}

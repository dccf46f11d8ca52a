// The agent's search tools over a mod of 4,000 TypeScript-like files of 1-32 KiB in 40 folders:
// grep_mod_files of a pattern no file holds (so every file is read) against `grep -rnF` of the
// same tree, and glob_mod_files("**/*.ts") against a plain recursive_directory_iterator walk
// that collects relative paths. Each pair is timed in turns so a busy machine slows both alike;
// the ratios of the medians print first (targets: grep at most 3.0, glob at most 1.5), then the
// Google Benchmark figures.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "agent_tools/search_tools.h"
#include "bench_stats.h"
#include "core/subprocess.h"
#include "search_tree.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;

constexpr int interleaved_rounds = 9;
constexpr int file_count = bench::search_tree_files;
using bench::rare_pattern;

struct Fixture {
    test::TempDir dir;

    Fixture() { bench::write_search_tree(root()); }
    fs::path root() const { return dir.path() / "mod"; }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

size_t ours_grep() { return agent_tools::grep_mod_files(fixture().root(), rare_pattern, 50).size(); }

size_t grep_program() {
    core::Command command;
    command.program = "grep";
    command.args = {"-rnF", std::string(rare_pattern), fixture().root().string()};
    auto out = core::Subprocess::run(command, {});
    if (!out.ok() || out->status.code != 1) std::abort();  // 1: nothing found, as expected
    return out->out.size();
}

size_t ours_glob() { return agent_tools::glob_mod_files(fixture().root(), "**/*.ts").size(); }

size_t plain_walk() {
    std::vector<std::string> paths;
    const fs::path root = fixture().root();
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) paths.push_back(entry.path().lexically_relative(root).generic_string());
    return paths.size();
}

void print_ratio(const char* what, size_t (*ours)(), size_t (*reference)(), const char* reference_name,
                 double target) {
    std::vector<double> a, b;
    for (int round = 0; round < interleaved_rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ours());
        a.push_back(bench::ms_since(start));
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(reference());
        b.push_back(bench::ms_since(start));
    }
    const double ours_ms = bench::median(a), theirs_ms = bench::median(b);
    std::printf("%s over %d files, medians of %d interleaved rounds: ours %.1f ms, %s %.1f ms, ratio %.2f "
                "(target <= %.1f)\n",
                what, file_count, interleaved_rounds, ours_ms, reference_name, theirs_ms, ours_ms / theirs_ms, target);
    std::fflush(stdout);
}

void BM_GrepModFiles(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ours_grep());
}
BENCHMARK(BM_GrepModFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepProgram(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(grep_program());
}
BENCHMARK(BM_GrepProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlobModFiles(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ours_glob());
}
BENCHMARK(BM_GlobModFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWalk(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(plain_walk());
}
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Warm the page cache for both sides before anything is timed.
    ours_grep();
    grep_program();
    print_ratio("grep of a rare pattern", ours_grep, grep_program, "grep -rnF", 3.0);
    print_ratio("glob **/*.ts", ours_glob, plain_walk, "directory walk", 1.5);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

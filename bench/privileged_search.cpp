// The shell's search rows over a mods folder of 4,000 TypeScript-like files of 1-32 KiB in 40
// folders, called from a shell module as the console calls them: build.grep of a pattern no
// file holds (every file is read) against `grep -rnF` of the same tree, build.grep of a pattern
// nearly every file holds (the row stops once its answer fills the 0x3F00-byte result area)
// against the same whole `grep -rnF`, and build.glob("**/*.ts") against `find -name '*.ts'`.
// Each pair runs in turns so a busy machine slows both alike; the ratios of the medians print
// (targets: grep at most 3.0, glob at most 2.0).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "core/subprocess.h"
#include "host/guest_host.h"
#include "privileged/import_table.h"
#include "search_tree.h"
#include "support/test_support.h"

using namespace quorvane;

namespace {

constexpr int interleaved_rounds = 9;
constexpr double grep_target_ratio = 3.0;
constexpr double glob_target_ratio = 2.0;

size_t run_program(std::string program, std::vector<std::string> args, int expected_code) {
    core::Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    core::RunOptions options;
    options.max_output_bytes = size_t{1} << 30;  // a common pattern prints most of the tree
    auto out = core::Subprocess::run(command, options);
    if (!out.ok() || out->status.code != expected_code) {
        std::fprintf(stderr, "%s did not run as expected\n", command.program.c_str());
        std::exit(1);
    }
    return out->out.size();
}

template <typename Ours, typename Theirs>
void print_ratio(const char* what, Ours&& ours, Theirs&& theirs, const char* reference_name, double target) {
    std::vector<double> a, b;
    for (int round = 0; round < interleaved_rounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        ours();
        a.push_back(bench::ms_since(start));
        start = std::chrono::steady_clock::now();
        theirs();
        b.push_back(bench::ms_since(start));
    }
    const double ours_ms = bench::median(a), theirs_ms = bench::median(b);
    const double ratio = ours_ms / theirs_ms;
    std::printf("%s over %d files, medians of %d interleaved rounds: ours %.1f ms, %s %.1f ms, ratio %.2f "
                "(target <= %.1f): %s\n",
                what, bench::search_tree_files, interleaved_rounds, ours_ms, reference_name, theirs_ms, ratio, target,
                ratio <= target ? "ok" : "OVER");
    std::fflush(stdout);
}

}  // namespace

int main() {
    test::TempDir dir;
    const auto mods = dir.path() / "mods";
    bench::write_search_tree(mods / "tree");

    host::AppOptions options;
    options.shell_imports = privileged::register_privileged_functions;
    auto app = host::GuestHost::create(test::read_bytes(test::fixture("privileged/bench_search.wasm")),
                                       mods.string(), (dir.path() / "k.enc").string(), options);
    if (!app) {
        std::fprintf(stderr, "start: %s\n", app.error().to_string().c_str());
        return 1;
    }
    auto& shell = app.value()->guest_world().shell;
    auto grep_rare = shell.get_typed_func<int64_t()>("grep_rare");
    auto grep_common = shell.get_typed_func<int64_t()>("grep_common");
    auto glob_ts = shell.get_typed_func<int64_t()>("glob_ts");
    if (!grep_rare || !grep_common || !glob_ts) {
        std::fprintf(stderr, "the fixture lacks its exports\n");
        return 1;
    }
    // The length of the answer a row wrote; a failed call ends the benchmark.
    auto call = [](auto& func) {
        auto result = func.value().call();
        if (!result) {
            std::fprintf(stderr, "call: %s\n", result.error().to_string().c_str());
            std::exit(1);
        }
        return uint32_t(uint64_t(*result) & 0xFFFFFFFF);
    };
    const std::string root = mods.string();
    auto grep_rare_program = [&] { return run_program("grep", {"-rnF", std::string(bench::rare_pattern), root}, 1); };
    auto grep_common_program = [&] { return run_program("grep", {"-rnF", "drawRect(", root}, 0); };
    auto find_program = [&] { return run_program("find", {root, "-name", "*.ts"}, 0); };

    // Warm the page cache for both sides before anything is timed.
    call(grep_rare);
    grep_rare_program();
    std::printf("answers: grep of a rare pattern %u bytes, of a common one %u bytes, glob %u bytes\n",
                call(grep_rare), call(grep_common), call(glob_ts));
    print_ratio("build.grep of a rare pattern", [&] { call(grep_rare); }, grep_rare_program, "grep -rnF",
                grep_target_ratio);
    print_ratio("build.grep of a common pattern, stopping at the result area", [&] { call(grep_common); },
                grep_common_program, "grep -rnF (whole)", grep_target_ratio);
    print_ratio("build.glob **/*.ts", [&] { call(glob_ts); }, find_program, "find -name", glob_target_ratio);
    return 0;
}

// Loose-object throughput of the mod repository against git itself on the same 1,000 files of
// 1-64 KiB: ours writes them as one commit (hash, deflate, write each blob, the trees, the
// commit and one file-system flush) and reads every blob back; git writes them with
// `hash-object -w --stdin-paths` (at its default zlib level 1, which ours writes too, and at 6)
// and reads them with `cat-file --batch`, one process each. Real time: git's work is in its child.
// First it prints the write ratio against git's default level, the two timed in turns so a
// busy machine slows both alike (the target is at most 1.0).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>

#include "bench_stats.h"

#include "core/subprocess.h"
#include "support/test_support.h"
#include "toolchain/mod_repo.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::toolchain;

constexpr int file_count = 1000;
constexpr size_t min_file_bytes = 1 << 10;
constexpr size_t max_file_bytes = 64 << 10;

// One mods folder for the whole run: "ours" for ModRepo, "theirs" a git repository with the
// same files.
struct Fixture {
    test::TempDir dir;
    std::vector<std::string> paths;   // relative to the mod folder
    std::string path_list;            // the paths, one a line, for git
    std::vector<std::string> ids;     // blob ids, as both sides give them

    Fixture() {
        std::mt19937 random(7);
        std::uniform_int_distribution<size_t> size(min_file_bytes, max_file_bytes);
        std::uniform_int_distribution<int> byte('a', 'z');
        for (int i = 0; i < file_count; ++i) {
            std::string path = fmt::format("src/d{}/file{}.ts", i % 20, i);
            // Text-like content: it deflates the way sources do.
            std::string text(size(random), ' ');
            for (size_t k = 0; k < text.size(); ++k) text[k] = k % 40 == 39 ? '\n' : char(byte(random) % 8 + 'a');
            for (const char* side : {"ours", "theirs"}) test::write_text(dir.path() / side / path, text);
            paths.push_back(path);
            path_list += path + "\n";
        }
        git({"init", "-q"});
    }
    fs::path ours() const { return dir.path() / "ours"; }
    fs::path theirs() const { return dir.path() / "theirs"; }

    void clear_ours() const { fs::remove_all(ours() / ".git"); }
    void clear_theirs() const {
        fs::remove_all(theirs() / ".git" / "objects");
        fs::create_directories(theirs() / ".git" / "objects");
    }

    core::Output git(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
        core::Command cmd;
        cmd.program = "git";
        cmd.args = std::move(args);
        cmd.cwd = theirs();
        cmd.set_env("GIT_CONFIG_NOSYSTEM", "1");
        cmd.set_env("HOME", dir.path().string());
        core::RunOptions options;
        options.input = std::move(input);
        options.time_limit = std::chrono::seconds(120);
        options.max_output_bytes = size_t{256} << 20;
        auto out = core::Subprocess::run(cmd, options);
        if (!out.ok() || !out->status.success()) std::abort();
        return std::move(out).value();
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_OursWriteCommit(benchmark::State& state) {
    Fixture& f = fixture();
    ModFs storage(f.dir.path());
    int64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.clear_ours();
        state.ResumeTiming();
        ModRepo repo(storage, "ours");
        auto id = repo.commit("bench", 0);
        if (!id.ok()) state.SkipWithError(id.error().to_string().c_str());
    }
    for (const auto& path : f.paths) bytes += int64_t(fs::file_size(f.ours() / path));
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.SetItemsProcessed(int64_t(state.iterations()) * file_count);
}
BENCHMARK(BM_OursWriteCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

// range(0) is git's zlib level for loose objects: 1 is its default and ours.
void BM_GitHashObjectWrite(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string level = fmt::format("core.looseCompression={}", state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        f.clear_theirs();
        state.ResumeTiming();
        auto out = f.git({"-c", level, "hash-object", "-w", "--stdin-paths"}, f.path_list);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * file_count);
}
BENCHMARK(BM_GitHashObjectWrite)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OursReadBlobs(benchmark::State& state) {
    Fixture& f = fixture();
    ModFs storage(f.dir.path());
    ModRepo repo(storage, "ours");
    auto head = repo.resolve_head();
    if (!head.ok() || !*head) {
        (void)repo.commit("bench", 0);
        head = repo.resolve_head();
    }
    if (!head.ok() || !*head) std::abort();
    const auto files = *repo.objects().read_tree(repo.objects().read_commit(**head)->tree, "");
    int64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (const auto& [path, id] : files) {
            auto data = repo.objects().read_object("blob", id);
            if (!data.ok()) state.SkipWithError(data.error().to_string().c_str());
            bytes += int64_t(data->size());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(files.size()));
}
BENCHMARK(BM_OursReadBlobs)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GitCatFileRead(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string ids = f.git({"hash-object", "-w", "--stdin-paths"}, f.path_list).out;
    size_t output = 0;
    for (auto _ : state) {
        auto out = f.git({"cat-file", "--batch"}, ids);
        output = out.out.size();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(output));
    state.SetItemsProcessed(int64_t(state.iterations()) * file_count);
}
BENCHMARK(BM_GitCatFileRead)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int interleaved_rounds = 7;

void print_write_ratio() {
    Fixture& f = fixture();
    ModFs storage(f.dir.path());
    std::vector<double> ours, theirs;
    for (int round = 0; round < interleaved_rounds; ++round) {
        f.clear_ours();
        auto start = std::chrono::steady_clock::now();
        ModRepo repo(storage, "ours");
        if (!repo.commit("bench", 0).ok()) std::abort();
        ours.push_back(bench::ms_since(start));

        f.clear_theirs();
        start = std::chrono::steady_clock::now();
        f.git({"-c", "core.looseCompression=1", "hash-object", "-w", "--stdin-paths"}, f.path_list);
        theirs.push_back(bench::ms_since(start));
    }
    const double a = bench::median(ours), b = bench::median(theirs);
    std::printf("writes of %d files, medians of %d interleaved rounds: ours %.1f ms, git %.1f ms, ratio %.2f "
                "(target <= 1.0)\n",
                file_count, interleaved_rounds, a, b, a / b);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    print_write_ratio();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

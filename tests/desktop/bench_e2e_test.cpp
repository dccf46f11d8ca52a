// The benchmark as a script runs it: the built executable with a small shell module, the report
// on stderr, one JSON line on stdout, the saved baseline, the frames CSV and the screenshots read
// back by Python and by their PNG headers. Timings are never compared across runs: the reruns
// compare with baselines this test writes, far off either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/subprocess.h"
#include "desktop/exe_folder.h"
#include "test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Reads the stdout line, the saved baseline and the CSV as a script would, and fails loudly.
constexpr std::string_view check_outputs_py = R"(import csv, json, sys
keys = ["frames", "warmup", "avg_total_us", "p50_us", "p95_us", "p99_us", "max_us", "min_us",
        "avg_update_us", "avg_render_us", "effective_fps", "gpu_avg_ns", "gpu_p99_ns", "gpu_bytes_avg",
        "gpu_bytes_peak", "cpu_bytes_avg", "cpu_bytes_peak", "guest_mem_avg_bytes", "guest_mem_peak_bytes",
        "op_count_avg", "op_count_peak"]
stdout_text = open(sys.argv[1], encoding="utf-8").read()
lines = stdout_text.splitlines()
assert len(lines) == 1, lines
line = json.loads(lines[0])
saved = json.load(open(sys.argv[2], encoding="utf-8"))
assert line == saved, (line, saved)
assert list(line.keys()) == keys, list(line.keys())
assert list(saved.keys()) == keys, list(saved.keys())
assert line["frames"] == 20 and line["warmup"] == 2, line
assert line["op_count_peak"] == 1, line
rows = list(csv.reader(open(sys.argv[3], newline="", encoding="utf-8")))
assert rows[0] == ["frame", "update_us", "render_us", "total_us", "gpu_nanos", "gpu_seq", "gpu_bytes",
                   "cpu_bytes", "guest_mem_bytes", "op_count"], rows[0]
assert len(rows) == 21, len(rows)
for i, row in enumerate(rows[1:]):
    assert int(row[0]) == i + 2, row
    assert int(row[3]) == int(row[1]) + int(row[2]), row
    assert int(row[8]) > 0 and int(row[9]) == 1, row
print("ok")
)";

// A PNG opens with 8 signature bytes, then the first chunk: 4 bytes of length, its type at 12, the
// width at 16 and the height at 20, so 24 bytes are enough. A shorter file or another chunk type
// gives {0, 0}, which can't equal the size the test expects.
std::pair<uint32_t, uint32_t> png_size(const fs::path& file) {
    const std::vector<uint8_t> bytes = test::read_bytes(file);
    if (bytes.size() < 24 || bytes[12] != 'I' || bytes[13] != 'H') return {0, 0};
    auto be32 = [&](size_t at) {
        // PNG stores its numbers with the high byte first, so 00 00 01 40 reads as 320. The casts
        // widen each byte before its shift; a plain byte would be shifted as a signed int.
        return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
    };
    return {be32(16), be32(20)};
}

// The tests hand the executable relative file names and look for the results with at(), so they
// count on the run working inside m_folder. Each test has a fixture of its own, so no baseline or
// screenshot passes from one to another.
class Benchmark : public ::testing::Test {
protected:
    void SetUp() override { m_folder.add_shell("desktop/headless_shell.wasm"); }
    core::Output run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
        // The common flags go before the test's own, so every run here is a benchmark at 320 by
        // 200, the size the screenshots are checked for.
        args.insert(args.begin(), {"--bench", "--size", "320x200"});
        return m_folder.run(std::move(args), std::nullopt, std::move(env));
    }
    fs::path at(std::string_view name) const { return m_folder.path() / name; }
    test::ExeFolder m_folder;
};

// One run makes all the outputs, so they can be checked against each other: the same 2 warm-up and
// 20 measured frames stand behind the JSON line, the baseline, the CSV and the shots.
TEST_F(Benchmark, ReportsSavesScreenshotsAndWritesTheFramesCsv) {
    core::Output out = run({"--frames", "20", "--warmup", "2", "--save", "b.json", "--screenshot", "shots",
                            "--screenshot-interval", "10"},
                           {{"QUORVANE_BENCH_FRAMES_CSV", "f.csv"}});
    // Nothing below means much after a failed run, so this stops the test and shows the program's
    // stderr.
    ASSERT_EQ(out.status.code, 0) << out.err;
    size_t at_line = 0;
    for (std::string_view line : {"[bench] initializing...\n", "[bench] creating headless GPU...\n",
                                  "[bench] settling assets...\n", "[bench] running 22 frames (2 warmup + 20 measured)...\n",
                                  "[bench] done in ", "╔══", "║  BENCHMARK: mod benchmark ",
                                  "║  Frames measured:     20 (warmup:    2)", "[bench] saved baseline to b.json\n"}) {
        SCOPED_TRACE(line);
        // Searching on from the last match makes the order of the list part of the check. The
        // entries stop short of what differs between runs, such as the time after "done in".
        const size_t found = out.err.find(line, at_line);
        ASSERT_NE(found, std::string::npos) << out.err;
        at_line = found;
    }
    EXPECT_EQ(out.err.find("[bench] frame "), std::string::npos) << "no progress line before frame 100";
    EXPECT_EQ(out.err.find("BASELINE COMPARISON"), std::string::npos);
    ASSERT_FALSE(out.out.empty());
    // The saved file holds the same bytes as the stdout line, less the closing line feed.
    EXPECT_EQ(test::read_text(at("b.json")) + "\n", out.out);

    test::write_text(at("stdout.txt"), out.out);
    test::write_text(at("check.py"), check_outputs_py);
    core::Command python;
    python.program = test::system_python();
    python.args = {at("check.py").string(), at("stdout.txt").string(), at("b.json").string(), at("f.csv").string()};
    auto checked = core::Subprocess::run(python, {.time_limit = std::chrono::milliseconds(30'000)});
    // A script that could not be run ends the test here. A failed assert inside it shows up below
    // instead, as a non-zero exit code with the traceback in err.
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    EXPECT_EQ(checked->status.code, 0) << checked->err;
    EXPECT_EQ(checked->out, "ok\n");

    std::vector<std::string> shots;
    for (const auto& entry : fs::directory_iterator(at("shots"))) shots.push_back(entry.path().filename().string());
    // A directory iterator gives names in no set order, so they are sorted before the comparison.
    std::sort(shots.begin(), shots.end());
    // Shots count from the first measured frame, 2, in steps of 10. The next would be frame 22,
    // but the run ends with frame 21.
    EXPECT_EQ(shots, (std::vector<std::string>{"frame_00002.png", "frame_00012.png"}));
    for (const auto& name : shots) {
        SCOPED_TRACE(name);
        EXPECT_EQ(png_size(at("shots") / name), (std::pair<uint32_t, uint32_t>{320, 200}));
    }
}

TEST_F(Benchmark, GatesAgainstASavedBaseline) {
    // Times a thousand seconds a frame: every gated time row improves.
    test::write_text(at("slow.json"),
                     "{\"avg_total_us\":1000000000.0,\"p50_us\":1000000000,\"p95_us\":1000000000,"
                     "\"p99_us\":1000000000,\"avg_update_us\":1000000000.0,\"avg_render_us\":1000000000.0}");
    // No gate is named, so this also pins loose as the default: 10% for the average and 20% for
    // the p99.
    core::Output slow = run({"--headless", "--frames", "5", "--warmup", "0", "--baseline", "slow.json"});
    EXPECT_EQ(slow.status.code, 0) << slow.err;
    EXPECT_NE(slow.err.find("BASELINE COMPARISON — gate: loose (10%/20%)\n"), std::string::npos) << slow.err;
    EXPECT_NE(slow.err.find("gate +10%    IMPROVEMENT\n"), std::string::npos) << slow.err;
    EXPECT_NE(slow.err.find("gate +20%    IMPROVEMENT\n"), std::string::npos) << slow.err;
    EXPECT_EQ(slow.err.find("PERFORMANCE REGRESSION DETECTED"), std::string::npos) << slow.err;
    EXPECT_EQ(std::count(slow.out.begin(), slow.out.end(), '\n'), 1) << slow.out;

    // A thousandth of a microsecond a frame: nothing this machine runs is that fast.
    test::write_text(at("fast.json"), "{\"avg_total_us\":0.001,\"p99_us\":0}");
    // The p99 baseline of 0 allows no percentage, so there any time above zero counts as a
    // regression.
    core::Output fast = run({"--frames", "5", "--warmup", "0", "--baseline", "fast.json"});
    EXPECT_EQ(fast.status.code, 1) << fast.err;
    EXPECT_NE(fast.err.find("gate +10%    REGRESSION\n"), std::string::npos) << fast.err;
    EXPECT_NE(fast.err.find("\nPERFORMANCE REGRESSION DETECTED\n"), std::string::npos) << fast.err;
    // The summary line is written before the failed gate ends the run.
    EXPECT_EQ(fast.out.rfind("{\"frames\":5,\"warmup\":0,", 0), 0u) << fast.out;
    // A failed gate and a refused run both exit with 1; the missing "Error:" line is what tells
    // them apart.
    EXPECT_EQ(fast.err.find("Error:"), std::string::npos) << fast.err;
}

TEST_F(Benchmark, RefusedOrFailedRunsEndWithAnError) {
    // The interval is refused before any work starts, so neither the first progress line nor the
    // screenshot folder may appear.
    core::Output interval = run({"--screenshot", "shots", "--screenshot-interval", "0"});
    EXPECT_EQ(interval.status.code, 1) << interval.err;
    EXPECT_NE(interval.err.find("Error: --screenshot-interval must be at least 1\n"), std::string::npos) << interval.err;
    EXPECT_EQ(interval.err.find("[bench] initializing"), std::string::npos) << interval.err;
    EXPECT_FALSE(fs::exists(at("shots")));

    // The CSV's folder doesn't exist and the run must not create it, so the write fails once the
    // frames are done.
    core::Output csv = run({"--frames", "3", "--warmup", "0"}, {{"QUORVANE_BENCH_FRAMES_CSV", "missing/f.csv"}});
    EXPECT_EQ(csv.status.code, 1) << csv.err;
    EXPECT_EQ(csv.out, "");
    const size_t done = csv.err.find("[bench] done in ");
    ASSERT_NE(done, std::string::npos) << csv.err;
    // Searching from the "done" line shows that the error comes after the frames and not in place
    // of them.
    EXPECT_NE(csv.err.find("Error: writing missing/f.csv", done), std::string::npos) << csv.err;
    EXPECT_EQ(csv.err.find("╔"), std::string::npos) << "no report after a failed CSV";
    EXPECT_FALSE(fs::exists(at("missing")));
}

}  // namespace
}  // namespace quorvane

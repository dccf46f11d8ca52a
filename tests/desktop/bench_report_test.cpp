/*
 * Checks the benchmark's arithmetic and its exact output on fixed numbers, without running a game.
 * Samples go through bench_stats into a BenchStats, which is then drawn as a boxed report, written
 * as JSON, or compared with a baseline under the loose or the strict gate. Many baselines are the
 * JSON writer's own output, so writer and reader are held to each other. The expected texts are
 * compared character by character, so a change of spacing, key order or rounding shows up here.
 */
#include "desktop/bench_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

namespace quorvane::desktop {
namespace {

// Two warm-up frames the statistics must leave out, then four measured ones: one GPU
// measurement reported twice, one frame without timestamps, resident memory on half of them.
std::vector<BenchSample> sample_run() {
    // The measured totals are 1000, 2000, 3000 and 4000 us: an average of 2500 us, or 400 frames a
    // second. The other columns are as easy to check by hand: resident memory averages 3 MiB over
    // the two frames that have it, and the op counts average 25 with a peak of 40.
    std::vector<BenchSample> samples;
    auto add = [&](uint32_t frame, uint64_t update, uint64_t render, std::optional<uint64_t> gpu_ns,
                   std::optional<uint64_t> seq, std::optional<uint64_t> cpu, uint32_t ops) {
        BenchSample s;
        s.frame = frame;
        s.update_us = update;
        s.render_us = render;
        // The total is derived, so a sample can't contradict its own parts.
        s.total_us = update + render;
        s.gpu_nanos = gpu_ns;
        s.gpu_seq = seq;
        s.gpu_bytes = 1'048'576;
        s.cpu_bytes = cpu;
        s.guest_mem_bytes = 16'777'216;
        s.op_count = ops;
        samples.push_back(s);
    };
    // The warm-up values are far above the measured ones, so a single one leaking into an average
    // or a peak changes the expected text.
    add(0, 90'000, 90'000, 9'000'000, 7, 99'000'000, 5000);
    add(1, 90'000, 90'000, 9'000'000, 8, 99'000'000, 5000);
    // Frames 2 and 3 share sequence 1, so their 0.5 ms counts once and the average with frame 4 is
    // 0.6 ms. Counted twice, it would be about 0.567 ms.
    add(2, 600, 400, 500'000, 1, 2'097'152, 10);
    add(3, 1200, 800, 500'000, 1, 4'194'304, 20);
    add(4, 1800, 1200, 700'000, 2, std::nullopt, 30);
    add(5, 2400, 1600, std::nullopt, std::nullopt, std::nullopt, 40);
    return samples;
}

// Splits at the line feeds and leaves them out. An empty text gives no lines.
std::vector<std::string> report_lines(const std::string& report) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl = report.find('\n'); nl != std::string::npos; nl = report.find('\n', start)) {
        lines.push_back(report.substr(start, nl - start));
        start = nl + 1;
    }
    // Text after the last line feed would be missing from the result, so it fails the test here.
    EXPECT_EQ(start, report.size()) << "the report ends with a line feed";
    return lines;
}

TEST(Percentile, PicksTheRoundedIndex) {
    const std::vector<uint64_t> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The index is the percentage of the last index, rounded: 50% of 9 is 4.5, which goes up to 5,
    // the sixth value. 99% gives 8.91, so index 9.
    EXPECT_EQ(percentile(values, 50), 6u);
    EXPECT_EQ(percentile(values, 99), 10u);
    EXPECT_EQ(percentile(values, 0), 1u);
    EXPECT_EQ(percentile(values, 100), 10u);
    // With no values there is no percentile, rather than a zero that would look like a
    // measurement.
    EXPECT_EQ(percentile(std::vector<uint64_t>{}, 50), std::nullopt);
}

// Repeated sequence numbers stand for one measurement read again, and sequence 0 for none. Here 4
// comes twice and the 999 carries 0, so three values remain.
TEST(BenchStats, CountsEachGpuMeasurementOnceAndSkipsSequenceZero) {
    std::vector<BenchSample> samples(5);
    const std::optional<uint64_t> nanos[] = {100, 100, 300, 999, 500};
    const std::optional<uint64_t> seqs[] = {4, 4, 5, 0, 6};
    for (uint32_t i = 0; i < samples.size(); ++i) {
        samples[i].frame = i;
        samples[i].gpu_nanos = nanos[i];
        samples[i].gpu_seq = seqs[i];
    }
    BenchStats stats = bench_stats(samples, 0);
    ASSERT_TRUE(stats.gpu_avg_ns.has_value());
    EXPECT_DOUBLE_EQ(*stats.gpu_avg_ns, 300.0);  // 100, 300, 500
    EXPECT_EQ(stats.gpu_p99_ns, 500u);

    // With sequence 0 throughout, the nanoseconds are still set, yet the average must be null and
    // not 0.
    for (auto& s : samples) s.gpu_seq = 0;
    EXPECT_EQ(bench_stats(samples, 0).gpu_avg_ns, std::nullopt);
}

TEST(BenchReport, SampleRunGivesTheWholeReport) {
    // The second argument is the number of warm-up frames to leave out, the first two of the six.
    const std::string report = bench_report(bench_stats(sample_run(), 2));
    // The two warm-up frames would show in every row; the GPU average is of 0.5 ms and 0.7 ms.
    constexpr std::string_view golden = R"(╔══════════════════════════════════════════════════╗
║  BENCHMARK: mod benchmark                        ║
╠══════════════════════════════════════════════════╣
║  Frames measured:      4 (warmup:    2)          ║
║  Effective FPS:        400.0                     ║
╠══════════════════════════════════════════════════╣
║  Total (update + render):                        ║
║    avg:      2.50ms                              ║
║    p50:      3.00ms                              ║
║    p95:      4.00ms                              ║
║    p99:      4.00ms                              ║
║    max:      4.00ms                              ║
║    min:      1.00ms                              ║
╠══════════════════════════════════════════════════╣
║  Breakdown:                                      ║
║    update avg:     1.50ms                        ║
║    render avg:     1.00ms                        ║
╠══════════════════════════════════════════════════╣
║  GPU time (hardware timestamps):                 ║
║    avg:        0.600ms                           ║
║    p99:        0.700ms                           ║
╠══════════════════════════════════════════════════╣
║  Memory (avg / peak):                            ║
║    gpu:              1.0mb /        1.0mb        ║
║    host rss:         3.0mb /        4.0mb        ║
║    guest mem:       16.0mb /       16.0mb        ║
╠══════════════════════════════════════════════════╣
║  Draw ops per frame (avg / peak of  8192):       ║
║    ops:                 25 /           40        ║
║    2007 ops of headroom to the cliff             ║
╚══════════════════════════════════════════════════╝
)";
    EXPECT_EQ(report, golden);
    for (const std::string& line : report_lines(report)) {
        SCOPED_TRACE(line);
        // Counts characters and not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
        // skipped, since a border sign takes three bytes. Every line is 50 columns between two
        // borders, 52 in all.
        EXPECT_EQ(std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; }), 52);
    }
}

// Pins both edges: 2046 still leaves one op, 2047 is already over, and from 8192 on the note
// speaks of dropped ops in place of the cliff.
TEST(BenchReport, OpCountNoteFollowsThePeak) {
    struct Case {
        std::optional<uint32_t> peak;
        std::string_view note;
    };
    const Case cases[] = {
        {2046, "1 ops of headroom to the cliff"},
        {2047, "OVER the 2047-op text/mesh cliff"},
        {8191, "OVER the 2047-op text/mesh cliff"},
        {8192, "AT the 8192-op cap: ops were DROPPED"},
        {std::nullopt, "op count not recorded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        BenchStats stats;
        stats.op_count_peak = c.peak;
        const auto lines = report_lines(bench_report(stats));
        // The box has 31 lines even when the stats are empty, so fixed indexes are good for
        // finding a row; 29 is the note, just above the bottom border.
        ASSERT_EQ(lines.size(), 31u);
        // Four spaces and 46 columns fill the 50 between the borders. The notes are plain ASCII,
        // so their size in bytes is also their width; one longer than 46 would make the
        // subtraction wrap.
        EXPECT_EQ(lines[29], "║    " + std::string(c.note) + std::string(46 - c.note.size(), ' ') + "║");
    }
}

TEST(FormatMetric, WritesEachUnitAndUnavailable) {
    struct Case {
        MetricUnit unit;
        std::optional<double> value;
        std::string_view text;
    };
    // Microseconds get two decimals of a millisecond and nanoseconds three. Bytes are divided by
    // 1,048,576, so 1,572,864 is 1.5, and counts and rates are rounded to whole numbers.
    const Case cases[] = {
        {MetricUnit::Micros, 1234, "1.23ms"},     {MetricUnit::Micros, 0, "0.00ms"},
        {MetricUnit::Nanos, 1'234'567, "1.235ms"}, {MetricUnit::Bytes, 1'572'864, "1.5mb"},
        {MetricUnit::Count, 24.4, "24"},           {MetricUnit::Fps, 59.6, "60"},
        {MetricUnit::Bytes, std::nullopt, "unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_metric(c.unit, c.value), c.text);
    }
}

TEST(BenchStats, NoMeasuredFramesGiveZerosAndNulls) {
    auto samples = sample_run();
    // Six warm-up frames are the whole sample run, so nothing is left to measure. The times and
    // the rate become 0 without a division by zero, while the GPU, memory and op values become
    // null.
    const BenchStats stats = bench_stats(samples, 6);
    EXPECT_EQ(write_bench_json(stats),
              "{\"frames\":0,\"warmup\":6,\"avg_total_us\":0.0,\"p50_us\":0,\"p95_us\":0,\"p99_us\":0,\"max_us\":0,"
              "\"min_us\":0,\"avg_update_us\":0.0,\"avg_render_us\":0.0,\"effective_fps\":0.0,\"gpu_avg_ns\":null,"
              "\"gpu_p99_ns\":null,\"gpu_bytes_avg\":null,\"gpu_bytes_peak\":null,\"cpu_bytes_avg\":null,"
              "\"cpu_bytes_peak\":null,\"guest_mem_avg_bytes\":null,\"guest_mem_peak_bytes\":null,"
              "\"op_count_avg\":null,\"op_count_peak\":null}");
    // The report keeps the same difference: times print as 0.00ms, and values that were never
    // recorded say so.
    const auto lines = report_lines(bench_report(stats));
    ASSERT_EQ(lines.size(), 31u);
    EXPECT_NE(lines[3].find("Frames measured:      0"), std::string::npos) << lines[3];
    EXPECT_NE(lines[7].find("avg:      0.00ms"), std::string::npos) << lines[7];
    EXPECT_NE(lines[19].find("unavailable"), std::string::npos) << lines[19];
    EXPECT_NE(lines[23].find("unavailable /  unavailable"), std::string::npos) << lines[23];
    EXPECT_NE(lines[29].find("op count not recorded"), std::string::npos) << lines[29];
}

TEST(WriteBenchJson, KeepsTheKeyOrderAndOneDecimal) {
    // Averages and the rate carry one decimal even when whole, while percentiles and peaks are
    // integers. The text has no line feed at its end.
    EXPECT_EQ(write_bench_json(bench_stats(sample_run(), 2)),
              "{\"frames\":4,\"warmup\":2,\"avg_total_us\":2500.0,\"p50_us\":3000,\"p95_us\":4000,\"p99_us\":4000,"
              "\"max_us\":4000,\"min_us\":1000,\"avg_update_us\":1500.0,\"avg_render_us\":1000.0,"
              "\"effective_fps\":400.0,\"gpu_avg_ns\":600000.0,\"gpu_p99_ns\":700000,\"gpu_bytes_avg\":1048576.0,"
              "\"gpu_bytes_peak\":1048576,\"cpu_bytes_avg\":3145728.0,\"cpu_bytes_peak\":4194304,"
              "\"guest_mem_avg_bytes\":16777216.0,\"guest_mem_peak_bytes\":16777216,\"op_count_avg\":25.0,"
              "\"op_count_peak\":40}");
}

TEST(ReadBenchBaseline, KeepsNumbersAndNullsOnly) {
    const auto values = read_bench_baseline(
        "  {\"a\":1.5, \"b\" : null,\"c\":\"7\",\"d\":-2e3,\"e\":4,\"\":3,\"a\":2.5,\"f\":[1],\"g\":{\"h\":1}}\n");
    // The four are a, b, d and e. A null is kept as an entry without a value, whereas a quoted
    // number, an array or an object leaves no entry at all.
    EXPECT_EQ(values.size(), 4u);
    EXPECT_EQ(values.at("a"), 2.5);  // the later one wins
    EXPECT_EQ(values.at("b"), std::nullopt);
    EXPECT_EQ(values.at("d"), -2000.0);
    EXPECT_EQ(values.at("e"), 4.0);
    EXPECT_EQ(values.count("c"), 0u);  // a quoted number is no number
    // What is no JSON object gives nothing, so the comparison says the baseline has no data.
    for (std::string_view text : {"{\"a\":1,}", "{a:1}", "{\"a\":+4}", "[1]", "7", "", "{\"a\":1}{"}) {
        SCOPED_TRACE(text);
        // One syntax error drops the whole text: in the first case "a" is readable, but the
        // trailing comma leaves nothing. Text after the closing brace does the same.
        EXPECT_TRUE(read_bench_baseline(text).empty());
    }
}

// No threshold and a threshold of 0 differ: the first only reports the metric, the second fails it
// on any growth. The strict gate covers more metrics but isn't tighter throughout: it allows the
// p99 25% where loose allows 20%.
TEST(GateThreshold, FollowsTheFrozenTable) {
    struct Case {
        std::string_view metric;
        std::optional<double> loose, strict;
    };
    const Case cases[] = {
        {"avg_total_us", 10, 10},           {"p99_total_us", 20, 25},          {"avg_update_us", std::nullopt, 20},
        {"gpu_avg_ns", std::nullopt, 10},    {"cpu_bytes_peak", std::nullopt, 35}, {"gpu_bytes_peak", std::nullopt, 0},
        {"guest_mem_peak_bytes", std::nullopt, 0}, {"op_count_peak", std::nullopt, 0},
        {"p50_total_us", std::nullopt, std::nullopt}, {"effective_fps", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.metric);
        EXPECT_EQ(gate_threshold(BenchGate::Loose, c.metric), c.loose);
        EXPECT_EQ(gate_threshold(BenchGate::Strict, c.metric), c.strict);
    }
}

// The comparison row of `name`, or an empty text.
std::string row_of(const std::string& text, std::string_view name) {
    // The space after the name makes it match whole, so a name that only begins another metric's
    // name doesn't pick up that row.
    for (const std::string& line : report_lines(text))
        if (line.rfind("  " + std::string(name) + " ", 0) == 0) return line;
    return {};
}

// The baseline is this run's own JSON, so any difference would come from writing and reading it
// back.
TEST(CompareWithBaseline, ASavedRunComparesOkAgainstItself) {
    const BenchStats stats = bench_stats(sample_run(), 2);
    for (BenchGate gate : {BenchGate::Loose, BenchGate::Strict}) {
        SCOPED_TRACE(std::string(gate_label(gate)));
        const BaselineCheck check = compare_with_baseline(stats, write_bench_json(stats), gate);
        EXPECT_FALSE(check.gate_failed) << check.text;
        const auto lines = report_lines(check.text);
        // One heading and 17 metric rows; a passing check adds no closing line.
        ASSERT_EQ(lines.size(), 18u) << check.text;
        EXPECT_EQ(lines[0], "BASELINE COMPARISON — gate: " + std::string(gate_label(gate)));
        for (size_t i = 1; i < lines.size(); ++i) {
            SCOPED_TRACE(lines[i]);
            // Either sign will do, since a difference too small to print may still be just below
            // zero.
            EXPECT_TRUE(lines[i].find("    +0.0%  ") != std::string::npos ||
                        lines[i].find("    -0.0%  ") != std::string::npos);
            const bool gated = lines[i].find("gate +") != std::string::npos;
            // The verdict OK belongs to gated rows alone; the others are merely reported, even
            // when nothing changed.
            EXPECT_EQ(lines[i].ends_with(" OK"), gated);
        }
    }
    EXPECT_EQ(row_of(compare_with_baseline(stats, write_bench_json(stats), BenchGate::Loose).text, "avg_total_us"),
              "  avg_total_us                2.50ms →       2.50ms     +0.0%  gate +10%    OK");
}

TEST(CompareWithBaseline, QuotedAverageIsNoUsableBaseline) {
    const BenchStats stats = bench_stats(sample_run(), 2);
    // The quoted average is dropped on reading, and the valid p99 beside it doesn't save the
    // baseline: without an average no row is compared.
    const std::string baseline = "{\"avg_total_us\":\"2500.0\",\"p99_us\":4000}";
    const std::string line = "[bench] baseline file has no valid data: no usable avg_total_us in baseline\n";
    const BaselineCheck loose = compare_with_baseline(stats, baseline, BenchGate::Loose);
    EXPECT_EQ(loose.text, line);
    // An unusable baseline is a message under the loose gate and a failure under the strict one,
    // with the same text.
    EXPECT_FALSE(loose.gate_failed);
    const BaselineCheck strict = compare_with_baseline(stats, baseline, BenchGate::Strict);
    EXPECT_EQ(strict.text, line);
    EXPECT_TRUE(strict.gate_failed);
    // The average has to be a number above zero, so a missing, zero, null or negative one ends the
    // same way.
    for (std::string_view other : {"{}", "{\"avg_total_us\":0}", "{\"avg_total_us\":null}", "{\"avg_total_us\":-3}"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(compare_with_baseline(stats, other, BenchGate::Loose).text, line);
    }
}

TEST(CompareWithBaseline, OnlyAnAverageComparesTheRestAgainstZeroOrNothing) {
    const BenchStats stats = bench_stats(sample_run(), 2);
    const BaselineCheck check = compare_with_baseline(stats, "{\"avg_total_us\":2500.0}", BenchGate::Loose);
    // The average itself matches; it is the missing p99 that fails the gate, as it counts as 0 and
    // the run has 4 ms.
    EXPECT_TRUE(check.gate_failed);
    // A percentage of zero doesn't exist, so the column shows a dash and the verdict follows from
    // the sign of the difference. The row is called p99_total_us, though its key in the JSON is
    // p99_us.
    EXPECT_EQ(row_of(check.text, "p99_total_us"),
              "  p99_total_us                0.00ms →       4.00ms         —  gate +20%    REGRESSION");
    EXPECT_EQ(row_of(check.text, "p50_total_us"),
              "  p50_total_us                0.00ms →       3.00ms         —  reported     ");
    // Unlike the times, these aren't taken as 0 when the baseline lacks them, so they can't turn
    // into false regressions.
    for (std::string_view name : {"gpu_avg_ns", "gpu_p99_ns", "gpu_bytes_peak", "cpu_bytes_avg", "guest_mem_peak_bytes",
                                  "op_count_peak"}) {
        SCOPED_TRACE(name);
        const std::string row = row_of(check.text, name);
        EXPECT_NE(row.find("  unavailable"), std::string::npos) << row;
        EXPECT_TRUE(row.ends_with(" UNAVAILABLE")) << row;
    }
    // The rate follows from the average when the baseline has none.
    EXPECT_EQ(row_of(check.text, "effective_fps"),
              "  effective_fps                  400 →          400     +0.0%  reported     ");
    EXPECT_TRUE(check.text.ends_with("PERFORMANCE REGRESSION DETECTED\n")) << check.text;
    EXPECT_TRUE(compare_with_baseline(stats, "{\"avg_total_us\":2500.0}", BenchGate::Strict).gate_failed);
}

TEST(CompareWithBaseline, StrictFailsWithoutGpuTimesLoosePasses) {
    auto samples = sample_run();
    // Both fields go, as on a machine whose GPU gives no timestamps.
    for (auto& s : samples) s.gpu_nanos.reset(), s.gpu_seq.reset();
    const BenchStats stats = bench_stats(samples, 2);
    // Baseline and run lack the GPU times alike, so the strict failure comes from the missing
    // value and not from a change.
    const std::string baseline = write_bench_json(stats);
    const BaselineCheck strict = compare_with_baseline(stats, baseline, BenchGate::Strict);
    EXPECT_TRUE(strict.gate_failed);
    EXPECT_TRUE(row_of(strict.text, "gpu_avg_ns").ends_with("gate +10%    UNAVAILABLE")) << strict.text;
    EXPECT_TRUE(strict.text.ends_with("PERFORMANCE REGRESSION DETECTED\n"));
    // The loose gate has no threshold for this metric, so the same missing value is only reported.
    const BaselineCheck loose = compare_with_baseline(stats, baseline, BenchGate::Loose);
    EXPECT_FALSE(loose.gate_failed) << loose.text;
    EXPECT_TRUE(row_of(loose.text, "gpu_avg_ns").ends_with("reported     UNAVAILABLE")) << loose.text;
    EXPECT_EQ(loose.text.find("PERFORMANCE REGRESSION DETECTED"), std::string::npos);
}

TEST(CompareWithBaseline, StrictGuestMemoryPeakHasNoSlack) {
    const BenchStats stats = bench_stats(sample_run(), 2);
    struct Case {
        int64_t change;
        std::string_view verdict;
        bool fails;
    };
    // The peak is 16,777,216 bytes, and a single byte more is far below what the percentage column
    // can show. The verdict therefore has to come from the unrounded difference.
    const Case cases[] = {{+1, "REGRESSION", true}, {0, "OK", false}, {-1, "IMPROVEMENT", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        BenchStats current = stats;
        current.guest_mem_peak_bytes = *stats.guest_mem_peak_bytes + c.change;
        // The baseline is written from the unchanged stats, so the peak is the only metric that
        // differs.
        const BaselineCheck check = compare_with_baseline(current, write_bench_json(stats), BenchGate::Strict);
        EXPECT_TRUE(row_of(check.text, "guest_mem_peak_bytes").ends_with("gate +0%     " + std::string(c.verdict)))
            << check.text;
        EXPECT_EQ(check.gate_failed, c.fails) << check.text;
    }
}

TEST(CompareMetric, DecidesByDeltaOrByTheSignAgainstZero) {
    struct Case {
        std::string_view name;
        std::optional<double> baseline, current, threshold;
        Verdict verdict;
        std::optional<double> delta;
    };
    // The change is (current - baseline) / baseline in percent: 121 against 100 is +21, over a
    // limit of 20, while exactly +20 still passes. An improvement has to pass the same limit
    // downwards.
    const Case cases[] = {
        {"over the threshold", 100, 121, 20, Verdict::Regression, 21},
        {"at the threshold", 100, 120, 20, Verdict::Ok, 20},
        {"under minus the threshold", 100, 79, 20, Verdict::Improvement, -21},
        {"no threshold", 100, 500, std::nullopt, Verdict::Reported, 400},
        {"zero baseline, more", 0, 1, 10, Verdict::Regression, std::nullopt},
        {"zero baseline, equal", 0, 0, 10, Verdict::Ok, std::nullopt},
        {"zero baseline, reported", 0, 5, std::nullopt, Verdict::Reported, std::nullopt},
        {"no current value", 100, std::nullopt, 10, Verdict::Unavailable, std::nullopt},
        {"no baseline value", std::nullopt, 100, std::nullopt, Verdict::Unavailable, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MetricRow row = compare_metric("m", MetricUnit::Micros, c.baseline, c.current, c.threshold);
        EXPECT_EQ(row.verdict, c.verdict);
        // Asserted and not just expected, because the next step reads the value and must not do so
        // when there is none.
        ASSERT_EQ(row.delta_percent.has_value(), c.delta.has_value());
        if (c.delta) {
            EXPECT_NEAR(*row.delta_percent, *c.delta, 1e-9);
        }
    }
}

TEST(CheckBaselineFile, AnUnreadableFileLeavesItToTheGate) {
    test::TempDir dir;
    const BenchStats stats = bench_stats(sample_run(), 2);
    const auto missing = dir.path() / "missing.json";
    const BaselineCheck loose = check_baseline_file(stats, missing, BenchGate::Loose);
    // The message gives the path and the system's reason, then says that no comparison follows, so
    // a mistyped name can be seen even though the loose gate lets the run pass.
    EXPECT_EQ(loose.text, "[bench] could not read baseline " + missing.string() +
                              ": No such file or directory (os error 2)\n[bench] no baseline to compare against\n");
    EXPECT_FALSE(loose.gate_failed);
    EXPECT_TRUE(check_baseline_file(stats, missing, BenchGate::Strict).gate_failed);

    // The byte 0xff can't occur in UTF-8, so the file is turned down as text before its JSON is
    // looked at.
    test::write_text(dir.path() / "bad.json", "{\"avg_total_us\":\xff}");
    EXPECT_NE(check_baseline_file(stats, dir.path() / "bad.json", BenchGate::Loose).text.find(": stream did not contain valid UTF-8\n"),
              std::string::npos);
    // A folder in place of a file ends like a missing one, with a message and no comparison.
    EXPECT_NE(check_baseline_file(stats, dir.path(), BenchGate::Loose).text.find("[bench] no baseline to compare against\n"),
              std::string::npos);

    // A readable file takes the normal path: its text starts with the comparison's heading, and a
    // run against itself passes even the strict gate.
    test::write_text(dir.path() / "b.json", write_bench_json(stats));
    const BaselineCheck read = check_baseline_file(stats, dir.path() / "b.json", BenchGate::Strict);
    EXPECT_FALSE(read.gate_failed) << read.text;
    EXPECT_TRUE(read.text.starts_with("BASELINE COMPARISON — gate: strict (")) << read.text;
}

}  // namespace
}  // namespace quorvane::desktop

#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a benchmark run's frames add up to: the statistics, the boxed report a person reads, the
// one-line JSON summary a script reads (also the baseline file), and the comparison with a saved
// baseline under a regression gate. Pure functions over samples and texts; no App.
namespace quorvane::desktop {

enum class BenchGate { Loose, Strict };

// One frame of the warm-up and measured loop.
struct BenchSample {
    uint32_t frame = 0;      // counted from 0 across warm-up and measured frames
    uint64_t update_us = 0;  // the frame step
    uint64_t render_us = 0;  // the offscreen render
    uint64_t total_us = 0;   // update_us + render_us
    std::optional<uint64_t> gpu_nanos;  // this frame's GPU time; with timestamps only
    std::optional<uint64_t> gpu_seq;    // that measurement's sequence number
    std::optional<uint64_t> gpu_bytes;  // the renderer's estimate; with a GPU state only
    std::optional<uint64_t> cpu_bytes;  // resident set; absent when the counters cannot be read
    uint64_t guest_mem_bytes = 0;
    uint32_t op_count = 0;
};

struct BenchStats {
    uint32_t frames = 0;
    uint32_t warmup = 0;
    double avg_total_us = 0;
    uint64_t p50_us = 0, p95_us = 0, p99_us = 0, max_us = 0, min_us = 0;
    double avg_update_us = 0, avg_render_us = 0;
    double effective_fps = 0;
    std::optional<double> gpu_avg_ns;
    std::optional<uint64_t> gpu_p99_ns;
    std::optional<double> gpu_bytes_avg;
    std::optional<uint64_t> gpu_bytes_peak;
    std::optional<double> cpu_bytes_avg;
    std::optional<uint64_t> cpu_bytes_peak;
    std::optional<double> guest_mem_avg_bytes;
    std::optional<uint64_t> guest_mem_peak_bytes;
    std::optional<double> op_count_avg;
    std::optional<uint32_t> op_count_peak;
};

// The element at round((count − 1) × p / 100), halves away from zero, clamped to the last;
// nothing for an empty list.
std::optional<uint64_t> percentile(std::span<const uint64_t> sorted, double p);

// Over the samples whose frame index is at least `warmup`. Each GPU measurement counts once,
// however many frames report its sequence number; sequence number 0 is no measurement.
BenchStats bench_stats(std::span<const BenchSample>, uint32_t warmup);

// The boxed report: 31 lines, each ending in a line feed, 52 characters wide unless a value
// overflows its field.
std::string bench_report(const BenchStats&);

// The summary line, without a line feed: keys in a fixed order, no spaces, absent values null.
std::string write_bench_json(const BenchStats&);

// A baseline's flat JSON object of numbers and nulls: a later key replaces an earlier one, a
// member that is neither a number nor null (a quoted number, say) is skipped, and text that is
// no JSON object gives nothing.
std::map<std::string, std::optional<double>> read_bench_baseline(std::string_view text);

// The gate's threshold in percent for a metric; nothing when the metric is only reported.
std::optional<double> gate_threshold(BenchGate, std::string_view metric);
std::string_view gate_label(BenchGate);

enum class MetricUnit { Micros, Nanos, Bytes, Count, Fps };
enum class Verdict { Ok, Improvement, Regression, Unavailable, Reported };

struct MetricRow {
    std::string name;
    MetricUnit unit = MetricUnit::Count;
    std::optional<double> baseline;
    std::optional<double> current;
    std::optional<double> threshold;
    std::optional<double> delta_percent;  // only against a baseline above 0
    Verdict verdict = Verdict::Reported;
};
MetricRow compare_metric(std::string_view name, MetricUnit, std::optional<double> baseline,
                         std::optional<double> current, std::optional<double> threshold);

// A value in its unit's format ("1.23ms", "4.0mb", "17"), or "unavailable".
std::string format_metric(MetricUnit, std::optional<double> value);

struct BaselineCheck {
    std::string text;          // what goes to stderr, whole lines
    bool gate_failed = false;
};
// The comparison of `current` with the baseline text: the heading, the 17 rows and, when a
// gated row regressed or is unavailable, the regression line. A baseline without a usable
// avg_total_us gives its one line instead, and fails only the strict gate.
BaselineCheck compare_with_baseline(const BenchStats& current, std::string_view baseline_text, BenchGate);
// The same from the baseline file; an unreadable file gives its two lines, and fails only the
// strict gate.
BaselineCheck check_baseline_file(const BenchStats& current, const std::filesystem::path&, BenchGate);

}  // namespace quorvane::desktop

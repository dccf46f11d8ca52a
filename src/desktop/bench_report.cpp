/*
 * Turns the samples of a benchmark run into statistics, formats them as a text box and as one JSON
 * line, and judges them against the JSON line of an earlier run. bench_stats comes first;
 * bench_report, write_bench_json and the comparison all read the BenchStats it returns. A value
 * that was not measured stays an empty optional: it prints as unavailable, is written as null and
 * compares as Verdict::Unavailable. The comparison depends on the key names write_bench_json emits
 * and on the metric names in gate_threshold. A bad baseline yields a text and a gate result, not
 * an error.
 */
#include "desktop/bench_report.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>

#include "core/read_file.h"
#include "core/result.h"
#include "core/utf8.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

// The renderer's draw-op cap (past it ops are dropped) and the count past which the text and
// mesh paths fall off their fast batches; the report says how close the game runs to both.
constexpr uint32_t draw_op_cap = 8192;
constexpr uint32_t draw_op_cliff = 2047;

// A report line is a box: "║", the text, blanks, "║" as its 52nd character.
constexpr size_t report_inner_width = 51;
// A corner, 50 pieces and a corner make 52 characters, the same as a line padded to 51 (its
// opening "║" included) plus the closing "║".
constexpr size_t report_border_width = 50;

// A baseline is one summary line of a few hundred bytes.
constexpr uint64_t max_baseline_file_bytes = uint64_t{1} << 20;

constexpr std::string_view unusable_reason = "no usable avg_total_us in baseline";

std::string pad_right(std::string_view text, size_t width) {
    std::string out(text);
    // Width in characters, not bytes: the box and the arrows are several bytes each.
    for (size_t n = core::utf8_char_count(text); n < width; ++n) out.push_back(' ');
    return out;
}

std::string pad_left(std::string_view text, size_t width) {
    std::string out;
    // Width in characters, not bytes: the box and the arrows are several bytes each.
    for (size_t n = core::utf8_char_count(text); n < width; ++n) out.push_back(' ');
    out += text;
    return out;
}

std::string repeat(std::string_view piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// A value wider than its field pushes the closing "║" out; nothing is cut.
std::string box_line(std::string_view text) {
    return pad_right(fmt::format("║{}", text), report_inner_width) + "║\n";
}

std::string border(std::string_view left, std::string_view right) {
    return fmt::format("{}{}{}\n", left, repeat("═", report_border_width), right);
}

template <typename T>
std::optional<double> as_double(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
}

// Running sum, peak and count for values that a sample may lack. With nothing added, mean and max
// are empty, not 0. The 64-bit sum has ample room: a million samples of 8 GiB add up to about
// 8.6e15, against a limit of about 1.8e19.
struct Series {
    uint64_t sum = 0;
    uint64_t peak = 0;
    uint64_t count = 0;
    void add(uint64_t v) {
        sum += v;
        peak = count == 0 ? v : std::max(peak, v);
        ++count;
    }
    std::optional<double> mean() const {
        if (count == 0) return std::nullopt;
        return static_cast<double>(sum) / static_cast<double>(count);
    }
    std::optional<uint64_t> max() const {
        if (count == 0) return std::nullopt;
        return peak;
    }
};

// A baseline's number as an unsigned integer: rounded, saturated at both ends, NaN as 0.
uint64_t round_clamp_u64(double value) {
    if (std::isnan(value)) return 0;
    // Halves round away from zero, so 2.5 becomes 3; -0.4 ends as 0 through the test below.
    const double rounded = std::round(value);
    if (rounded <= 0) return 0;
    // The constant is 2^64, which a double holds exactly; the largest uint64_t does not fit one.
    // Converting a double this large to uint64_t is undefined, so it is caught before the cast.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(rounded);
}

std::string_view verdict_word(Verdict verdict) {
    switch (verdict) {
        case Verdict::Ok: return "OK";
        case Verdict::Improvement: return "IMPROVEMENT";
        case Verdict::Regression: return "REGRESSION";
        case Verdict::Unavailable: return "UNAVAILABLE";
        case Verdict::Reported: return "";
    }
    return "";
}

// With a baseline of 10,000 µs, a current 11,500 and a threshold of 10, the line shows 10.00ms →
// 11.50ms, +15.0%, gate +10% and REGRESSION. A missing percentage shows as a dash, and a missing
// threshold as `reported`.
std::string comparison_line(const MetricRow& row) {
    std::string delta = row.delta_percent ? fmt::format("{:+.1f}%", *row.delta_percent) : std::string("—");
    std::string gate = row.threshold ? fmt::format("gate +{:.0f}%", *row.threshold) : std::string("reported");
    return fmt::format("  {} {} → {}  {}  {} {}\n", pad_right(row.name, 21),
                       pad_left(format_metric(row.unit, row.baseline), 12),
                       pad_left(format_metric(row.unit, row.current), 12), pad_left(delta, 8), pad_right(gate, 12),
                       verdict_word(row.verdict));
}

// Having nothing to compare with fails the strict gate and passes the loose one.
BaselineCheck unusable_baseline(std::string text, BenchGate gate) {
    return {std::move(text), gate == BenchGate::Strict};
}

Result<std::string> read_text_file(const fs::path& path) {
    core::ReadFileFailure why;
    auto text = core::read_utf8_file(path, max_baseline_file_bytes, &why);
    if (text.ok()) return text;
    if (why.cause == core::ReadFileFailure::Cause::TooLarge)
        return Error::msg("file is larger than {} bytes", max_baseline_file_bytes);
    if (why.err != 0) return Error(os_error_text(why.err));
    return std::move(text).error();
}

}  // namespace

// Picks an actual sample by nearest rank and does not interpolate; the input must be sorted
// ascending. For 10 values, p = 50 gives 9 × 50 / 100 = 4.5, rounded to index 5, and p = 95 gives
// 8.55, index 9, the largest.
std::optional<uint64_t> percentile(std::span<const uint64_t> sorted, double p) {
    if (sorted.empty()) return std::nullopt;
    const double position = std::round(static_cast<double>(sorted.size() - 1) * p / 100.0);
    const size_t index = position <= 0 ? 0 : std::min(static_cast<size_t>(position), sorted.size() - 1);
    return sorted[index];
}

BenchStats bench_stats(std::span<const BenchSample> samples, uint32_t warmup) {
    BenchStats stats;
    stats.warmup = warmup;
    std::vector<uint64_t> totals;
    std::vector<uint64_t> gpu_series;
    uint64_t update_sum = 0;
    uint64_t render_sum = 0;
    // GPU and host memory can be missing from a sample, so their means divide by the samples that
    // had a value, not by the number of frames.
    Series gpu_bytes, cpu_bytes, guest_mem, ops;
    // Holds just the last sequence number counted, so a repeat is recognised when no other number
    // was counted in between. Number 0 is not counted.
    std::optional<uint64_t> last_gpu_seq;
    for (const BenchSample& s : samples) {
        if (s.frame < warmup) continue;
        totals.push_back(s.total_us);
        update_sum += s.update_us;
        render_sum += s.render_us;
        // Each measurement counts once, however many samples carry it.
        if (s.gpu_nanos && s.gpu_seq && *s.gpu_seq != 0 && s.gpu_seq != last_gpu_seq) {
            gpu_series.push_back(*s.gpu_nanos);
            last_gpu_seq = s.gpu_seq;
        }
        if (s.gpu_bytes) gpu_bytes.add(*s.gpu_bytes);
        if (s.cpu_bytes) cpu_bytes.add(*s.cpu_bytes);
        guest_mem.add(s.guest_mem_bytes);
        ops.add(s.op_count);
    }
    // With no measured frame the statistics keep their defaults apart from the warm-up. The
    // divisions and the dereferenced percentiles below need at least one total.
    if (totals.empty()) return stats;

    const double n = static_cast<double>(totals.size());
    stats.frames = static_cast<uint32_t>(totals.size());
    uint64_t total_sum = 0;
    for (uint64_t t : totals) total_sum += t;
    stats.avg_total_us = static_cast<double>(total_sum) / n;
    std::sort(totals.begin(), totals.end());
    stats.p50_us = *percentile(totals, 50);
    stats.p95_us = *percentile(totals, 95);
    stats.p99_us = *percentile(totals, 99);
    stats.max_us = totals.back();
    stats.min_us = totals.front();
    stats.avg_update_us = static_cast<double>(update_sum) / n;
    stats.avg_render_us = static_cast<double>(render_sum) / n;
    // Derived from update plus render alone: an average of 20,000 µs gives 50. Time spent between
    // frames is left out, so it can be higher than the wall-clock rate run_bench prints.
    stats.effective_fps = stats.avg_total_us > 0 ? 1'000'000.0 / stats.avg_total_us : 0.0;

    if (!gpu_series.empty()) {
        uint64_t sum = 0;
        for (uint64_t v : gpu_series) sum += v;
        stats.gpu_avg_ns = static_cast<double>(sum) / static_cast<double>(gpu_series.size());
        std::sort(gpu_series.begin(), gpu_series.end());
        stats.gpu_p99_ns = percentile(gpu_series, 99);
    }
    stats.gpu_bytes_avg = gpu_bytes.mean();
    stats.gpu_bytes_peak = gpu_bytes.max();
    stats.cpu_bytes_avg = cpu_bytes.mean();
    stats.cpu_bytes_peak = cpu_bytes.max();
    stats.guest_mem_avg_bytes = guest_mem.mean();
    stats.guest_mem_peak_bytes = guest_mem.max();
    stats.op_count_avg = ops.mean();
    if (auto peak = ops.max()) stats.op_count_peak = static_cast<uint32_t>(*peak);
    return stats;
}

// The value is in the metric's own unit: 16,667 µs becomes 16.67ms and 2,345,678 ns becomes
// 2.346ms. The suffix mb stands for 1,048,576 bytes.
std::string format_metric(MetricUnit unit, std::optional<double> value) {
    if (!value) return "unavailable";
    switch (unit) {
        case MetricUnit::Micros: return fmt::format("{:.2f}ms", *value / 1'000.0);
        case MetricUnit::Nanos: return fmt::format("{:.3f}ms", *value / 1'000'000.0);
        case MetricUnit::Bytes: return fmt::format("{:.1f}mb", *value / 1'048'576.0);
        case MetricUnit::Count:
        case MetricUnit::Fps: return fmt::format("{:.0f}", *value);
    }
    return "unavailable";
}

std::string bench_report(const BenchStats& s) {
    const std::string separator = border("╠", "╣");
    auto ms = [](uint64_t us) { return static_cast<double>(us) / 1'000.0; };
    // The cap is tested before the cliff because a count at the cap is past both. A peak of 2047
    // already counts as over the cliff; 2000 leaves 47 ops. The subtraction cannot wrap, as it is
    // reached only below the cliff.
    std::string note;
    if (!s.op_count_peak)
        note = "op count not recorded";
    else if (*s.op_count_peak >= draw_op_cap)
        note = fmt::format("AT the {}-op cap: ops were DROPPED", draw_op_cap);
    else if (*s.op_count_peak >= draw_op_cliff)
        note = fmt::format("OVER the {}-op text/mesh cliff", draw_op_cliff);
    else
        note = fmt::format("{} ops of headroom to the cliff", draw_op_cliff - *s.op_count_peak);
    // Labels are 11 characters with their blanks, which keeps the columns aligned: 4 blanks, 11,
    // 12, 3 and 12 make 42 characters inside the box.
    auto pair = [](std::string_view label, MetricUnit unit, std::optional<double> avg, std::optional<double> peak) {
        return box_line(fmt::format("    {}{} / {}", label, pad_left(format_metric(unit, avg), 12),
                                    pad_left(format_metric(unit, peak), 12)));
    };

    std::string out;
    out += border("╔", "╗");
    out += box_line(fmt::format("  BENCHMARK: {}", pad_right("mod benchmark", 37)));
    out += separator;
    out += box_line(fmt::format("  Frames measured: {:>6} (warmup: {:>4})", s.frames, s.warmup));
    out += box_line(fmt::format("  Effective FPS:   {:>10.1f}", s.effective_fps));
    out += separator;
    out += box_line("  Total (update + render):");
    out += box_line(fmt::format("    avg:  {:>8.2f}ms", s.avg_total_us / 1'000.0));
    const std::array<std::pair<std::string_view, uint64_t>, 5> spread = {
        {{"p50:", s.p50_us}, {"p95:", s.p95_us}, {"p99:", s.p99_us}, {"max:", s.max_us}, {"min:", s.min_us}}};
    for (const auto& [label, value] : spread) out += box_line(fmt::format("    {}  {:>8.2f}ms", label, ms(value)));
    out += separator;
    out += box_line("  Breakdown:");
    out += box_line(fmt::format("    update avg: {:>8.2f}ms", s.avg_update_us / 1'000.0));
    out += box_line(fmt::format("    render avg: {:>8.2f}ms", s.avg_render_us / 1'000.0));
    out += separator;
    out += box_line("  GPU time (hardware timestamps):");
    out += box_line(fmt::format("    avg: {}", pad_left(format_metric(MetricUnit::Nanos, s.gpu_avg_ns), 14)));
    out += box_line(fmt::format("    p99: {}", pad_left(format_metric(MetricUnit::Nanos, as_double(s.gpu_p99_ns)), 14)));
    out += separator;
    out += box_line("  Memory (avg / peak):");
    out += pair("gpu:       ", MetricUnit::Bytes, s.gpu_bytes_avg, as_double(s.gpu_bytes_peak));
    out += pair("host rss:  ", MetricUnit::Bytes, s.cpu_bytes_avg, as_double(s.cpu_bytes_peak));
    out += pair("guest mem: ", MetricUnit::Bytes, s.guest_mem_avg_bytes, as_double(s.guest_mem_peak_bytes));
    out += separator;
    out += box_line(fmt::format("  Draw ops per frame (avg / peak of {:>5}):", draw_op_cap));
    out += pair("ops:       ", MetricUnit::Count, s.op_count_avg, as_double(s.op_count_peak));
    out += box_line(fmt::format("    {}", pad_right(note, 44)));
    out += border("╚", "╝");
    return out;
}

// Missing values are written as null, so each key is present in every summary.
// compare_with_baseline looks the keys up by these names, so renaming one here without changing it
// there makes the value count as missing. The doubled braces are how fmt writes a literal brace.
std::string write_bench_json(const BenchStats& s) {
    // Averages keep one decimal, so a saved one can differ by up to 0.05 from the measured value.
    // Peaks are written whole, which matters because the strict gate allows some of them no rise
    // at all.
    auto decimal = [](std::optional<double> v) { return v ? fmt::format("{:.1f}", *v) : std::string("null"); };
    auto integer = [](auto v) { return v ? fmt::format("{}", *v) : std::string("null"); };
    return fmt::format(
        "{{\"frames\":{},\"warmup\":{},\"avg_total_us\":{:.1f},\"p50_us\":{},\"p95_us\":{},\"p99_us\":{},"
        "\"max_us\":{},\"min_us\":{},\"avg_update_us\":{:.1f},\"avg_render_us\":{:.1f},\"effective_fps\":{:.1f},"
        "\"gpu_avg_ns\":{},\"gpu_p99_ns\":{},\"gpu_bytes_avg\":{},\"gpu_bytes_peak\":{},\"cpu_bytes_avg\":{},"
        "\"cpu_bytes_peak\":{},\"guest_mem_avg_bytes\":{},\"guest_mem_peak_bytes\":{},\"op_count_avg\":{},"
        "\"op_count_peak\":{}}}",
        s.frames, s.warmup, s.avg_total_us, s.p50_us, s.p95_us, s.p99_us, s.max_us, s.min_us, s.avg_update_us,
        s.avg_render_us, s.effective_fps, decimal(s.gpu_avg_ns), integer(s.gpu_p99_ns), decimal(s.gpu_bytes_avg),
        integer(s.gpu_bytes_peak), decimal(s.cpu_bytes_avg), integer(s.cpu_bytes_peak),
        decimal(s.guest_mem_avg_bytes), integer(s.guest_mem_peak_bytes), decimal(s.op_count_avg),
        integer(s.op_count_peak));
}

// Text that is not valid JSON, or whose top level is not an object, gives an empty map; the caller
// then finds no avg_total_us and reports the baseline as unusable. Strings, booleans, arrays and
// objects under a key are skipped.
std::map<std::string, std::optional<double>> read_bench_baseline(std::string_view text) {
    std::map<std::string, std::optional<double>> values;
    const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return values;
    for (const auto& [key, value] : doc.items()) {
        if (key.empty()) continue;
        if (value.is_null()) values[key] = std::nullopt;
        else if (value.is_number()) values[key] = value.get<double>();
    }
    return values;
}

// An empty threshold means the metric is shown but not judged; 0 means any rise fails. Under the
// strict gate a peak of 1,501 draw ops against 1,500 is a regression, under the loose gate it is
// merely reported.
std::optional<double> gate_threshold(BenchGate gate, std::string_view metric) {
    struct Row {
        std::string_view metric;
        std::optional<double> loose;
        std::optional<double> strict;
    };
    // Frozen: baselines saved by earlier runs are judged by the same numbers.
    static const Row rows[] = {
        {"avg_total_us", 10, 10},       {"p99_total_us", 20, 25},       {"avg_update_us", std::nullopt, 20},
        {"gpu_avg_ns", std::nullopt, 10}, {"cpu_bytes_peak", std::nullopt, 35}, {"gpu_bytes_peak", std::nullopt, 0},
        {"guest_mem_peak_bytes", std::nullopt, 0}, {"op_count_peak", std::nullopt, 0},
    };
    // The names are those of the report rows, such as p99_total_us, not the JSON keys, such as
    // p99_us. A name without a row falls through and is not gated.
    for (const Row& row : rows)
        if (row.metric == metric) return gate == BenchGate::Strict ? row.strict : row.loose;
    return std::nullopt;
}

// Written by hand from the table in gate_threshold; change both together.
std::string_view gate_label(BenchGate gate) {
    return gate == BenchGate::Strict ? "strict (10%/25%, update 20%, gpu 10%, rss 35%, peaks 0%)" : "loose (10%/20%)";
}

// A rise counts as worse, so a metric where more is better must come without a threshold, as
// effective_fps does.
MetricRow compare_metric(std::string_view name, MetricUnit unit, std::optional<double> baseline,
                         std::optional<double> current, std::optional<double> threshold) {
    MetricRow row{std::string(name), unit, baseline, current, threshold, std::nullopt, Verdict::Reported};
    if (!baseline || !current) {
        row.verdict = Verdict::Unavailable;
        return row;
    }
    // From 200 to 221 is +10.5%, a regression at threshold 10; 220 is exactly at the threshold and
    // still OK; 179 is -10.5%, an improvement.
    if (*baseline > 0) {
        const double delta = (*current - *baseline) / *baseline * 100.0;
        row.delta_percent = delta;
        if (threshold) row.verdict = delta > *threshold ? Verdict::Regression
                                     : delta < -*threshold ? Verdict::Improvement
                                                           : Verdict::Ok;
        return row;
    }
    // A baseline of 0 has no percentage, so the delta stays empty and any rise above it is a
    // regression, whatever the threshold.
    if (threshold) row.verdict = *current > *baseline ? Verdict::Regression : Verdict::Ok;
    return row;
}

BaselineCheck compare_with_baseline(const BenchStats& cur, std::string_view baseline_text, BenchGate gate) {
    const auto values = read_bench_baseline(baseline_text);
    auto get = [&](std::string_view key) -> std::optional<double> {
        auto it = values.find(std::string(key));
        return it == values.end() ? std::nullopt : it->second;
    };
    auto rounded = [&](std::string_view key) -> std::optional<double> {
        auto v = get(key);
        if (!v) return std::nullopt;
        return static_cast<double>(round_clamp_u64(*v));
    };
    const std::optional<double> avg_total = get("avg_total_us");
    // The negated test also refuses a NaN, and it keeps the frame rate computed below from
    // dividing by zero.
    if (!avg_total || !(*avg_total > 0))
        return unusable_baseline(fmt::format("[bench] baseline file has no valid data: {}\n", unusable_reason), gate);

    std::optional<double> op_peak;
    if (auto v = get("op_count_peak")) op_peak = static_cast<double>(static_cast<uint32_t>(round_clamp_u64(*v)));
    std::optional<double> fps = get("effective_fps");
    // A baseline without a frame rate gets one from its average: 12,500 µs gives 80.
    if (!fps) fps = 1'000'000.0 / *avg_total;

    struct Input {
        std::string_view name;
        std::optional<double> baseline;
        std::optional<double> current;
        MetricUnit unit;
    };
    // Missing update, render and total-time percentile entries become 0, so with a threshold any
    // positive current value is a regression. Missing GPU, memory and op entries stay empty and
    // come out as Unavailable.
    const Input inputs[] = {
        {"avg_total_us", avg_total, cur.avg_total_us, MetricUnit::Micros},
        {"p50_total_us", static_cast<double>(round_clamp_u64(get("p50_us").value_or(0))), static_cast<double>(cur.p50_us), MetricUnit::Micros},
        {"p95_total_us", static_cast<double>(round_clamp_u64(get("p95_us").value_or(0))), static_cast<double>(cur.p95_us), MetricUnit::Micros},
        {"p99_total_us", static_cast<double>(round_clamp_u64(get("p99_us").value_or(0))), static_cast<double>(cur.p99_us), MetricUnit::Micros},
        {"avg_update_us", get("avg_update_us").value_or(0), cur.avg_update_us, MetricUnit::Micros},
        {"avg_render_us", get("avg_render_us").value_or(0), cur.avg_render_us, MetricUnit::Micros},
        {"gpu_avg_ns", get("gpu_avg_ns"), cur.gpu_avg_ns, MetricUnit::Nanos},
        {"gpu_p99_ns", rounded("gpu_p99_ns"), as_double(cur.gpu_p99_ns), MetricUnit::Nanos},
        {"gpu_bytes_avg", get("gpu_bytes_avg"), cur.gpu_bytes_avg, MetricUnit::Bytes},
        {"gpu_bytes_peak", rounded("gpu_bytes_peak"), as_double(cur.gpu_bytes_peak), MetricUnit::Bytes},
        {"cpu_bytes_avg", get("cpu_bytes_avg"), cur.cpu_bytes_avg, MetricUnit::Bytes},
        {"cpu_bytes_peak", rounded("cpu_bytes_peak"), as_double(cur.cpu_bytes_peak), MetricUnit::Bytes},
        {"guest_mem_avg_bytes", get("guest_mem_avg_bytes"), cur.guest_mem_avg_bytes, MetricUnit::Bytes},
        {"guest_mem_peak_bytes", rounded("guest_mem_peak_bytes"), as_double(cur.guest_mem_peak_bytes), MetricUnit::Bytes},
        {"op_count_avg", get("op_count_avg"), cur.op_count_avg, MetricUnit::Count},
        {"op_count_peak", op_peak, as_double(cur.op_count_peak), MetricUnit::Count},
        {"effective_fps", fps, cur.effective_fps, MetricUnit::Fps},
    };

    BaselineCheck check;
    check.text = fmt::format("BASELINE COMPARISON — gate: {}\n", gate_label(gate));
    for (const Input& in : inputs) {
        // Frame rate follows from the average; gating both would count one regression twice.
        const std::optional<double> threshold =
            in.name == "effective_fps" ? std::nullopt : gate_threshold(gate, in.name);
        MetricRow row = compare_metric(in.name, in.unit, in.baseline, in.current, threshold);
        // A gated metric that cannot be compared fails too. Under the strict gate a run without
        // GPU times therefore fails, while the loose gate just shows them as unavailable.
        if (row.threshold && (row.verdict == Verdict::Regression || row.verdict == Verdict::Unavailable))
            check.gate_failed = true;
        check.text += comparison_line(row);
    }
    if (check.gate_failed) check.text += "PERFORMANCE REGRESSION DETECTED\n";
    return check;
}

// An unreadable file ends in a message and a gate result, so run_bench carries on and still writes
// its summary.
BaselineCheck check_baseline_file(const BenchStats& current, const fs::path& path, BenchGate gate) {
    auto text = read_text_file(path);
    if (!text.ok())
        return unusable_baseline(fmt::format("[bench] could not read baseline {}: {}\n[bench] no baseline to compare against\n",
                                             path.string(), text.error().message()),
                                 gate);
    return compare_with_baseline(current, *text, gate);
}

}  // namespace quorvane::desktop

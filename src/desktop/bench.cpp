/*
 * Runs the loaded game headless for a fixed number of frames and times the update and render of
 * each. run_bench sets up the mods and the GPU, lets settle_assets render until texture loads calm
 * down or its limits run out, then fills one BenchSample per frame. GPU times can arrive after
 * later frames, so they are matched to samples during the loop and once more after it. The samples
 * then go to the CSV and to bench_stats, whose result feeds the report, the saved baseline and the
 * gate. A failed gate changes only the exit status.
 */
#include "desktop/bench.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <ostream>
#include <system_error>
#include <thread>
#include <vector>

#include "core/atomic_file.h"
#include "core/bytes.h"
#include "desktop/numbers.h"
#include "host/guest_world.h"
#include "shell/app.h"
#include "shell/frame.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

// Every warm-up and measured frame keeps a sample, reserved before the loop so the loop never
// allocates; this many at about a hundred bytes each is the most a run may ask for.
constexpr uint64_t max_bench_total_frames = 1'000'000;
// Progress lines every this many frames.
constexpr uint32_t progress_every_frames = 100;
// The longest the report waits for the GPU times of the last frames.
constexpr std::chrono::milliseconds last_gpu_times_wait{5000};

// The fraction is dropped, so 1,999 ns counts as 1. A negative duration would wrap, so callers
// subtract the earlier time from the later.
uint64_t whole_micros(BenchClock::duration d) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

double seconds(BenchClock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string cell(const std::optional<uint64_t>& value) { return value ? fmt::format("{}", *value) : std::string(); }

// Create or truncate: a CSV in a folder that does not exist is an error, not a new folder.
Result<void> write_text_file(const fs::path& path, std::string_view text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) return Error(os_error_text(errno ? errno : ENOENT));
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes what is still buffered, so a full disk may show up only here; the check has
    // to come after it.
    file.close();
    if (!file) return Error(os_error_text(errno ? errno : EIO));
    return ok();
}

// One frame as the console runs it: the step, then the offscreen render.
Result<void> step_and_render(shell::App& app) {
    TRY(shell::step_frame(app));
    TRY(shell::render_headless_frame(app, false));
    return ok();
}

}  // namespace

Result<BenchOptions> parse_bench_options(std::span<const std::string> args) {
    BenchOptions options;
    // Text that does not parse gives the fixed default, not the value of an earlier flag:
    // `--frames 50 --frames x` ends at 600. The defaults passed below repeat those in BenchOptions
    // and must stay equal to them.
    auto number = [](const std::string& value, uint32_t fallback) { return parse_u32(value).value_or(fallback); };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        const bool has_value = i + 1 < args.size();
        if (flag == "--gate") {
            if (!has_value) return Error::msg("--gate: expected `strict` or `loose`, got nothing");
            const std::string& value = args[++i];
            if (value == "strict")
                options.gate = BenchGate::Strict;
            else if (value == "loose")
                options.gate = BenchGate::Loose;
            else
                return Error::msg("--gate: expected `strict` or `loose`, got '{}'", value);
            continue;
        }
        const bool recognised = flag == "--frames" || flag == "--warmup" || flag == "--baseline" || flag == "--save" ||
                                flag == "--screenshot" || flag == "--screenshot-interval";
        // An unknown argument is skipped alone and the next one is examined as a flag. A
        // recognised flag takes whatever follows, even another flag: `--save --frames 10` saves to
        // a file named `--frames`.
        if (!recognised || !has_value) continue;
        const std::string& value = args[++i];
        if (flag == "--frames") options.frames = number(value, 600);
        if (flag == "--warmup") options.warmup = number(value, 60);
        if (flag == "--baseline") options.baseline = value;
        if (flag == "--save") options.save = value;
        if (flag == "--screenshot") options.screenshot = value;
        if (flag == "--screenshot-interval") options.screenshot_interval = number(value, 100);
    }
    if (options.screenshot && options.screenshot_interval == 0)
        return Error::msg("--screenshot-interval must be at least 1");
    // Widened before adding, because two 32-bit counts could wrap to a small sum and pass the
    // limit. run_bench adds them again in 32 bits and relies on this check.
    const uint64_t total = uint64_t{options.warmup} + options.frames;
    if (total > max_bench_total_frames)
        return Error::msg("--warmup and --frames add up to {} frames; the limit is {}", total, max_bench_total_frames);
    return options;
}

Result<SettleCounts> settle_assets(const SettleCalls& calls) {
    SettleCounts counts;
    const BenchClock::time_point deadline = calls.now() + settle_deadline;
    auto past_deadline = [&] { return calls.now() >= deadline; };
    for (uint32_t round = 0; round < settle_rounds; ++round) {
        // The first frame of a pass counts as following a busy one: two idle frames end it.
        bool previous_idle = false;
        for (uint32_t f = 0; f < settle_pass_max_frames; ++f) {
            // Running out of time ends the pass but not the function: the unchecked tail of each
            // round still runs, so at least 1,200 frames are rendered unless one fails.
            if (past_deadline()) break;
            TRY(calls.frame());
            ++counts.pass_frames[round];
            ++counts.frames;
            shell::QueuedTextures queued = calls.queue();
            if (queued.pending == 0 && queued.ready == 0) {
                // A queue that is idle from the start ends the pass after 2 frames; busy, idle,
                // idle ends it after 3.
                if (previous_idle) break;
                previous_idle = true;
                continue;
            }
            previous_idle = false;
            // Decodes in flight and nothing to apply yet: a frame now would show nothing new.
            // A load that ends without a result (a failed decode) leaves nothing to wait for.
            while (queued.pending > 0 && queued.ready == 0 && !past_deadline()) {
                calls.sleep(settle_wait);
                ++counts.waits;
                queued = calls.queue();
            }
        }
        for (uint32_t f = 0; f < settle_tail_frames; ++f) {
            TRY(calls.frame());
            ++counts.frames;
        }
    }
    return counts;
}

std::string bench_frames_csv(std::span<const BenchSample> samples, uint32_t warmup) {
    std::string out = "frame,update_us,render_us,total_us,gpu_nanos,gpu_seq,gpu_bytes,cpu_bytes,guest_mem_bytes,op_count\n";
    for (const BenchSample& s : samples) {
        // The frame number is tested, not the position, and it is written unchanged: with a
        // warm-up of 60 the first line is frame 60.
        if (s.frame < warmup) continue;
        out += fmt::format("{},{},{},{},{},{},{},{},{},{}\n", s.frame, s.update_us, s.render_us, s.total_us,
                           cell(s.gpu_nanos), cell(s.gpu_seq), cell(s.gpu_bytes), cell(s.cpu_bytes),
                           s.guest_mem_bytes, s.op_count);
    }
    return out;
}

Result<int> run_bench(shell::App& app, const BenchOptions& options, const std::optional<fs::path>& frames_csv,
                      std::ostream& out, std::ostream& err) {
    err << "[bench] initializing...\n" << std::flush;
    TRY(host::init_all_mods(app.world()));
    app.mods_initialised = true;
    err << "[bench] creating headless GPU...\n" << std::flush;
    TRY(app.ensure_headless_gpu());
    if (options.screenshot) {
        std::error_code ec;
        fs::create_directories(*options.screenshot, ec);
        if (ec) return Error(os_error_text(ec));
    }

    err << "[bench] settling assets...\n" << std::flush;
    SettleCalls calls{
        [] { return BenchClock::now(); },
        [&app] { return step_and_render(app); },
        [&app] {
            auto queued = shell::queued_texture_results(app.world());
            return queued.ok() ? *queued : shell::QueuedTextures{};
        },
        [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); },
    };
    TRY(settle_assets(calls));

    const uint32_t total = options.warmup + options.frames;  // capped by parse_bench_options
    err << fmt::format("[bench] running {} frames ({} warmup + {} measured)...\n", total, options.warmup,
                       options.frames)
        << std::flush;
    std::vector<BenchSample> samples;
    // Besides avoiding allocation, this keeps the `sample` reference in the loop valid, since the
    // vector never grows past total.
    samples.reserve(total);
    // Each frame's GPU time is read back frames later; it goes to the sample of its own frame.
    std::vector<uint64_t> drawn_frames;
    // Grows in step with samples: entry k is the app's own frame number for samples[k], while
    // BenchSample::frame counts from 0 within this run.
    drawn_frames.reserve(total);
    uint64_t gpu_seq_seen = 0;
    // Takes the GPU times newer than the last one seen and looks for each one's frame from the
    // newest entry back. A time whose frame is not listed is dropped, though gpu_seq_seen still
    // moves past it.
    auto attribute_gpu_times = [&] {
        for (const shell::GpuTime& t : shell::gpu_times_after(app, gpu_seq_seen)) {
            gpu_seq_seen = t.seq;
            for (size_t k = drawn_frames.size(); k-- > 0;) {
                if (drawn_frames[k] != t.frame) continue;
                samples[k].gpu_nanos = t.ns;
                samples[k].gpu_seq = t.seq;
                break;
            }
        }
    };
    const BenchClock::time_point start = BenchClock::now();
    for (uint32_t i = 0; i < total; ++i) {
        const BenchClock::time_point t0 = BenchClock::now();
        // step_and_render is not used here because t1 has to fall between the two halves.
        TRY(shell::step_frame(app));
        const BenchClock::time_point t1 = BenchClock::now();
        TRY(shell::render_headless_frame(app, false));
        const BenchClock::time_point t2 = BenchClock::now();

        // Read after t2, so this bookkeeping and the screenshot below stay out of the sample's
        // times; they do count in the wall clock.
        const shell::FrameResources resources = shell::process_memory_info(app);
        BenchSample& sample = samples.emplace_back();
        sample.frame = i;
        sample.update_us = whole_micros(t1 - t0);
        sample.render_us = whole_micros(t2 - t1);
        // The sum of two truncated parts can be 1 µs below the true span: 1.6 and 1.6 give 2, not
        // 3.
        sample.total_us = sample.update_us + sample.render_us;
        drawn_frames.push_back(resources.frame);
        attribute_gpu_times();
        sample.gpu_bytes = resources.gpu_bytes;
        sample.cpu_bytes = resources.cpu_bytes;
        sample.guest_mem_bytes = resources.guest_mem_bytes;
        sample.op_count = resources.op_count;

        if (i > 0 && i % progress_every_frames == 0)
            err << fmt::format("[bench] frame {}/{} ({:.0f} fps)\n", i, total, i / seconds(BenchClock::now() - start))
                << std::flush;
        // The warm-up test comes before the subtraction so that it cannot wrap. With a warm-up of
        // 60 and an interval of 100, pictures are taken at frames 60, 160, 260 and so on.
        if (options.screenshot && i >= options.warmup && (i - options.warmup) % options.screenshot_interval == 0) {
            // A missing picture or a failed write loses one screenshot, not the run.
            if (auto png = shell::read_back_headless_png(app))
                (void)core::save_atomic(fs::path(fmt::format("{}/frame_{:05}.png", *options.screenshot, i)), *png);
        }
    }
    // Taken before the wait for the last GPU times, which would otherwise lower the reported rate.
    const double wall = seconds(BenchClock::now() - start);
    shell::collect_gpu_times(app, last_gpu_times_wait);
    attribute_gpu_times();
    err << fmt::format("[bench] done in {:.2f}s ({:.0f} fps wall clock)\n", wall, total / wall) << std::flush;

    if (frames_csv)
        TRY_CTX(write_text_file(*frames_csv, bench_frames_csv(samples, options.warmup)), "writing {}",
                frames_csv->string());

    const BenchStats stats = bench_stats(samples, options.warmup);
    err << bench_report(stats) << std::flush;
    const std::string summary = write_bench_json(stats);
    if (options.save) {
        // Through a staging file: a save that fails keeps the old baseline whole.
        TRY_CTX(core::save_atomic(*options.save, core::text_bytes(summary)), "saving baseline {}", *options.save);
        err << fmt::format("[bench] saved baseline to {}\n", *options.save) << std::flush;
    }
    bool gate_failed = false;
    if (options.baseline) {
        BaselineCheck check = check_baseline_file(stats, *options.baseline, options.gate);
        err << check.text << std::flush;
        gate_failed = check.gate_failed;
    }
    // The summary is the one thing written to `out`, so stdout is a single JSON line. The flush
    // lets the check below see a failed write.
    out << summary << '\n' << std::flush;
    if (!out) return Error::msg("writing stdout failed");
    return gate_failed ? 1 : 0;
}

}  // namespace quorvane::desktop

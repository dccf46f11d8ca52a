#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "core/result.h"
#include "desktop/bench_report.h"
#include "shell/headless_step.h"

// Benchmark mode: what one frame of the loaded game costs, headless. Set-up, asset settling,
// warm-up and measured frames, screenshots and the per-frame CSV; the report, baseline and gate
// of bench_report.h follow. Main thread only.
namespace quorvane::shell {
class App;
}

namespace quorvane::desktop {

struct BenchOptions {
    uint32_t frames = 600;
    uint32_t warmup = 60;
    std::optional<std::string> baseline;
    std::optional<std::string> save;
    std::optional<std::string> screenshot;  // folder; none means no screenshots
    uint32_t screenshot_interval = 100;     // frames between screenshots
    BenchGate gate = BenchGate::Loose;
};

// Walks the arguments from the first: a recognised flag takes the next argument as its value.
// A number that does not parse keeps the default, a repeated flag's last value wins, a flag that
// is the last argument is ignored except --gate, which must be "strict" or "loose". An interval
// of 0 with a screenshot folder is refused: it could never name a frame.
Result<BenchOptions> parse_bench_options(std::span<const std::string> args);

// Settling: up to two rounds, each a pass of at most this many frames that ends after two idle
// frames in a row, then this many frames unchecked; one deadline covers both rounds.
constexpr uint32_t settle_pass_max_frames = 1200;
constexpr uint32_t settle_tail_frames = 600;
constexpr uint32_t settle_rounds = 2;
constexpr std::chrono::seconds settle_deadline{60};
// Between two looks at the texture decoders while loads are in flight and none is ready.
constexpr std::chrono::milliseconds settle_wait{2};

using BenchClock = std::chrono::steady_clock;

// What settling runs on: the clock, one frame (step then render), the texture queue (a poisoned
// lock counts as idle) and a sleep; the run passes the real ones, tests a fake clock.
struct SettleCalls {
    std::function<BenchClock::time_point()> now;
    std::function<Result<void>()> frame;
    std::function<shell::QueuedTextures()> queue;
    std::function<void(std::chrono::milliseconds)> sleep;
};
struct SettleCounts {
    uint32_t pass_frames[settle_rounds] = {0, 0};  // frames of each round's checked pass
    uint32_t frames = 0;                           // every frame, the unchecked ones included
    uint32_t waits = 0;                            // sleeps while decodes were in flight
};
// A frame's error ends settling and is returned.
Result<SettleCounts> settle_assets(const SettleCalls&);

// The benchmark over a built App whose autoload is done: progress on `err`, the report and the
// comparison on `err`, the summary line on `out`. `frames_csv` is where the measured frames go,
// one line each. Returns the exit status: 1 when the gate failed, else 0.
Result<int> run_bench(shell::App&, const BenchOptions&, const std::optional<std::filesystem::path>& frames_csv,
                      std::ostream& out, std::ostream& err);

// "frame,update_us,…" and one line per measured sample; absent values are empty cells.
std::string bench_frames_csv(std::span<const BenchSample>, uint32_t warmup);

}  // namespace quorvane::desktop

#include "shell/console_frames.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <thread>

#include "core/atomic_file.h"
#include "core/root_paths.h"
#include "host/guest_world.h"
#include "host/host_state.h"
#include "gpu/device.h"
#include "gpu/readback.h"
#include "shell/app.h"
#include "shell/headless_step.h"
#include "shell/repl_dispatch.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view default_screenshot_path = "/tmp/quorvane-screenshot.png";
constexpr std::string_view default_raw_screenshot_path = "/tmp/quorvane-raw-screenshot.png";
// The file name a script's screenshot gets inside its output folder when it names none.
constexpr std::string_view job_screenshot_name = "quorvane-screenshot.png";
constexpr std::string_view job_raw_screenshot_name = "quorvane-raw-screenshot.png";
// Longest sleep the headless console hands to the OS; anything longer is as good as forever.
constexpr uint64_t max_console_sleep_ms = uint64_t{1} << 40;

// Holds the pinned clock for the life of a command, so the frames it runs see no time pass.
// Under wall time nothing is taken, and a clock that was unpinned meanwhile is not touched. A
// command of an agent's script that pauses at the end of a slice keeps its hold until it goes on,
// and then takes that hold back instead of a second one.
class ClockHold {
public:
    explicit ClockHold(host::HostState& host, ReplJobLimits* job = nullptr) : m_host(host), m_job(job) {
        if (job && job->progress.clock_held) {
            job->progress.clock_held = false;
            m_taken = true;
            return;
        }
        m_taken = host.clock_pinned;
        if (m_taken) ++m_host.clock_held;
    }
    ~ClockHold() {
        if (m_taken && m_job && m_job->paused) {
            m_job->progress.clock_held = true;
            return;
        }
        if (m_taken && m_host.clock_pinned && m_host.clock_held > 0) --m_host.clock_held;
    }
    ClockHold(const ClockHold&) = delete;
    ClockHold& operator=(const ClockHold&) = delete;

private:
    host::HostState& m_host;
    ReplJobLimits* m_job;
    bool m_taken = false;
};

// A command's progress lasts while it pauses; however else the command ends, it is gone.
class ProgressScope {
public:
    explicit ProgressScope(ReplJobLimits* job) : m_job(job) {}
    ~ProgressScope() {
        if (m_job && !m_job->paused) m_job->progress = {};
    }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    ReplJobLimits* m_job;
};

// Whether the command stops here for this frame: it did some work in the slice, and the slice is
// over. The command then keeps what it needs in the job's progress.
bool pause_here(ReplJobLimits* job, bool worked) {
    if (!job || !worked || !job->slice_spent()) return false;
    job->paused = true;
    return true;
}

// The frames a command may still run: unlimited at the headless console, the batch's
// remainder in an agent's script.
uint64_t frames_allowed(const ReplJobLimits* job, uint64_t wanted) {
    return job ? std::min<uint64_t>(wanted, job->frames_left) : wanted;
}

void spend_frame(ReplJobLimits* job) {
    if (job && job->frames_left > 0) --job->frames_left;
}

std::string budget_exceeded(std::string_view command, uint64_t wanted, const ReplJobLimits& job) {
    return fmt::format("{}: {} frames exceed the {} frames left to this script", command, wanted, job.frames_left);
}

// An agent's script draws its frames offscreen: they show the game without the console, and the
// window goes on showing the console (with the script's progress) between its slices.
bool offscreen_for(const ReplJobLimits* job) { return job != nullptr; }

void render_dropping_errors(App& app, const ReplJobLimits* job) {
    if (app.gpu) (void)render_headless_frame(app, offscreen_for(job));
}

enum class SettleFailure { Deadline, Step, Render, Status, FrameLimit, Budget };

struct SettleResult {
    std::optional<SettleFailure> failure;  // empty: settled
    std::optional<Error> error;            // for Step, Render and Status
    uint32_t frames = 0;                   // frames run
    QueuedTextures last;
};

// Runs frames until no texture decode is pending or waiting for two frames in a row, at most
// `limit` frames (of which the script's budget may allow fewer) and within the wall-clock
// deadline. While loads are in flight and none has finished, it waits for the decoders instead
// of running frames that could not change anything. In an agent's script it may pause at the
// end of a slice (the job's `paused`), and goes on from the job's progress when run again.
SettleResult settle_textures(App& app, uint32_t limit, bool raw, ReplJobLimits* job) {
    CommandProgress own;
    CommandProgress& p = job ? job->progress : own;
    if (!p.started) {
        p.started = true;
        p.frames_allowed = frames_allowed(job, limit);
        p.deadline = SteadyClock::now() + std::chrono::seconds(settle_deadline_seconds);
    }
    SettleResult result;
    result.frames = p.frames_done;
    result.last = {p.pending, p.ready};
    bool worked = false;
    auto fail = [&](SettleFailure failure, std::optional<Error> error = std::nullopt) {
        result.failure = failure;
        result.error = std::move(error);
        return result;
    };
    auto keep = [&] {
        p.frames_done = result.frames;
        p.pending = result.last.pending;
        p.ready = result.last.ready;
        return result;
    };
    for (;;) {
        if (p.waiting) {
            while (result.last.pending > 0 && result.last.ready == 0) {
                if (SteadyClock::now() >= p.deadline) return fail(SettleFailure::Deadline);
                if (pause_here(job, worked)) return keep();
                std::this_thread::sleep_for(std::chrono::milliseconds(decode_wait_ms));
                worked = true;
                auto again = queued_texture_results(app.world());
                if (!again.ok()) return fail(SettleFailure::Status, again.error());
                result.last = *again;
            }
            p.waiting = false;
        }
        const uint32_t frame = result.frames + 1;
        if (frame > limit) return fail(SettleFailure::FrameLimit);
        if (SteadyClock::now() >= p.deadline) return fail(SettleFailure::Deadline);
        if (frame > p.frames_allowed) return fail(SettleFailure::Budget);
        if (pause_here(job, worked)) return keep();
        auto stepped = step_frame(app);
        spend_frame(job);
        result.frames = frame;
        worked = true;
        if (!stepped.ok()) return fail(SettleFailure::Step, stepped.error());
        if (app.gpu) {
            auto rendered = render_headless_frame(app, raw);
            if (!rendered.ok()) return fail(SettleFailure::Render, rendered.error());
        }
        auto counts = queued_texture_results(app.world());
        if (!counts.ok()) return fail(SettleFailure::Status, counts.error());
        result.last = *counts;
        if (result.last.pending == 0 && result.last.ready == 0) {
            if (p.quiet) return result;
            p.quiet = true;
            continue;
        }
        p.quiet = false;
        p.waiting = true;
    }
}

// Steps the command's frames from where it stopped, each rendered (its errors dropped); nothing
// when the slice ended first. A failed step ends the command with its error.
std::optional<Result<void>> step_frames(App& app, uint32_t frames, ReplJobLimits* job) {
    uint32_t done = job ? job->progress.frames_done : 0;
    for (const uint32_t first = done; done < frames; ++done) {
        if (pause_here(job, done > first)) {
            job->progress.frames_done = done;
            return std::nullopt;
        }
        auto stepped = step_frame(app);
        spend_frame(job);
        if (!stepped.ok()) return Result<void>(stepped.error());
        render_dropping_errors(app, job);
    }
    return Result<void>(ok());
}

// Whether a command may start its `wanted` frames: a script's budget is checked once, when the
// command begins, and its frames are spent one by one from then on.
bool starts_within_budget(const ReplJobLimits* job, uint64_t wanted) {
    return !job || job->progress.started || wanted <= job->frames_left;
}

ReplReply run_tick(App& app, uint32_t frames, ReplJobLimits* job) {
    if (!starts_within_budget(job, frames)) return ReplReply::err(budget_exceeded("tick", frames, *job));
    ProgressScope scope(job);
    if (job) job->progress.started = true;
    std::optional<Result<void>> stepped = step_frames(app, frames, job);
    if (!stepped) return {};
    if (!stepped->ok()) return ReplReply::err(fmt::format("tick: {}", stepped->error().message()));
    return ReplReply::ok(fmt::format("tick {} frames", frames));
}

ReplReply run_frames(App& app, uint32_t frames, ReplJobLimits* job) {
    if (!starts_within_budget(job, frames)) return ReplReply::err(budget_exceeded("frames", frames, *job));
    ProgressScope scope(job);
    ClockHold hold(app.host(), job);
    if (job) job->progress.started = true;
    std::optional<Result<void>> stepped = step_frames(app, frames, job);
    if (!stepped) return {};
    if (!stepped->ok()) return ReplReply::err(fmt::format("frames: {}", stepped->error().message()));
    return ReplReply::ok(fmt::format("frames {} (clock held)", frames));
}

ReplReply run_sleep(uint64_t millis, ReplJobLimits* job) {
    if (job && millis > max_job_sleep_ms)
        return ReplReply::err(fmt::format("sleep {} ms: a script may sleep at most {} ms", millis, max_job_sleep_ms));
    if (job && job->slice_end) {
        // The frame never waits: each one looks whether the sleep is over, and the window draws
        // and reads its events meanwhile.
        ProgressScope scope(job);
        if (!job->progress.started) {
            job->progress.started = true;
            job->progress.wake_at = SteadyClock::now() + std::chrono::milliseconds(millis);
        }
        if (SteadyClock::now() < job->progress.wake_at) {
            job->paused = true;
            return {};
        }
        return ReplReply::ok(fmt::format("sleep {} ms", millis));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(millis, max_console_sleep_ms)));
    return ReplReply::ok(fmt::format("sleep {} ms", millis));
}

ReplReply run_settle_assets(App& app, uint32_t max_frames, ReplJobLimits* job) {
    ProgressScope scope(job);
    ClockHold hold(app.host(), job);
    SettleResult settled = settle_textures(app, max_frames, offscreen_for(job), job);
    if (job && job->paused) return {};
    const QueuedTextures& last = settled.last;
    if (!settled.failure)
        return ReplReply::ok(fmt::format("settle-assets {} frames (0 pending, 0 ready)", settled.frames));
    switch (*settled.failure) {
        case SettleFailure::Deadline:
            return ReplReply::err(fmt::format("settle-assets timed out after {} seconds ({} pending, {} ready)",
                                              settle_deadline_seconds, last.pending, last.ready));
        case SettleFailure::Step: return ReplReply::err(fmt::format("settle-assets update: {}", settled.error->message()));
        case SettleFailure::Render: return ReplReply::err(fmt::format("settle-assets render: {}", settled.error->message()));
        case SettleFailure::Status: return ReplReply::err(fmt::format("settle-assets status: {}", settled.error->message()));
        case SettleFailure::FrameLimit:
            return ReplReply::err(fmt::format("settle-assets timed out after {} frames ({} pending, {} ready)",
                                              max_frames, last.pending, last.ready));
        case SettleFailure::Budget:
            return ReplReply::err(
                fmt::format("settle-assets: the script's frame budget ran out after {} frames ({} pending, {} ready)",
                            settled.frames, last.pending, last.ready));
    }
    return ReplReply::err("settle-assets: unknown failure");
}

std::string grid_row(const TextGrid& grid, uint32_t row) {
    std::string text;
    text.reserve(grid.columns);
    for (uint32_t column = 0; column < grid.columns; ++column) {
        const uint64_t index = uint64_t{row} * grid.columns + column;
        char c = ' ';
        if (index < grid.cells.size()) {
            const uint8_t code = grid.cells[index].character;
            if (code >= 32 && code <= 126) c = static_cast<char>(code);
        }
        text.push_back(c);
    }
    return fmt::format("{:2} |{}|", row, text);
}

ReplReply run_show(App& app) {
    const TextGrid grid = read_text_grid(app.world());
    std::string text = fmt::format("[text {}x{} cursor=({},{})]\n", grid.columns, grid.rows, grid.cursor_column,
                                   grid.cursor_row);
    for (uint32_t row = 0; row < grid.rows; ++row) {
        text += grid_row(grid, row);
        text.push_back('\n');
    }
    return ReplReply::ok(text);
}

ReplReply run_line(App& app, uint32_t row) {
    const TextGrid grid = read_text_grid(app.world());
    if (row >= grid.rows) return ReplReply::err(fmt::format("row {} out of range (0..{})", row, grid.rows));
    return ReplReply::ok(grid_row(grid, row));
}

ReplReply run_state(App& app) {
    const TextGrid grid = read_text_grid(app.world());
    const host::HostState& host = app.host();
    const std::string clock = host.clock_pinned
                                  ? fmt::format("step={}us now={}us", host.clock_step_us, host.virtual_time_us)
                                  : std::string("wall");
    const SafeAreaInsets& insets = app.safe_area;
    return ReplReply::ok(fmt::format("cols={} rows={} cursor=({},{}) clock={} safe-area=[{},{},{},{}]", grid.columns,
                                     grid.rows, grid.cursor_column, grid.cursor_row, clock,
                                     format_shortest(insets.top), format_shortest(insets.right),
                                     format_shortest(insets.bottom), format_shortest(insets.left)));
}

// The typed path, or the default: an absolute file at the headless console, a plain name in
// the script's output folder for a job.
Result<fs::path> screenshot_path(const ReplJobLimits* job, const std::optional<std::string>& typed,
                                 std::string_view default_path, std::string_view job_default_name) {
    if (typed) return console_output_path(job, *typed);
    if (job) return console_output_path(job, job_default_name);
    return fs::path(default_path);
}

ReplReply saved_reply(std::string_view what, const fs::path& path, std::vector<uint8_t> png) {
    ReplReply reply = ReplReply::ok(fmt::format("{} saved to {} ({} bytes)", what, path.string(), png.size()));
    reply.png = std::move(png);
    reply.path = path.string();
    return reply;
}

// Paused at the end of a slice (the job's `paused`), it gives nothing yet.
Result<std::vector<uint8_t>> settled_screenshot(App& app, ReplJobLimits* job) {
    ClockHold hold(app.host(), job);
    TRY(app.ensure_headless_gpu());
    // A frame the GPU refused reads back as whatever the target held before: blank, not the
    // frame. Its validation error is the answer instead.
    const bool resumed = job && job->progress.started;
    const uint64_t errors_before = resumed ? job->progress.gpu_errors : gpu::device_errors().count;
    SettleResult settled = settle_textures(app, screenshot_max_frames, /*raw=*/true, job);
    if (job && job->paused) {
        job->progress.gpu_errors = errors_before;
        return std::vector<uint8_t>{};
    }
    const QueuedTextures& last = settled.last;
    if (!settled.failure) {
        auto png = gpu::read_back_frame_png(*app.gpu);
        if (const gpu::DeviceErrors errors = gpu::device_errors(); errors.count != errors_before)
            return Error::msg("the GPU refused the frame: {}", errors.last);
        if (!png) return Error::msg("no headless pixels after render");
        return std::move(*png);
    }
    switch (*settled.failure) {
        case SettleFailure::Deadline:
            return Error::msg("async textures did not settle within {} seconds ({} pending, {} ready)",
                              settle_deadline_seconds, last.pending, last.ready);
        case SettleFailure::Step:
        case SettleFailure::Render:
        case SettleFailure::Status: return std::move(*settled.error);
        case SettleFailure::FrameLimit:
            return Error::msg("async textures did not settle after {} screenshot frames ({} pending, {} ready)",
                              screenshot_max_frames, last.pending, last.ready);
        case SettleFailure::Budget:
            return Error::msg("the script's frame budget ran out after {} screenshot frames ({} pending, {} ready)",
                              settled.frames, last.pending, last.ready);
    }
    return Error::msg("unknown failure");
}

ReplReply run_screenshot(App& app, const std::optional<std::string>& typed, ReplJobLimits* job) {
    // A refused path is known before any frame runs, so it costs the script none.
    auto path = screenshot_path(job, typed, default_screenshot_path, job_screenshot_name);
    if (!path.ok()) return ReplReply::err(fmt::format("screenshot write failed: {}", path.error().message()));
    ProgressScope scope(job);
    auto png = settled_screenshot(app, job);
    if (job && job->paused) return {};
    if (!png.ok()) return ReplReply::err(fmt::format("gpu screenshot failed: {}", png.error().message()));
    auto written = write_console_file(*path, *png);
    if (!written.ok()) return ReplReply::err(fmt::format("screenshot write failed: {}", written.error().message()));
    return saved_reply("screenshot", *path, std::move(*png));
}

Result<std::vector<uint8_t>> raw_screenshot(App& app, ReplJobLimits* job) {
    TRY(app.ensure_headless_gpu());
    auto stepped = step_frame(app);
    spend_frame(job);
    TRY(std::move(stepped));
    TRY(render_headless_frame(app, /*raw=*/true));
    auto png = gpu::read_back_frame_png(*app.gpu);
    if (!png) return Error::msg("no headless pixels");
    return std::move(*png);
}

ReplReply run_raw_screenshot(App& app, const std::optional<std::string>& typed, ReplJobLimits* job) {
    auto path = screenshot_path(job, typed, default_raw_screenshot_path, job_raw_screenshot_name);
    if (!path.ok()) return ReplReply::err(fmt::format("raw-screenshot write failed: {}", path.error().message()));
    if (job && job->frames_left == 0) return ReplReply::err(budget_exceeded("raw-screenshot", 1, *job));
    auto png = raw_screenshot(app, job);
    if (!png.ok()) return ReplReply::err(fmt::format("gpu raw screenshot failed: {}", png.error().message()));
    auto written = write_console_file(*path, *png);
    if (!written.ok()) return ReplReply::err(fmt::format("raw-screenshot write failed: {}", written.error().message()));
    return saved_reply("raw-screenshot", *path, std::move(*png));
}

ReplReply run_clock(App& app, const std::optional<core::ClockSpec>& spec) {
    host::HostState& host = app.host();
    if (spec) {
        host.clock_pinned = true;
        host.virtual_time_us = spec->epoch_us;
        host.clock_step_us = spec->step_us;
        host.clock_held = 0;
        return ReplReply::ok(
            fmt::format("clock pinned: {}us per simulation frame from {}us", spec->step_us, spec->epoch_us));
    }
    host.clock_pinned = false;
    // The next frame's step is the time since this command, not since the last wall-time frame.
    host.last_frame_at = SteadyClock::now();
    return ReplReply::ok("clock off (wall time)");
}

}  // namespace

std::optional<ReplReply> run_frame_command(App& app, const ReplCommand& command, ReplJobLimits* job) {
    using namespace repl;
    const Overloaded run{
        [&](const Tick& c) { return run_tick(app, c.frames, job); },
        [&](const Frames& c) { return run_frames(app, c.frames, job); },
        [&](const Sleep& c) { return run_sleep(c.millis, job); },
        [&](const SettleAssets& c) { return run_settle_assets(app, c.max_frames, job); },
        [&](const Show&) { return run_show(app); },
        [&](const Line& c) { return run_line(app, c.row); },
        [&](const State&) { return run_state(app); },
        [&](const Screenshot& c) { return run_screenshot(app, c.path, job); },
        [&](const RawScreenshot& c) { return run_raw_screenshot(app, c.path, job); },
        [&](const Clock& c) { return run_clock(app, c.spec); },
    };
    return std::visit(
        [&](const auto& c) -> std::optional<ReplReply> {
            if constexpr (is_alternative_of<std::decay_t<decltype(c)>, FrameCommand>) return run(c);
            else return std::nullopt;
        },
        command);
}

void drop_command_progress(App& app, ReplJobLimits& job) {
    host::HostState& host = app.host();
    if (job.progress.clock_held && host.clock_pinned && host.clock_held > 0) --host.clock_held;
    job.progress = {};
    job.paused = false;
}

Result<fs::path> console_output_path(const ReplJobLimits* job, std::string_view typed) {
    if (typed.find('\0') != std::string_view::npos) return Error::msg("a file name may not hold a NUL byte");
    if (!job) return fs::path(typed);
    const fs::path relative(typed);
    if (typed.empty() || relative.has_root_path() || core::has_parent_component(typed)) return Error::msg("'{}' is not a relative name inside the script's output folder", typed);
    if (job->output_dir.empty()) return Error::msg("this script has no output folder");
    // A folder on the way that is a symbolic link could lead the file out of the output folder.
    fs::path at = job->output_dir;
    for (const fs::path& part : relative.parent_path()) {
        if (part == "." || part.empty()) continue;
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return Error::msg("'{}' passes through a symbolic link", typed);
    }
    return (job->output_dir / relative).lexically_normal();
}

Result<void> write_console_file(const fs::path& path, std::span<const uint8_t> bytes) {
    return core::save_atomic(path, bytes);
}

std::string format_shortest(float value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string text = fmt::format("{}", value);
    const size_t e = text.find_first_of("eE");
    if (e == std::string::npos) return text;
    // Spell an exponent form out in plain digits.
    std::string sign;
    std::string mantissa = text.substr(0, e);
    int exponent = 0;
    const char* first = text.data() + e + 1;
    if (*first == '+') ++first;
    std::from_chars(first, text.data() + text.size(), exponent);
    if (!mantissa.empty() && mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    const size_t dot = mantissa.find('.');
    const int integer_digits = static_cast<int>(dot == std::string::npos ? mantissa.size() : dot);
    if (dot != std::string::npos) mantissa.erase(dot, 1);
    const int point = integer_digits + exponent;
    const int digits = static_cast<int>(mantissa.size());
    std::string out;
    if (point <= 0) {
        out = "0." + std::string(static_cast<size_t>(-point), '0') + mantissa;
    } else if (point >= digits) {
        out = mantissa + std::string(static_cast<size_t>(point - digits), '0');
    } else {
        out = mantissa.substr(0, static_cast<size_t>(point)) + "." + mantissa.substr(static_cast<size_t>(point));
    }
    return sign + out;
}

}  // namespace quorvane::shell

#include "shell/repl_jobs.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "host/guest_world.h"
#include "host/host_state.h"
#include "shell/app.h"
#include "shell/console_executor.h"
#include "shell/console_frames.h"
#include "shell/menu_update.h"

namespace quorvane::shell {

namespace {
constexpr std::string_view log_target = "runtime";
}

std::optional<host::PendingReplJob> take_repl_job(host::ReplJobSlot& slot) { return slot.take(); }

namespace {

// Runs the commands from `next` on, adding their replies to `batch`, until they end or a quit
// ends them (true), or the limits' slice does (false). A command paused at the slice's end stays
// `next`, to go on in the next slice.
bool run_batch_part(App& app, std::span<const ReplCommand> commands, size_t& next, ReplReply& batch,
                    ReplJobLimits* limits) {
    bool worked = false;
    while (next < commands.size()) {
        if (limits && worked && limits->slice_spent()) return false;
        if (limits) limits->paused = false;
        ReplReply reply = run_repl_command(app, commands[next], limits);
        worked = true;
        if (limits && limits->paused) return false;
        ++next;
        batch.text += reply.text;
        if (reply.text.empty() || reply.text.back() != '\n') batch.text += '\n';
        if (reply.png) {
            batch.png = std::move(reply.png);
            batch.path = std::move(reply.path);
        }
        if (reply.quit) {
            batch.quit = true;
            return true;
        }
    }
    return true;
}

// While an agent's script runs its slice it has the game to itself, as a player with the console
// closed would: its keys, typing and pointer reach the game (or the games menu), which sees no key
// the user holds, and every guest sees the console closed, so the frames it steps and the pictures
// it takes show no console. The user's console comes back with the next windowed frame, its
// prompt and what was typed into it untouched.
class ConsoleSetAside {
public:
    explicit ConsoleSetAside(App& app) : m_app(app) {
        m_app.world().console_set_aside = true;
        m_app.input.job_keys_shown = true;
    }
    ~ConsoleSetAside() {
        m_app.world().console_set_aside = false;
        m_app.input.job_keys_shown = false;
    }
    ConsoleSetAside(const ConsoleSetAside&) = delete;
    ConsoleSetAside& operator=(const ConsoleSetAside&) = delete;

private:
    App& m_app;
};

// The slot's job as the script under way, or its refusal answered at once; nothing when none waits.
std::unique_ptr<RunningConsoleJob> start_console_job(App& app) {
    host::HostState& state = app.host();
    if (!state.agent || !state.agent->repl_job) return nullptr;
    std::optional<host::PendingReplJob> job = take_repl_job(*state.agent->repl_job);
    if (!job) return nullptr;
    auto started = std::make_unique<RunningConsoleJob>(std::move(job->reply_to), job->deadline);
    if (job->script.size() > host::max_console_script_bytes) {
        started->batch = ReplReply::err(fmt::format("console script is {} bytes; the limit is {}\n", job->script.size(),
                                                    host::max_console_script_bytes));
        return started;
    }
    started->limits.output_dir = console_job_output_dir(state);
    std::error_code ec;
    std::filesystem::create_directories(started->limits.output_dir, ec);
    if (ec) log::warn(log_target, "console job output folder {}: {}", started->limits.output_dir.string(), ec.message());
    started->commands = parse_repl_lines(job->script);
    return started;
}

}  // namespace

ReplReply run_repl_batch(App& app, std::span<const ReplCommand> commands, ReplJobLimits* limits) {
    ReplReply batch;
    size_t next = 0;
    (void)run_batch_part(app, commands, next, batch, limits);
    return batch;
}

host::ConsoleReply to_console_reply(ReplReply reply) {
    return host::ConsoleReply{std::move(reply.text), std::move(reply.png), std::move(reply.path), reply.quit};
}

std::filesystem::path console_job_output_dir(const host::HostState& state) {
    return std::filesystem::path(state.mods_root) / ".sessions" / "console";
}

bool run_pending_repl_job(App& app) {
    if (!app.console_job) {
        app.console_job = start_console_job(app);
        if (!app.console_job) return false;
    }
    RunningConsoleJob& job = *app.console_job;
    const auto now = std::chrono::steady_clock::now();
    if (now >= job.deadline) {
        log::warn(log_target, "console job out of time: {} of {} commands ran, the rest is dropped", job.next,
                  job.commands.size());
        drop_command_progress(app, job.limits);
        app.console_job.reset();  // its channel closes unanswered
        return true;
    }
    job.limits.slice_end = std::min(now + job_slice, job.deadline);
    const bool over = [&] {
        const AgentInputScope agent_input;
        const ConsoleSetAside console_aside(app);
        return run_batch_part(app, job.commands, job.next, job.batch, &job.limits);
    }();
    if (!over) return true;
    std::unique_ptr<RunningConsoleJob> done = std::move(app.console_job);
    if (!done->reply.send(to_console_reply(std::move(done->batch))))
        log::debug(log_target, "console job answered after its agent stopped waiting");
    return true;
}

}  // namespace quorvane::shell

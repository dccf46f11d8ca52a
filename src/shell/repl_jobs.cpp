#include "shell/repl_jobs.h"

#include <system_error>
#include <utility>

#include "core/log.h"
#include "host/host_state.h"
#include "shell/app.h"
#include "shell/console_executor.h"
#include "shell/menu_update.h"

namespace quorvane::shell {

namespace {
constexpr std::string_view log_target = "runtime";
}

std::optional<host::PendingReplJob> take_repl_job(host::ReplJobSlot& slot) { return slot.take(); }

ReplReply run_repl_batch(App& app, std::span<const ReplCommand> commands, ReplJobLimits* limits) {
    ReplReply batch;
    for (const ReplCommand& command : commands) {
        ReplReply reply = run_repl_command(app, command, limits);
        batch.text += reply.text;
        if (reply.text.empty() || reply.text.back() != '\n') batch.text += '\n';
        if (reply.png) {
            batch.png = std::move(reply.png);
            batch.path = std::move(reply.path);
        }
        if (reply.quit) {
            batch.quit = true;
            break;
        }
    }
    return batch;
}

host::ConsoleReply to_console_reply(ReplReply reply) {
    return host::ConsoleReply{std::move(reply.text), std::move(reply.png), std::move(reply.path), reply.quit};
}

std::filesystem::path console_job_output_dir(const host::HostState& state) {
    return std::filesystem::path(state.mods_root) / ".sessions" / "console";
}

bool run_pending_repl_job(App& app) {
    host::HostState& state = app.host();
    if (!state.agent || !state.agent->repl_job) return false;
    // Keep the slot alive through the batch even if a command replaces the agent handle.
    std::shared_ptr<host::ReplJobSlot> slot = state.agent->repl_job;
    std::optional<host::PendingReplJob> job = take_repl_job(*slot);
    if (!job) return false;
    if (job->script.size() > host::max_console_script_bytes) {
        job->reply.send(to_console_reply(ReplReply::err(fmt::format("console script is {} bytes; the limit is {}\n",
                                                                    job->script.size(),
                                                                    host::max_console_script_bytes))));
        return true;
    }
    ReplJobLimits limits;
    limits.output_dir = console_job_output_dir(state);
    std::error_code ec;
    std::filesystem::create_directories(limits.output_dir, ec);
    if (ec) log::warn(log_target, "console job output folder {}: {}", limits.output_dir.string(), ec.message());
    const std::vector<ReplCommand> commands = parse_repl_lines(job->script);
    ReplReply reply = [&] {
        const AgentInputScope agent_input;
        return run_repl_batch(app, commands, &limits);
    }();
    if (!job->reply.send(to_console_reply(std::move(reply))))
        log::debug(log_target, "console job answered after its agent stopped waiting");
    return true;
}

}  // namespace quorvane::shell

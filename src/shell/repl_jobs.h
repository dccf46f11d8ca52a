#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "host/repl_job_slot.h"
#include "shell/repl_parser.h"
#include "shell/repl_reply.h"

// Console scripts handed over by the agent's tools: the frame takes one job per frame from the
// agent handle's slot and runs it as one batch of console commands. Frame thread only.
namespace quorvane::host {
struct HostState;
}

namespace quorvane::shell {

class App;

// Moves the waiting job out of the slot, leaving it empty.
std::optional<host::PendingReplJob> take_repl_job(host::ReplJobSlot& slot);

// Runs the commands in order, one reply line each (a reply that already ends in a line feed gets
// no second one); the last screenshot's bytes and path are kept; a quit command stops the batch
// and sets quit. `limits` is null at the headless console.
ReplReply run_repl_batch(App&, std::span<const ReplCommand> commands, ReplJobLimits* limits = nullptr);

// An agent's script under way in the window: each frame carries out one slice of it.
struct RunningConsoleJob {
    RunningConsoleJob(host::ConsoleReplySender reply_to, std::chrono::steady_clock::time_point until)
        : deadline(until), reply(std::move(reply_to)) {}

    std::vector<ReplCommand> commands;
    size_t next = 0;  // the command under way, or the next to run
    ReplReply batch;  // the replies so far
    ReplJobLimits limits;
    // The script's whole time, its sleeps and frames together: past it the rest is dropped
    // unanswered, and the agent, whose wait ended too, has its time-out text.
    std::chrono::steady_clock::time_point deadline;
    host::ConsoleReplySender reply;
};

host::ConsoleReply to_console_reply(ReplReply reply);

// Where an agent script's screenshots and dumps go: ".sessions/console" under the mods folder.
std::filesystem::path console_job_output_dir(const host::HostState&);

// The windowed frame's console-job step. With no script under way: without an agent handle, or
// with an empty slot, nothing; otherwise the slot's job becomes the script under way. Then at
// most one slice of it (job_slice; at least one command or frame) runs under the agent-job
// limits, and once it ends the reply goes back on its channel (dropped when the agent stopped
// waiting). A script past its deadline is dropped instead. True when a script ran or ended.
bool run_pending_repl_job(App&);

}  // namespace quorvane::shell

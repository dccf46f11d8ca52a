#pragma once
#include <span>

#include "shell/repl_parser.h"
#include "shell/repl_reply.h"

// Carries out parsed console commands on the App, between frames, on the frame thread.
namespace quorvane::shell {

class App;

// Never fails: every problem is an "[err] …" reply. `job` is null at the headless console and
// points at the batch's limits for an agent's script.
ReplReply run_repl_command(App&, const ReplCommand&, ReplJobLimits* job = nullptr);

}  // namespace quorvane::shell

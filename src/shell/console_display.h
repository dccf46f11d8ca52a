#pragma once
#include <optional>

#include "shell/repl_parser.h"
#include "shell/repl_reply.h"

// The console commands that set up the display, the environment and the simulated headset, and
// report the draw-op and fuel counters.
namespace quorvane::shell {

class App;

// The reply when `command` is one of these commands; empty otherwise.
std::optional<ReplReply> run_display_command(App&, const ReplCommand&, ReplJobLimits* job);

}  // namespace quorvane::shell

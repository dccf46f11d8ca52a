#pragma once
#include <optional>

#include "shell/repl_parser.h"
#include "shell/repl_reply.h"

// The console commands that step frames, pin the clock, wait for textures, read the text grid
// and take screenshots.
namespace quorvane::shell {

class App;

// The reply when `command` is one of these commands; empty otherwise.
std::optional<ReplReply> run_frame_command(App&, const ReplCommand&, ReplJobLimits* job);

}  // namespace quorvane::shell

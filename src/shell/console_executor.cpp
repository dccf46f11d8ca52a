#include "shell/console_executor.h"

#include "shell/app.h"
#include "shell/console_display.h"
#include "shell/console_frames.h"

namespace quorvane::shell {

ReplReply run_repl_command(App& app, const ReplCommand& command, ReplJobLimits* job) {
    if (auto reply = run_frame_command(app, command, job)) return std::move(*reply);
    if (auto reply = run_display_command(app, command, job)) return std::move(*reply);
    if (const auto* invalid = std::get_if<repl::Invalid>(&command)) return ReplReply::err(invalid->message);
    if (std::holds_alternative<repl::Quit>(command)) {
        ReplReply reply = ReplReply::ok("bye");
        reply.quit = true;
        return reply;
    }
    return ReplReply::err("not available in this build");
}

}  // namespace quorvane::shell

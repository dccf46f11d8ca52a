#include "shell/console_display.h"

#include "shell/app.h"

namespace quorvane::shell {

std::optional<ReplReply> run_display_command(App&, const ReplCommand&, ReplJobLimits*) { return std::nullopt; }

}  // namespace quorvane::shell

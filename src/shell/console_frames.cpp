#include "shell/console_frames.h"

#include "shell/app.h"

namespace quorvane::shell {

std::optional<ReplReply> run_frame_command(App&, const ReplCommand&, ReplJobLimits*) { return std::nullopt; }

}  // namespace quorvane::shell

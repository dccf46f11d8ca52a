#include "shell/shell_seams.h"

#include "shell/app.h"

namespace quorvane::shell {

void tick_xr(App&) {}

bool xr_active() { return false; }

std::vector<gpu::DrawOp> xr_pointer_visuals(App&, const std::vector<gpu::DrawOp>&) { return {}; }

}  // namespace quorvane::shell

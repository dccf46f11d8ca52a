#pragma once
#include <string_view>
#include <vector>

#include "gpu/draw_op.h"
#include "shell/menu_update.h"  // update_menu, menu_key_input
#include "shell/update_bus.h"   // deliver_pending_invitation, pump_update_bus

// The frame's calls into XR. This build has none of them yet: there is never an XR session.
// Their own module replaces these bodies.
namespace quorvane::shell {

class App;

void tick_xr(App&);
// Whether a headset session is active.
bool xr_active();
// The controller beams, bodies and cursors drawn over `ops` while a session is active.
std::vector<gpu::DrawOp> xr_pointer_visuals(App&, const std::vector<gpu::DrawOp>& ops);

}  // namespace quorvane::shell

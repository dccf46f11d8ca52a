#pragma once
#include <string_view>
#include <vector>

#include "gpu/draw_op.h"

// The frame's calls into the games menu's input, invitations, the update channel and XR. The
// menu's input lives in shell/menu_update.cpp and the two storage mailboxes in
// shell/update_bus.cpp; this build has no XR session yet.
namespace quorvane::shell {

class App;

// The menu's step of the frame: today the insets it lays out with and the layout log line.
void update_menu(App&, float wheel_delta);
void menu_key_input(App&, std::string_view text);
void deliver_pending_invitation(App&);
void pump_update_bus(App&);
void tick_xr(App&);
// Whether a headset session is active.
bool xr_active();
// The controller beams, bodies and cursors drawn over `ops` while a session is active.
std::vector<gpu::DrawOp> xr_pointer_visuals(App&, const std::vector<gpu::DrawOp>& ops);

}  // namespace quorvane::shell

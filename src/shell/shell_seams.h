#pragma once
#include <string_view>
#include <vector>

#include "gpu/draw_op.h"

// The frame's calls into the games menu's input, invitations, the update channel and XR. The
// menu's input lives in shell/menu_update.cpp, the two storage mailboxes in shell/update_bus.cpp,
// XR in shell/xr_state.cpp and shell/xr_pointer_visuals.cpp.
namespace quorvane::shell {

class App;

// The menu's step of the frame, its typed text, and the two storage mailboxes.
void update_menu(App&, float wheel_delta);
void menu_key_input(App&, std::string_view text);
void deliver_pending_invitation(App&);
void pump_update_bus(App&);
// The XR tick at the start of a frame: placements, back button, key taps and the pointer.
void tick_xr(App&);
// Whether a headset session is active (any thread).
bool xr_active();
// The controller beams, bodies and cursors drawn over `ops` while a session is active.
std::vector<gpu::DrawOp> xr_pointer_visuals(App&, const std::vector<gpu::DrawOp>& ops);

}  // namespace quorvane::shell

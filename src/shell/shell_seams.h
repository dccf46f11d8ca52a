#pragma once
#include <string_view>
#include <vector>

#include "gpu/draw_op.h"

// The frame's calls into the games menu, the overlay, invitations, the update channel and XR.
// This build has none of them yet: the menu is only present or absent (shown as its background),
// the overlay adds nothing else, and there is never an XR session. Their own modules replace these bodies.
namespace quorvane::shell {

class App;

// Makes `menu` present (a fresh games menu).
void build_mod_selector(App&);
void update_menu(App&, float wheel_delta);
void menu_key_input(App&, std::string_view text);
// The list to draw: the guests' records with the shell's overlay appended.
std::vector<gpu::DrawOp> build_overlay(App&, std::vector<gpu::DrawOp> ops);
void deliver_pending_invitation(App&);
void pump_update_bus(App&);
void tick_xr(App&);
// Whether a headset session is active.
bool xr_active();

}  // namespace quorvane::shell

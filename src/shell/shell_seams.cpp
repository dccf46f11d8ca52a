#include "shell/shell_seams.h"

#include "shell/app.h"

namespace quorvane::shell {

void build_mod_selector(App& app) { app.menu.emplace(); }

void update_menu(App&, float) {}

void menu_key_input(App&, std::string_view) {}

std::vector<host::DrawOp> build_overlay(App&, std::vector<host::DrawOp> ops) { return ops; }

void deliver_pending_invitation(App&) {}

void pump_update_bus(App&) {}

void tick_xr(App&) {}

bool xr_active() { return false; }

}  // namespace quorvane::shell

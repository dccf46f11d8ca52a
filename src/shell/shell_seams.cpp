#include "shell/shell_seams.h"

#include "shell/app.h"

namespace quorvane::shell {

void build_mod_selector(App& app) { app.menu.emplace(); }

void update_menu(App&, float) {}

void menu_key_input(App&, std::string_view) {}

std::vector<gpu::DrawOp> build_overlay(App& app, std::vector<gpu::DrawOp> ops) {
    // The games menu's background, so a frame without a game never shows an undefined surface;
    // a clear the guests submit later in the list replaces it.
    if (app.menu) ops.insert(ops.begin(), gpu::draw::Clear{.r = 0.031f, .g = 0.039f, .b = 0.063f, .a = 1.0f});
    return ops;
}

void deliver_pending_invitation(App&) {}

void pump_update_bus(App&) {}

void tick_xr(App&) {}

bool xr_active() { return false; }

}  // namespace quorvane::shell

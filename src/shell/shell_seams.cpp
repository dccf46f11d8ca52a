/*
 * Copies the App's safe area into the menu's insets, then passes the GPU's surface size to the
 * layout log; the other hooks do nothing.
 */
#include "shell/shell_seams.h"

#include "shell/app.h"
#include "shell/menu_layout.h"

namespace quorvane::shell {

void update_menu(App& app, float) {
    if (!app.menu) return;
    app.menu->insets = app.safe_area;
    const auto [width, height] = menu_surface_size(app.gpu.get());
    log_selector_layout(*app.menu, width, height, app.logged_layout_size);
}

void menu_key_input(App&, std::string_view) {}

void deliver_pending_invitation(App&) {}

void pump_update_bus(App&) {}

}  // namespace quorvane::shell

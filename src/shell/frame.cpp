#include "shell/frame.h"

#include <algorithm>

#include "gpu/render_targets.h"
#include "host/guest_world.h"
#include "shell/app.h"
#include "shell/shell_seams.h"

namespace quorvane::shell {

void run_frame(App&, EventLoop&) {}

void return_to_menu(App& app) {
    auto& nav = app.core().nav;
    if (nav.empty() || nav.back() != "games") nav.push_back("games");
    host::unload_all_mods(app.world());
    app.core().own_chrome = false;
    build_mod_selector(app);
}

}  // namespace quorvane::shell

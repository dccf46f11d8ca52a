#pragma once
#include "shell/menu_update.h"  // OpenGame

namespace quorvane::shell {
class App;

// Opens the menu's choice: its module read whole (at most max_game_module_bytes, a regular file),
// then the navigation entry, the floating screen and the load. A module gone since the menu was
// built, or one that does not load, is logged and the menu shown again as it is now. Frame
// thread only.
void open_game(App&, const OpenGame&);

}  // namespace quorvane::shell

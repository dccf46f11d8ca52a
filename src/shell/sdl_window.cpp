#include "shell/sdl_window.h"

#include "shell/app.h"

namespace quorvane::shell {

Result<void> run_sdl_event_loop(App&) { return Error::msg("window mode is not available in this build; use --headless"); }

}  // namespace quorvane::shell

#pragma once
#include "core/result.h"

// The desktop window shell over SDL2: the event loop on the main thread, SDL events turned into
// the App's window events, the window with its X11 surface for the GPU.
namespace quorvane::shell {

class App;

// Runs until a close request, a guest's quit or a staged update ends the loop. Fails only when
// SDL cannot start.
Result<void> run_sdl_event_loop(App&);

}  // namespace quorvane::shell

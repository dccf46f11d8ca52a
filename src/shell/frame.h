#pragma once

// The windowed frame: one per redraw event, input to guests to GPU to statistics.
namespace quorvane::shell {

class App;
class EventLoop;

// The redraw arm of on_window_event. Nothing fails out of it.
void run_frame(App&, EventLoop&);

// Leaves the running game for the games menu: "games" pushed on the stack (no duplicate on
// top), every mod unloaded, custom-shader pipelines pruned, own chrome cleared, menu rebuilt.
void return_to_menu(App&);

}  // namespace quorvane::shell

#include "shell/window_event.h"

#include "shell/app.h"
#include "shell/frame.h"

namespace quorvane::shell {

void on_window_event(App& app, EventLoop& loop, const WindowEvent& event) {
    if (std::holds_alternative<window_event::RedrawRequested>(event)) run_frame(app, loop);
}

}  // namespace quorvane::shell

#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/result.h"
#include "shell/window_event.h"

namespace quorvane::gpu {
struct GpuState;
enum class SurfaceColorPolicy : uint8_t;
}  // namespace quorvane::gpu

// What the App does with the window shell's loop events: resume (window, GPU and guest set-up),
// suspend, and the window events routed to on_window_event. Independent of the window layer,
// which reaches it through WindowSystem. Main thread only.
namespace quorvane::shell {

class App;
class AppWindow;
class EventLoop;

// The loop's events as the App sees them. The window shell's other kinds (new events, device
// and user events, about to wait, loop exiting, memory warning) arrive as Other and do nothing.
namespace loop_event {
struct Window {
    WindowEvent event;  // the window id is not used: the App has one window
};
struct Resumed {};
struct Suspended {};
struct Other {};
}  // namespace loop_event
using LoopEvent = std::variant<loop_event::Window, loop_event::Resumed, loop_event::Suspended, loop_event::Other>;

// An RGBA8 window icon, rows top to bottom.
struct WindowIcon {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

struct WindowAttributes {
    std::string title;
    uint32_t width = 1280;  // logical pixels; the window shell scales them for the monitor
    uint32_t height = 800;
    std::optional<WindowIcon> icon;  // window and taskbar icon; the shell's default when empty
};

// The window layer as resume needs it.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;
    virtual Result<std::shared_ptr<AppWindow>> create_window(const WindowAttributes&) = 0;
    // The GPU state presenting to `window`. The default makes an instance, an X11 surface on the
    // window's native handles and the device over an adapter that can present to it.
    virtual Result<std::unique_ptr<gpu::GpuState>> create_gpu(AppWindow& window, gpu::SurfaceColorPolicy policy);
};

constexpr uint32_t default_window_width = 1280;  // logical pixels
constexpr uint32_t default_window_height = 800;
// An icon file is read whole; past this size it is refused as an invalid icon.
constexpr uint64_t max_icon_file_bytes = uint64_t{16} << 20;
constexpr uint32_t max_icon_side_px = 4096;

// One loop event. An error is fatal for the run (the window or the GPU could not be set up);
// the loop has been told to exit then, and the caller reports the error.
Result<void> run_app_event_adapter(App&, EventLoop&, WindowSystem&, const LoopEvent&);

// The resumed event: lifecycle, and the first time the window, the GPU state, the guests'
// logical screen, the guests' init (once per run) and the first redraw.
Result<void> on_resumed(App&, EventLoop&, WindowSystem&);

// The suspended event: the guests stop running; window and GPU state stay.
void on_suspended(App&);

// "app-assets/icon.png" in the parent of the mods directory; none when that has no parent.
std::optional<std::filesystem::path> window_icon_path(const std::filesystem::path& mods_dir);

// The icon at `path`: none, silently, when the file cannot be read; none with a warning when
// it is no usable image.
std::optional<WindowIcon> load_window_icon(const std::filesystem::path& path);

// The attributes of the App's window: its display name, the requested or default size, the icon.
WindowAttributes window_attributes(App&);

}  // namespace quorvane::shell

/*
 * Turns loop events into App state: window events pass on to on_window_event, while resume and
 * suspend are handled here. The first resume creates the window, then the GPU state on it, then
 * runs the mods' init, and each resume that succeeds ends by asking for a redraw, whose event runs
 * a frame. Resume and suspend share the window_active flag and the lifecycle counter in HostState
 * with the focus and occlusion handling, which counts flips of the same three flags. A failed
 * window or GPU setup ends the loop and returns the error, whereas a missing or unusable icon just
 * leaves the window without one.
 */
#include "shell/window_loop.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <system_error>

#include "core/bytes.h"
#include "core/log.h"
#include "core/read_file.h"
#include "gpu/device.h"
#include "gpu/gpu_state.h"
#include "gpu/render_encode.h"
#include "gpu/surface_size.h"
#include "host/guest_world.h"
#include "host/image_decode.h"
#include "shell/app.h"

namespace quorvane::shell {
namespace {

constexpr std::string_view log_target = "runtime";
constexpr uint32_t lifecycle_counter_mask = 0x7FFF'FFFFu;  // the counter stays within 31 bits

// Callers decide whether focused, visible and running together has flipped; this just counts. At
// 0x7FFFFFFF the next step gives 0x80000000, which the mask turns into 0, so readers should
// compare values for change, not for order.
void count_lifecycle_transition(host::HostState& state) {
    state.lifecycle_transitions = (state.lifecycle_transitions + 1) & lifecycle_counter_mask;
}

// Why the icon file gave no icon: it could not be read (nothing is said), or it is no usable
// icon (a warning says so).
enum class IconRefusal { Unreadable, Unusable };

// The icon the file holds: an image within the icon caps.
Result<WindowIcon, IconRefusal> read_window_icon(const std::filesystem::path& path) {
    core::ReadFileFailure why;
    auto bytes = core::read_regular_file(path, max_icon_file_bytes, &why);
    // A file over the byte cap exists but cannot serve, so it earns the warning; any other read
    // failure, such as an absent file, stays silent.
    if (!bytes.ok())
        return why.cause == core::ReadFileFailure::Cause::TooLarge ? IconRefusal::Unusable : IconRefusal::Unreadable;
    const std::span<const uint8_t> data = core::text_bytes(*bytes);
    // A small file may announce an image far too large for an icon: its header says so first.
    if (auto announced = host::png_size(data);
        announced && (announced->width > max_icon_side_px || announced->height > max_icon_side_px))
        return IconRefusal::Unusable;
    auto decoded = host::decode_image_rgba(data);
    // The size is checked again after decoding because the header check is skipped when png_size
    // finds no size. The product is taken in 64 bits so it cannot wrap: a 64 × 64 image must hold
    // exactly 16384 bytes, four per pixel.
    const bool usable = decoded.ok() && decoded->width > 0 && decoded->height > 0 &&
                        decoded->width <= max_icon_side_px && decoded->height <= max_icon_side_px &&
                        decoded->pixels.size() == uint64_t{decoded->width} * decoded->height * 4;
    if (!usable) return IconRefusal::Unusable;
    return WindowIcon{decoded->width, decoded->height, std::move(decoded->pixels)};
}

// Builds the state in a local and hands it to the App after the last step that can return an
// error, so a failure here leaves app.gpu as it was. The scale and the size are applied before the
// logical screen is published.
Result<void> set_up_gpu(App& app, AppWindow& window, WindowSystem& system) {
    std::unique_ptr<gpu::GpuState> state = TRY(system.create_gpu(window, app.color_policy()));
    if (!state) return Error::msg("the window layer made no GPU state");
    const auto [width, height] = window.client_size();
    const double scale = window.scale_factor();
    log::info(log_target, "initial resize (desktop): {}x{} @ scale {}", width, height, scale);
    state->fixed_aspect = app.settings().fixed_aspect;
    gpu::set_surface_scale(*state, static_cast<float>(scale));
    gpu::resize_surface(*state, width, height);
    // The resize above changes nothing when the window already has the surface's size, yet the
    // fixed-aspect setting was just copied in.
    gpu::update_render_scale(*state);
    if (app.settings().letterbox_color) state->letterbox_color = *app.settings().letterbox_color;
    app.gpu = std::move(state);
    app.renderer = std::make_unique<gpu::FrameRenderer>();
    publish_logical_screen(app);
    return ok();
}

}  // namespace

Result<std::unique_ptr<gpu::GpuState>> WindowSystem::create_gpu(AppWindow& window, gpu::SurfaceColorPolicy policy) {
    // Dawn is handed the handles as they are; a surface on no display would take the process down.
    const AppWindow::NativeHandles handles = window.native_handles();
    if (!handles.display || handles.window == 0)
        return Error::msg("the window has no X11 display and window to draw on");
    gpu::Instance instance = TRY(gpu::create_instance());
    gpu::Surface surface = TRY(gpu::create_xlib_surface(instance.get(), handles.display, handles.window));
    return gpu::create_window_gpu(std::move(instance), std::move(surface), policy);
}

// The icon lies beside the mods folder: "games/mods/" loses its trailing slash, then its last
// name, and gives "games/app-assets/icon.png". A bare "mods" gives "app-assets/icon.png", relative
// to the working directory. The has_relative_path test in the loop also stops it at "/", which is
// its own parent.
std::optional<std::filesystem::path> window_icon_path(const std::filesystem::path& mods_dir) {
    std::filesystem::path dir = mods_dir;
    // "games/mods/" names the same folder as "games/mods".
    while (!dir.empty() && !dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    if (!dir.has_relative_path()) return std::nullopt;  // the root, or nothing at all
    return dir.parent_path() / "app-assets" / "icon.png";
}

std::optional<WindowIcon> load_window_icon(const std::filesystem::path& path) {
    Result<WindowIcon, IconRefusal> icon = read_window_icon(path);
    if (!icon) {
        if (icon.error() == IconRefusal::Unusable) log::warn(log_target, "invalid window icon: {}", path.string());
        return std::nullopt;
    }
    log::info(log_target, "loaded window icon from {}", path.string());
    return std::move(icon).value();
}

WindowAttributes window_attributes(App& app) {
    WindowAttributes attributes;
    attributes.title = app.settings().display_name;
    if (const auto& size = app.settings().requested_size) {
        attributes.width = (*size)[0];
        attributes.height = (*size)[1];
    } else {
        attributes.width = default_window_width;
        attributes.height = default_window_height;
    }
    if (auto path = window_icon_path(app.host().mods_root)) attributes.icon = load_window_icon(*path);
    return attributes;
}

Result<void> on_resumed(App& app, EventLoop& loop, WindowSystem& system) {
    host::HostState& state = app.host();
    // Read before the flag is set, so a second resume without a suspend between them counts no
    // transition.
    const bool was_running = state.window_active;
    state.window_active = true;
    if (state.window_focused && state.window_visible && !was_running) count_lifecycle_transition(state);
    log::info(log_target, "lifecycle: resumed (window_exists={}, gpu_exists={}, suspended={})",
              app.window != nullptr, app.gpu != nullptr, app.suspended);

    if (!app.window) {
        const WindowAttributes attributes = window_attributes(app);
        auto window = system.create_window(attributes);
        if (!window.ok()) {
            loop.exit();
            return std::move(window).error().context("creating the window");
        }
        // A successful result can still hold a null pointer, which the GPU setup below would
        // dereference.
        if (!*window) {
            loop.exit();
            return Error::msg("creating the window: the window layer made no window");
        }
        if (!app.gpu) {
            auto gpu = set_up_gpu(app, **window, system);
            if (!gpu.ok()) {
                loop.exit();
                return Error::msg("GPU initialization failed: {}", gpu.error().to_string());
            }
        }
        // The App takes the window once the GPU setup has succeeded; on the error returns above
        // the local still owns it and app.window stays null.
        app.window = std::move(*window);
    }

    if (!app.mods_initialised) {
        // Attempted once per run: a shell whose init fails still gets its frames.
        auto init = host::init_all_mods(app.world());
        if (!init.ok()) log::error(log_target, "call_init failed: {}", init.error().to_string());
        app.mods_initialised = true;
    }
    if (app.window) app.window->request_redraw();
    return ok();
}

void on_suspended(App& app) {
    host::HostState& state = app.host();
    // Taken before window_active is cleared: a suspend while unfocused or hidden, or a repeated
    // one, flips nothing and is not counted. The window and the GPU state are kept for the next
    // resume.
    const bool was_active = state.window_focused && state.window_visible && state.window_active;
    state.window_active = false;
    if (was_active) count_lifecycle_transition(state);
}

// Of the events handled here, resume alone can return an error; a loop event of any other kind is
// ignored and reported as success.
Result<void> run_app_event_adapter(App& app, EventLoop& loop, WindowSystem& system, const LoopEvent& event) {
    if (const auto* window = std::get_if<loop_event::Window>(&event)) {
        on_window_event(app, loop, window->event);
    } else if (std::holds_alternative<loop_event::Resumed>(event)) {
        return on_resumed(app, loop, system);
    } else if (std::holds_alternative<loop_event::Suspended>(event)) {
        on_suspended(app);
    }
    return ok();
}

}  // namespace quorvane::shell

#pragma once
#include <chrono>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "host/guest_host.h"
#include "platform/clipboard.h"
#include "shell/frame_stats.h"
#include "shell/input_block.h"
#include "shell/input_state.h"
#include "shell/mod_selector.h"
#include "shell/xr_placement.h"
#include "shell/xr_state.h"

namespace quorvane::gpu {
struct GpuState;
class FrameRenderer;
class HeadlessGpuStart;
struct HeadlessSettings;
enum class SurfaceColorPolicy : uint8_t;
}  // namespace quorvane::gpu

namespace quorvane::update {
class UpdateService;
}  // namespace quorvane::update

// The application object of a run, window or headless: the host core's GuestHost with its guest
// world, plus what the application shell keeps around it (input, menu, GPU, window, frame
// statistics). Main thread only (the thread that drives frames).
namespace quorvane::shell {

struct RunningConsoleJob;

// The running event loop, as the handlers see it: they may only ask it to stop.
class EventLoop {
public:
    virtual ~EventLoop() = default;
    // The loop stops after the current dispatch.
    virtual void exit() = 0;
    virtual bool exiting() const = 0;
};

// A window made by the window shell. The App keeps a shared reference; the shell keeps its own
// and outlives the App.
class AppWindow {
public:
    virtual ~AppWindow() = default;
    // Asks for one redraw event, delivered on a later loop turn.
    virtual void request_redraw() = 0;
    // Client area in physical pixels.
    virtual std::pair<uint32_t, uint32_t> client_size() const = 0;
    virtual double scale_factor() const = 0;
    // The X11 display (an Xlib Display*) and window id, for the GPU surface.
    struct NativeHandles {
        void* display = nullptr;
        uint64_t window = 0;
    };
    virtual NativeHandles native_handles() const = 0;
};

// What the desktop front end sets before the loop starts.
struct AppSettings {
    std::string display_name = "Quorvane";
    std::optional<std::array<uint32_t, 2>> requested_size;  // logical pixels
    std::optional<std::array<float, 4>> letterbox_color;
    bool fixed_aspect = false;
    bool legacy_color_policy = false;  // plain 8-bit surface, blending on encoded values
    bool product_app = false;          // invitations are delivered
    std::optional<uint32_t> version_code;
};

class App final : public InputHost {
public:
    // Takes the host core's GuestHost (built and with its autoload done by the front end). The menu
    // is shown when no mod is loaded and no app id was given.
    static std::unique_ptr<App> create(std::unique_ptr<host::GuestHost> core, AppSettings settings);
    // Releases, in order: the menu (its textures go back to the host's table), the GPU state
    // (with the renderer), the guest world, the input buffers, the window reference, the rest,
    // and last the update service, whose threads are asked to stop first and then joined.
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    host::GuestHost& core() { return *m_core; }
    host::GuestWorld& world() { return m_core->guest_world(); }
    host::HostState& host() { return m_core->host(); }
    const AppSettings& settings() const { return m_settings; }
    AppSettings& settings() { return m_settings; }
    // The run's self-update machinery, made with the App.
    update::UpdateService& updates() { return *m_updates; }
    // Hands the service over for the install after the App has gone (the window's close); the
    // App is not used again but to be dropped.
    std::unique_ptr<update::UpdateService> take_update_service();

    // Input, menu, navigation (the stack is the core's `nav`), window and GPU.
    InputState input;
    std::optional<ModSelector> menu;
    FrameStats frame_stats;
    std::shared_ptr<AppWindow> window;
    std::unique_ptr<gpu::GpuState> gpu;
    std::unique_ptr<gpu::FrameRenderer> renderer;  // present exactly when `gpu` is
    uint32_t modifiers = 0;                        // shift 0x4, control 0x20, logo 0x800
    std::optional<uint32_t> version_code;
    uint32_t update_pump_counter = 0;
    bool single_app = false;  // app mode: an app id was given; one app, no games menu, no back chip
    bool product_app = false;
    bool update_check_started = false;
    bool mods_initialised = false;
    bool suspended = false;
    SafeAreaInsets safe_area;               // set by the console, added to the input block
    // The navigation stack's current location (its entries are the core's `nav`): set by every push
    // and pop, left empty when the console's address-bar move jumps within the stack.
    std::optional<std::string> nav_location = std::string("games");
    // Copy and paste of the keyboard shortcuts. Empty: the process's clipboard, in memory until
    // the window shell installs the system one.
    std::shared_ptr<platform::Clipboard> clipboard;
    std::optional<size_t> xr_hover_entry;   // the menu entry the XR pointer last hovered
    // When the latest window frame step that drew nothing (a hidden window, a dropped frame) was
    // due: such steps come at most at the display's rate, not as fast as the loop turns.
    std::chrono::steady_clock::time_point undrawn_step_due{};
    // XR: the game whose placements are loaded, the screen and seat placements with their grabs,
    // and what the tick remembers from one frame to the next (times in seconds of its clock).
    std::optional<std::string> xr_game;
    XrPlacement xr_screen = initial_xr_screen();
    XrPlacement xr_room = initial_xr_room();
    std::optional<SeatPlacement> xr_seat;
    bool xr_flat_content = true;            // the last XR frame drew outside every room plane
    double xr_last_time = 0.0;
    std::optional<double> xr_back_press;    // when the back button went down
    bool xr_back_fired = false;             // the long press already recentred
    double xr_last_back_tap = -10.0;        // the first of two taps
    std::vector<XrKey> xr_keys_held;        // tapped last tick, released this one
    std::array<std::array<int8_t, 2>, 2> xr_last_stick{};  // per hand: x, y direction −1, 0, +1
    std::array<bool, 2> xr_last_trigger{};
    // The fixed-aspect setting before the simulated headset first started, given back at its end.
    std::optional<bool> xr_saved_fixed_aspect;
    // The menu size the layout line was last written for; 0 x 0 logs the next layout again.
    std::pair<uint32_t, uint32_t> logged_layout_size{0, 0};
    // An agent's console script under way, carried out a slice each windowed frame.
    std::unique_ptr<RunningConsoleJob> console_job;

    static constexpr uint32_t modifier_shift = 0x4;
    static constexpr uint32_t modifier_control = 0x20;
    static constexpr uint32_t modifier_logo = 0x800;

    // Makes `gpu` (and `renderer`) a windowless state when there is none yet, from the
    // settings, taking over an adopted start made with the same settings; then publishes the
    // guests' window size. Used by headless runs and the console.
    Result<void> ensure_headless_gpu();
    // A windowless state already being made on a worker, for ensure_headless_gpu to take.
    void adopt_gpu_start(std::shared_ptr<gpu::HeadlessGpuStart>);
    // The process ends once this App is gone: its GPU device is then let go, not destroyed.
    void end_with_process() { m_process_ends = true; }
    gpu::SurfaceColorPolicy color_policy() const;

    // InputHost
    bool menu_present() const override { return menu.has_value(); }
    bool app_mode() const override { return single_app; }
    size_t mods_loaded() const override;
    bool back_chip_hidden() const override;
    float back_chip_label_width() const override;
    float safe_area_top() const override { return safe_area.top; }
    float safe_area_left() const override { return safe_area.left; }
    float console_target() const override;
    std::string nav_top() const override;
    bool write_guest_memory(uint32_t address, std::span<const uint8_t> bytes) override;
    void update_menu(float wheel_delta) override;
    void menu_key_input(std::string_view text) override;
    void return_to_menu() override;
    void push_typed_entry(const std::array<uint8_t, 4>& bytes, uint8_t length) override;
    void sync_guest_key_ring() override;

private:
    App(std::unique_ptr<host::GuestHost> core, AppSettings settings);
    std::unique_ptr<update::UpdateService> m_updates;  // null once taken
    std::unique_ptr<host::GuestHost> m_core;
    AppSettings m_settings;
    std::shared_ptr<gpu::HeadlessGpuStart> m_gpu_start;  // taken by ensure_headless_gpu; sole owner
    bool m_process_ends = false;  // set by end_with_process
};

// What ensure_headless_gpu asks the GPU layer for, from the App's settings.
gpu::HeadlessSettings headless_gpu_settings(const AppSettings&);
// Begins a headless run's windowless GPU state before the App exists, so the device is made
// while V8 and the guests start; hand it to App::adopt_gpu_start. Null when no worker started.
std::shared_ptr<gpu::HeadlessGpuStart> begin_headless_gpu(const AppSettings&);

// Whether an App, going, let its GPU device go while the device still drew or compiled; the
// process must then end without running its static destructors (see gpu::device_left_working).
bool gpu_left_working();

// The guests' logical screen from the GPU state's surface: 1280 × 800 with fixed aspect,
// otherwise pixels / surface scale (rounded, at least 1); the scale is pixels per logical unit
// when finite and above 0, else 1. Nothing happens without a GPU state.
void publish_logical_screen(App&);

// The input block source of this frame: the App's input, the console fraction, the insets, the
// XR session with the published seat and the floating-screen flag, and `top_inset` (the back
// chip's room).
InputBlockSource input_block_source(App&, float top_inset);
// 58 logical units while a mod runs with the back chip (no app mode, no menu, no own chrome).
float frame_top_inset(App&);

}  // namespace quorvane::shell

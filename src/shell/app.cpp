#include "shell/app.h"

#include "gpu/builtin_fonts.h"
#include "gpu/glyph_advance.h"
#include "gpu/frame_end.h"
#include "gpu/gpu_state.h"
#include "gpu/headless.h"
#include "gpu/headless_start.h"
#include "gpu/render_encode.h"
#include "host/guest_key_ring.h"
#include "host/guest_update.h"
#include "host/guest_world.h"
#include "host/platform_functions.h"
#include "shell/frame.h"
#include "shell/mod_selector.h"
#include "shell/repl_jobs.h"
#include "shell/shell_seams.h"
#include "core/utf8.h"
#include "update/update_service.h"

namespace quorvane::shell {

std::unique_ptr<App> App::create(std::unique_ptr<host::GuestHost> core, AppSettings settings) {
    std::unique_ptr<App> app(new App(std::move(core), std::move(settings)));
    app->single_app = app->host().app_id.has_value();
    app->product_app = app->m_settings.product_app;
    app->version_code = app->m_settings.version_code;
    // Guests' haptic pulses queue only while a headset session runs.
    host::set_xr_session_query([] { return xr_active(); });
    if (!app->single_app && app->world().mods.empty()) build_mod_selector(*app);
    return app;
}

App::App(std::unique_ptr<host::GuestHost> core, AppSettings settings)
    : m_updates(std::make_unique<update::UpdateService>()), m_core(std::move(core)), m_settings(std::move(settings)) {}

App::~App() {
    // A download or check still running winds down while the rest goes; the service joins it last.
    if (m_updates) m_updates->raise_stop_flag();
    // A script under way ends unanswered: its agent hears so at once rather than at its time-out.
    console_job.reset();
    // The menu frees its textures in the host's table, so it goes before the guest world; the
    // GPU state goes before the guest world too; the window outlives both.
    menu.reset();
    m_gpu_start.reset();
    // A frame still drawing must not hold up leaving for long.
    if (gpu) gpu::settle_gpu_for_exit(*gpu, m_process_ends ? gpu::DeviceAtExit::LetGo : gpu::DeviceAtExit::Destroy);
    renderer.reset();
    gpu.reset();
    m_core.reset();
    input = InputState{};
    window.reset();
    // Its threads touch nothing of the App; they had the rest of the close to wind down.
    m_updates.reset();
}

namespace {

gpu::SurfaceColorPolicy policy_of(const AppSettings& settings) {
    return settings.legacy_color_policy ? gpu::SurfaceColorPolicy::LegacyEncoded
                                        : gpu::SurfaceColorPolicy::ModernLinear;
}

}  // namespace

gpu::HeadlessSettings headless_gpu_settings(const AppSettings& settings) {
    gpu::HeadlessSettings headless;
    headless.policy = policy_of(settings);
    headless.fixed_aspect = settings.fixed_aspect;
    headless.letterbox_color = settings.letterbox_color;
    headless.requested_size = settings.requested_size;
    return headless;
}

gpu::SurfaceColorPolicy App::color_policy() const { return policy_of(m_settings); }

std::shared_ptr<gpu::HeadlessGpuStart> begin_headless_gpu(const AppSettings& settings) {
    return gpu::HeadlessGpuStart::begin(headless_gpu_settings(settings));
}

bool gpu_left_working() { return gpu::device_left_working(); }

std::unique_ptr<update::UpdateService> App::take_update_service() { return std::move(m_updates); }

void App::adopt_gpu_start(std::shared_ptr<gpu::HeadlessGpuStart> start) { m_gpu_start = std::move(start); }

Result<void> App::ensure_headless_gpu() {
    if (gpu) return ok();
    const gpu::HeadlessSettings headless = headless_gpu_settings(m_settings);
    // A start made with other settings (they changed since) is dropped unread.
    if (auto start = std::move(m_gpu_start); start && start->settings() == headless)
        gpu = TRY(start->take());
    else
        TRY(gpu::create_headless_gpu(gpu, headless));
    renderer = std::make_unique<gpu::FrameRenderer>();
    publish_logical_screen(*this);
    return ok();
}

size_t App::mods_loaded() const { return m_core->guest_world().mods.size(); }

bool App::back_chip_hidden() const { return m_core->guest_world().back_chip_hidden; }

float App::back_chip_label_width() const {
    host::HostState& state = m_core->host();
    const uint32_t font = state.builtin_fonts[static_cast<size_t>(gpu::BuiltinFont::Body)];
    float width = 0.0f;
    for (size_t pos = 0; pos < back_chip_label.size();) {
        size_t length = 1;
        const char32_t c = core::decode_utf8_at(back_chip_label, pos, &length);
        width += gpu::glyph_advance(state.fonts, state.glyph_atlas, font, c, back_chip_font_size);
        pos += length;
    }
    return width;
}

// An agent job's frames act on what lies beneath the console, as if it were closed.
float App::console_target() const {
    const host::GuestWorld& world = m_core->guest_world();
    return world.console_set_aside ? 0.0f : world.console_target;
}

std::string App::nav_top() const { return m_core->nav.empty() ? std::string("games") : m_core->nav.back(); }

bool App::write_guest_memory(uint32_t address, std::span<const uint8_t> bytes) {
    return host::write_guest_memory(world(), address, bytes);
}

void App::update_menu(float wheel_delta) { shell::update_menu(*this, wheel_delta); }

void App::menu_key_input(std::string_view text) { shell::menu_key_input(*this, text); }

void App::return_to_menu() { shell::return_to_menu(*this); }

// Typing goes to the console while it is open, and only there; otherwise to the game.
void App::push_typed_entry(const std::array<uint8_t, 4>& bytes, uint8_t length) {
    const host::TypedChar typed{bytes, length};
    if (console_target() > 0.5f) host().console_typing.type(typed);
    else world().typed_chars.push_back(typed);
}

void App::sync_guest_key_ring() { host::sync_guest_key_ring(world()); }

void publish_logical_screen(App& app) {
    if (!app.gpu) return;
    const gpu::GuestWindowSize size = gpu::guest_window_size(*app.gpu);
    host::HostState& state = app.host();
    state.window_width = size.width;
    state.window_height = size.height;
    state.window_scale = size.scale;
}

float frame_top_inset(App& app) {
    const bool chip_room = !app.single_app && !app.menu && !app.world().mods.empty() && !app.core().own_chrome;
    return chip_room ? 58.0f : 0.0f;
}

InputBlockSource input_block_source(App& app, float top_inset) {
    InputBlockSource source;
    source.input = &app.input;
    source.console_fraction = app.world().console_set_aside ? 0.0f : app.world().console_slide;
    source.safe_area = app.safe_area;
    source.top_inset = top_inset;
    // The state and the published seat each under their own lock, one after the other.
    const XrSnapshot xr = xr_snapshot();
    if (!xr.active) return source;
    XrSessionSnapshot session;
    session.head_position = {xr.head.position.x, xr.head.position.y, xr.head.position.z};
    session.head_orientation = xr.head.orientation;
    for (size_t i = 0; i < 2; ++i) {
        const XrController& hand = xr.hands[i];
        if (!hand.active) continue;
        session.controllers[i] = XrControllerPose{{hand.position.x, hand.position.y, hand.position.z},
                                                  hand.orientation, hand.trigger, hand.grip, hand.buttons,
                                                  hand.thumbstick};
    }
    if (xr.session) {
        const ScreenQuad& q = xr.session->screen;
        session.screen = XrScreenQuad{{q.origin.x, q.origin.y, q.origin.z}, {q.right.x, q.right.y, q.right.z},
                                      {q.down.x, q.down.y, q.down.z}, q.width, q.height};
    }
    session.floating_screen = floating_screen();
    source.xr = session;
    if (const std::optional<SeatPlacement> seat = xr_room_slot())
        source.room = XrRoomPlacement{seat->seat, seat->scale, seat->table, seat->anchor};
    return source;
}

}  // namespace quorvane::shell

/*
 * Runs the App in an SDL window on X11. run_sdl_event_loop starts SDL's video, then waits for
 * events; SdlEventTranslator turns each one into LoopEvents, and run_app_event_adapter hands those
 * to the App until one fails or the loop is told to exit. SdlWindowSystem makes the window and
 * keeps its own reference, from which the loop takes fresh metrics for each translation. Redraw
 * and activation requests travel through SDL's queue as two registered user event types, so they
 * take their turn with the input events.
 */
#include "shell/sdl_window.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <tuple>
#include <utility>
#include <algorithm>
#include <cmath>
#include <memory>

#include "core/log.h"
#include "core/owned.h"
#include "platform/clipboard.h"
#include "platform/desktop_scale.h"
#include "platform/sdl_library.h"
#include "shell/app.h"
#include "shell/key_codes.h"

// Last: Xlib's macros (None, Bool, Status, …) would break the headers above.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#undef None
#undef Bool
#undef Status
#undef Success

namespace quorvane::shell {
namespace {

constexpr std::string_view log_target = "runtime";
constexpr uint32_t modifier_alt = 0x100;
// SDL refuses larger windows on every backend; checked before the size becomes an int.
constexpr uint32_t max_window_side = 16384;

using namespace window_event;

// The SDL event type that asks the running loop to show its window; 0 while no loop runs.
std::atomic<uint32_t> g_activation_event_type{0};

// Every SDL object here exists only after SdlVideo::start loaded SDL.
using platform::loaded_sdl;

// SDL's video subsystem, started once per loop and stopped when its last user goes: the window
// outlives the loop inside the App, and its X connection must outlive the GPU surface on it.
class SdlVideo {
public:
    // The hints come before init_subsystem because SDL picks its video driver there. Only a
    // successful start makes an object, so the destructor's quit_subsystem pairs with exactly one
    // init.
    static Result<std::shared_ptr<SdlVideo>> start() {
        const platform::SdlApi& api = *TRY_CTX(platform::sdl_api(), "starting SDL video");
        // The GPU surface is made on an Xlib window, so no other video driver will do.
        api.set_hint_with_priority(SDL_HINT_VIDEODRIVER, "x11", SDL_HINT_OVERRIDE);
        // Touches arrive as finger events; mouse events made up from them would click twice.
        api.set_hint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");
        api.set_hint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
        if (api.init_subsystem(SDL_INIT_VIDEO) != 0) return Error::msg("starting SDL video: {}", api.get_error());
        return std::shared_ptr<SdlVideo>(new SdlVideo());
    }
    ~SdlVideo() { loaded_sdl().quit_subsystem(SDL_INIT_VIDEO); }
    SdlVideo(const SdlVideo&) = delete;
    SdlVideo& operator=(const SdlVideo&) = delete;

private:
    SdlVideo() = default;
};

void destroy_window(SDL_Window* window) { loaded_sdl().destroy_window(window); }
void free_surface(SDL_Surface* surface) { loaded_sdl().free_surface(surface); }
using SdlWindowHandle = core::Owned<SDL_Window*, destroy_window>;
using SdlSurfaceHandle = core::Owned<SDL_Surface*, free_surface>;

// SDL writes signed sizes. A negative one becomes 0 here, as the cast alone would turn -1 into
// 4294967295.
std::pair<uint32_t, uint32_t> pixel_size_of(SDL_Window* window) {
    int w = 0;
    int h = 0;
    loaded_sdl().get_window_size_in_pixels(window, &w, &h);
    return {static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0))};
}

// Pixels per SDL window unit: 1600 pixels across 800 units give 2.0. An empty size gives 1.0,
// which avoids a division by zero and a scale of 0.
double scale_of(SDL_Window* window) {
    int w = 0;
    int h = 0;
    loaded_sdl().get_window_size(window, &w, &h);
    const auto [pw, ph] = pixel_size_of(window);
    (void)ph;
    if (w <= 0 || pw == 0) return 1.0;
    return static_cast<double>(pw) / static_cast<double>(w);
}

// The App's window around one SDL window. m_redraw_pending is true while a redraw event sits in
// SDL's queue: request_redraw sets it and the event loop clears it through redraw_delivered. Its
// share in SdlVideo keeps SDL's video running for as long as someone holds the window.
class SdlWindow final : public AppWindow {
public:
    SdlWindow(std::shared_ptr<SdlVideo> video, SdlWindowHandle window, uint32_t redraw_type, double desktop_scale)
        : m_video(std::move(video)), m_window(std::move(window)), m_redraw_type(redraw_type),
          m_desktop_scale(desktop_scale) {}
    ~SdlWindow() override {
        m_window.reset();  // before SDL video may stop with m_video
    }

    void request_redraw() override {
        // One redraw event waits in the queue at most: requests before it is delivered merge.
        if (m_redraw_pending) return;
        SDL_Event event{};
        event.type = m_redraw_type;
        event.user.windowID = loaded_sdl().get_window_id(m_window.get());
        // SDL_PushEvent returns 1 only when the event was queued. Setting the flag in that case
        // alone lets a later request try again after a failure; otherwise the window would wait
        // for an event that never comes.
        if (loaded_sdl().push_event(&event) > 0) m_redraw_pending = true;
        else log::warn(log_target, "redraw request lost: {}", loaded_sdl().get_error());
    }
    std::pair<uint32_t, uint32_t> client_size() const override { return pixel_size_of(m_window.get()); }
    double scale_factor() const override { return scale_of(m_window.get()) * m_desktop_scale; }
    NativeHandles native_handles() const override {
        SDL_SysWMinfo info{};
        // SDL checks this version to know which layout of the struct the caller was built with, so
        // it is filled in before the query.
        SDL_VERSION(&info.version);
        if (!loaded_sdl().get_window_wm_info(m_window.get(), &info) || info.subsystem != SDL_SYSWM_X11) return {};
        return NativeHandles{info.info.x11.display, static_cast<uint64_t>(info.info.x11.window)};
    }

    void redraw_delivered() { m_redraw_pending = false; }
    SDL_Window* sdl() const { return m_window.get(); }

private:
    std::shared_ptr<SdlVideo> m_video;  // first: stopped after the window is gone
    SdlWindowHandle m_window;
    uint32_t m_redraw_type;
    double m_desktop_scale;  // X11 windows are sized in pixels; the desktop's scale is on top
    bool m_redraw_pending = false;
};

class SdlWindowSystem final : public WindowSystem {
public:
    // The desktop scale is read once here, so windows made by this object share one value even if
    // the desktop's setting changes later.
    SdlWindowSystem(std::shared_ptr<SdlVideo> video, uint32_t redraw_type)
        : m_video(std::move(video)), m_redraw_type(redraw_type), m_desktop_scale(platform::x11_desktop_scale()) {}

    Result<std::shared_ptr<AppWindow>> create_window(const WindowAttributes& attributes) override {
        if (attributes.width == 0 || attributes.height == 0 || attributes.width > max_window_side ||
            attributes.height > max_window_side)
            return Error::msg("window size {}x{} is outside 1..{}", attributes.width, attributes.height,
                              max_window_side);
        // Logical pixels, scaled as the desktop asks (Xft.dpi), since X11 windows are sized in
        // pixels.
        const auto scaled = [&](uint32_t side) {
            // 800 at a desktop scale of 1.25 becomes 1000. The clamp comes after the scaling,
            // since 10000 at 2.0 passes the check above and would still end beyond the limit.
            return static_cast<int>(std::clamp(std::lround(side * m_desktop_scale), 1l, long{max_window_side}));
        };
        SdlWindowHandle window(loaded_sdl().create_window(attributes.title.c_str(), SDL_WINDOWPOS_UNDEFINED,
                                                SDL_WINDOWPOS_UNDEFINED, scaled(attributes.width),
                                                scaled(attributes.height),
                                                SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI));
        if (!window) return Error::msg("SDL_CreateWindow: {}", loaded_sdl().get_error());
        if (const auto& icon = attributes.icon) set_icon(window.get(), *icon);
        // SDL sends text events only while text input is on, and the translator needs them for
        // key.text and ImeCommit.
        loaded_sdl().start_text_input();
        auto made = std::make_shared<SdlWindow>(m_video, std::move(window), m_redraw_type, m_desktop_scale);
        m_window = made;
        return std::shared_ptr<AppWindow>(made);
    }

    SdlWindow* window() const { return m_window.get(); }

    // pixels_per_unit turns SDL's mouse coordinates into pixels, whereas scale also includes the
    // desktop's factor and is what the App is told. Before the first window exists the defaults
    // are returned.
    SdlWindowMetrics metrics() const {
        SdlWindowMetrics metrics;
        if (!m_window) return metrics;
        const auto [w, h] = pixel_size_of(m_window->sdl());
        metrics.width_px = w;
        metrics.height_px = h;
        metrics.pixels_per_unit = scale_of(m_window->sdl());
        metrics.scale = m_window->scale_factor();
        return metrics;
    }

private:
    static void set_icon(SDL_Window* window, const WindowIcon& icon) {
        // The byte count must match exactly, because SDL will read height rows of width * 4 bytes:
        // 64 by 64 needs 16384. The product is taken in 64 bits so that large sides cannot wrap
        // it. An icon that fails is skipped without a message.
        if (icon.width == 0 || icon.height == 0 || icon.width > max_icon_side_px || icon.height > max_icon_side_px ||
            icon.rgba.size() != uint64_t{icon.width} * icon.height * 4)
            return;
        // SDL copies the pixels into the window's icon property; the surface only lends them.
        SdlSurfaceHandle surface(loaded_sdl().create_rgb_surface_with_format_from(
            const_cast<uint8_t*>(icon.rgba.data()), static_cast<int>(icon.width), static_cast<int>(icon.height), 32,
            static_cast<int>(icon.width * 4), SDL_PIXELFORMAT_RGBA32));
        if (!surface) {
            log::warn(log_target, "window icon not set: {}", loaded_sdl().get_error());
            return;
        }
        loaded_sdl().set_window_icon(window, surface.get());
    }

    std::shared_ptr<SdlVideo> m_video;
    uint32_t m_redraw_type;
    double m_desktop_scale;
    std::shared_ptr<SdlWindow> m_window;  // the shell's own reference, beside the App's
};

// exit only raises a flag. The run loop looks at it after each event it delivers, so the call that
// asked to exit still runs to its end, and later events of the same batch are dropped.
class SdlEventLoop final : public EventLoop {
public:
    void exit() override { m_exiting = true; }
    bool exiting() const override { return m_exiting; }

private:
    bool m_exiting = false;
};

// Does no checking of its own: the caller must keep out surrogates and values above 0x10FFFF. For
// U+00E9, 0xE9 >> 6 is 3 and the low six bits are 0x29, so it is written as C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

LogicalKey named(NamedKey key) {
    LogicalKey logical;
    logical.kind = LogicalKey::Kind::Named;
    logical.named = key;
    return logical;
}

// SDL's layout-dependent keycode as the logical key: the named keys the App acts on, other
// keys without a character as named, and character keys with their own string (SDL names
// letters in lower case).
LogicalKey logical_key_from_sdl(SDL_Keycode code) {
    switch (code) {
        case SDLK_RETURN:
        case SDLK_RETURN2:
        case SDLK_KP_ENTER: return named(NamedKey::Enter);
        case SDLK_TAB:
        case SDLK_KP_TAB: return named(NamedKey::Tab);
        case SDLK_SPACE:
        case SDLK_KP_SPACE: return named(NamedKey::Space);
        case SDLK_DOWN: return named(NamedKey::ArrowDown);
        case SDLK_UP: return named(NamedKey::ArrowUp);
        case SDLK_BACKSPACE:
        case SDLK_KP_BACKSPACE: return named(NamedKey::Backspace);
        case SDLK_DELETE: return named(NamedKey::Delete);
        case SDLK_ESCAPE: return named(NamedKey::Escape);
        case SDLK_UNKNOWN: return LogicalKey{};
        default: break;
    }
    // Keys without a character, such as F1, carry the scancode bit in their keycode. Arrow and
    // keypad keys carry it too, so this test has to follow the switch or they would become Other.
    if ((code & SDLK_SCANCODE_MASK) != 0 || code < 0x20) return named(NamedKey::Other);
    const auto c = static_cast<char32_t>(code);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return LogicalKey{};
    LogicalKey logical;
    logical.kind = LogicalKey::Kind::Character;
    append_utf8(logical.character, c);
    return logical;
}

std::string text_of(const SDL_TextInputEvent& text) {
    // SDL ends the text with a NUL inside its fixed buffer; never read past the buffer.
    const size_t length = strnlen(text.text, sizeof(text.text));
    return std::string(text.text, length);
}

LoopEvent window(WindowEvent event) { return loop_event::Window{std::move(event)}; }

}  // namespace

// SDL's masks cover the left and right key of each pair, so either one sets the bit. Lock states
// such as Caps Lock are left out.
uint32_t app_modifiers_from_sdl(uint16_t sdl_mod) {
    uint32_t bits = 0;
    if (sdl_mod & KMOD_SHIFT) bits |= App::modifier_shift;
    if (sdl_mod & KMOD_CTRL) bits |= App::modifier_control;
    if (sdl_mod & KMOD_ALT) bits |= modifier_alt;
    if (sdl_mod & KMOD_GUI) bits |= App::modifier_logo;
    return bits;
}

std::vector<LoopEvent> SdlEventTranslator::translate(const SDL_Event& event, const SDL_Event* next,
                                                     const SdlWindowMetrics& metrics, bool& consumed_next) {
    consumed_next = false;
    std::vector<LoopEvent> out;
    // SDL reports each X event just before what it makes of it: a key event's server time holds
    // for the key event that comes right after it, and for no later one.
    const std::optional<uint32_t> key_server_time = std::exchange(m_key_server_time, std::nullopt);
    // SDL hands out the redraw type at run time, so it cannot be a case label in the switch.
    if (event.type == m_redraw_type) {
        out.push_back(window(RedrawRequested{}));
        return out;
    }
    switch (event.type) {
        case SDL_QUIT: out.push_back(window(CloseRequested{})); break;
        case SDL_APP_DIDENTERFOREGROUND: out.push_back(loop_event::Resumed{}); break;
        case SDL_APP_WILLENTERBACKGROUND: out.push_back(loop_event::Suspended{}); break;
        case SDL_WINDOWEVENT:
            switch (event.window.event) {
                case SDL_WINDOWEVENT_SIZE_CHANGED:
                case SDL_WINDOWEVENT_DISPLAY_CHANGED:
                    // The scale goes out before the size, so the App knows the new scale when it
                    // handles Resized. Differences below 1e-6 count as no change, and a scale of 0
                    // or less is ignored.
                    if (std::fabs(metrics.scale - m_scale) >= 1e-6 && metrics.scale > 0.0) {
                        m_scale = metrics.scale;
                        out.push_back(window(ScaleFactorChanged{metrics.scale}));
                    }
                    if (event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)
                        out.push_back(window(Resized{metrics.width_px, metrics.height_px}));
                    break;
                case SDL_WINDOWEVENT_CLOSE: out.push_back(window(CloseRequested{})); break;
                case SDL_WINDOWEVENT_FOCUS_GAINED: out.push_back(window(Focused{true})); break;
                case SDL_WINDOWEVENT_FOCUS_LOST: out.push_back(window(Focused{false})); break;
                case SDL_WINDOWEVENT_SHOWN:
                case SDL_WINDOWEVENT_RESTORED: out.push_back(window(Occluded{false})); break;
                case SDL_WINDOWEVENT_HIDDEN:
                case SDL_WINDOWEVENT_MINIMIZED: out.push_back(window(Occluded{true})); break;
                default: break;
            }
            break;
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const uint32_t modifiers = app_modifiers_from_sdl(event.key.keysym.mod);
            // Sent ahead of the key, and only on a change, so the App already has the right
            // modifiers when the key arrives.
            if (modifiers != m_modifiers) {
                m_modifiers = modifiers;
                out.push_back(window(ModifiersChanged{modifiers}));
            }
            Key key;
            // The physical key comes from the position on the keyboard and the logical one from
            // the layout: on a French layout the key in the Q position has the logical character
            // `a`.
            key.physical = key_code_from_sdl_scancode(event.key.keysym.scancode);
            key.logical = logical_key_from_sdl(event.key.keysym.sym);
            key.pressed = event.type == SDL_KEYDOWN;
            key.repeat = event.key.repeat != 0;
            key.time_ms = event.key.timestamp;
            key.server_time_ms = key_server_time;
            // SDL queues the text right behind the press that typed it. Claiming it here joins the
            // two into a single Key, and consumed_next tells the loop to remove the text event,
            // which would otherwise come back as an ImeCommit and enter the text twice.
            if (key.pressed && next && next->type == SDL_TEXTINPUT) {
                key.text = text_of(next->text);
                consumed_next = true;
            }
            out.push_back(window(std::move(key)));
            break;
        }
        case SDL_SYSWMEVENT:
            // Each test guards the next read: msg may be null, msg.x11 is valid only for the X11
            // subsystem, and xkey only for key events. The time is kept for the next translate
            // call; this event itself becomes Other.
            if (const SDL_SysWMmsg* msg = event.syswm.msg; msg && msg->subsystem == SDL_SYSWM_X11 &&
                                                           (msg->msg.x11.event.type == KeyPress ||
                                                            msg->msg.x11.event.type == KeyRelease))
                m_key_server_time = static_cast<uint32_t>(msg->msg.x11.event.xkey.time);
            break;
        case SDL_TEXTINPUT: {
            // Text that no key press claimed: an input method's commit.
            std::string text = text_of(event.text);
            if (!text.empty()) out.push_back(window(ImeCommit{std::move(text)}));
            break;
        }
        case SDL_MOUSEMOTION:
            // A second guard beside the hint set at the start: the finger events already report
            // this touch.
            if (event.motion.which == SDL_TOUCH_MOUSEID) break;
            out.push_back(window(CursorMoved{event.motion.x * metrics.pixels_per_unit, event.motion.y * metrics.pixels_per_unit}));
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            if (event.button.which == SDL_TOUCH_MOUSEID) break;
            MouseInput input;
            input.pressed = event.type == SDL_MOUSEBUTTONDOWN;
            switch (event.button.button) {
                case SDL_BUTTON_LEFT: input.button = MouseButton::Left; break;
                case SDL_BUTTON_RIGHT: input.button = MouseButton::Right; break;
                case SDL_BUTTON_MIDDLE: input.button = MouseButton::Middle; break;
                default: input.button = MouseButton::Other; break;
            }
            out.push_back(window(input));
            break;
        }
        case SDL_MOUSEWHEEL: {
            if (event.wheel.which == SDL_TOUCH_MOUSEID) break;
            // SDL counts wheel steps (lines); the precise value keeps the fractions of smooth
            // scrolling devices.
            float delta = event.wheel.preciseY;
            if (delta == 0.0f) delta = static_cast<float>(event.wheel.y);
            // A flipped device reports the opposite sign, so this makes one direction mean the
            // same for all mice.
            if (event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) delta = -delta;
            if (delta != 0.0f) out.push_back(window(Wheel{delta, WheelUnit::Lines}));
            break;
        }
        case SDL_FINGERDOWN:
        case SDL_FINGERMOTION:
        case SDL_FINGERUP: {
            Touch touch;
            touch.phase = event.type == SDL_FINGERDOWN   ? TouchPhase::Started
                          : event.type == SDL_FINGERUP ? TouchPhase::Ended
                                                       : TouchPhase::Moved;
            touch.id = static_cast<uint64_t>(event.tfinger.fingerId);
            // Finger positions run from 0 to 1 across the window, so 0.5 in a window 1280 pixels
            // wide is 640.
            touch.x = static_cast<double>(event.tfinger.x) * metrics.width_px;
            touch.y = static_cast<double>(event.tfinger.y) * metrics.height_px;
            out.push_back(window(touch));
            break;
        }
        default: break;
    }
    // Unmapped events still give Other, so the result holds at least one event for the App.
    if (out.empty()) out.push_back(loop_event::Other{});
    return out;
}

// Works only for the windows made here; another kind of AppWindow gives nothing. width and height
// are in SDL's window units, width_px and height_px in pixels.
std::optional<SdlWindowDescription> describe_sdl_window(const AppWindow& window) {
    const auto* sdl_window = dynamic_cast<const SdlWindow*>(&window);
    if (!sdl_window) return std::nullopt;
    SDL_Window* w = sdl_window->sdl();
    SdlWindowDescription description;
    if (const char* title = loaded_sdl().get_window_title(w)) description.title = title;
    loaded_sdl().get_window_position(w, &description.x, &description.y);
    int width = 0;
    int height = 0;
    loaded_sdl().get_window_size(w, &width, &height);
    description.width = static_cast<uint32_t>(std::max(width, 0));
    description.height = static_cast<uint32_t>(std::max(height, 0));
    std::tie(description.width_px, description.height_px) = pixel_size_of(w);
    return description;
}

// Early returns are fine until the clipboard is replaced. From then on errors travel in outcome,
// so that the end of the function still puts back the previous clipboard and clears the activation
// type. A new step that can fail has to follow that rule.
Result<void> run_sdl_event_loop(App& app) {
    std::shared_ptr<SdlVideo> video = TRY(SdlVideo::start());
    const uint32_t redraw_type = loaded_sdl().register_events(1);
    if (redraw_type == static_cast<uint32_t>(-1)) return Error::msg("no SDL user event left for redraws");
    const uint32_t activation_type = loaded_sdl().register_events(1);
    if (activation_type == static_cast<uint32_t>(-1)) return Error::msg("no SDL user event left for activations");
    SdlWindowSystem system(video, redraw_type);
    video.reset();  // the windows hold it from here on
    // X's own event times, which tell a tap folded into a key repeat from the desktop's repeat.
    loaded_sdl().event_state(SDL_SYSWMEVENT, SDL_ENABLE);

    // The guests' clipboard functions and the copy and paste keys reach the system clipboard
    // while the window runs.
    std::shared_ptr<platform::Clipboard> previous_clipboard = platform::system_clipboard();
    if (auto clipboard = platform::SdlClipboard::create(); clipboard.ok())
        platform::set_system_clipboard(std::shared_ptr<platform::Clipboard>(std::move(*clipboard)));
    else
        log::warn(log_target, "system clipboard unavailable: {}", clipboard.error().to_string());

    // Published only once the loop is about to run: request_window_activation does nothing while
    // this is 0.
    g_activation_event_type.store(activation_type);
    SdlEventLoop loop;
    SdlEventTranslator translator(redraw_type);
    Result<void> outcome = run_app_event_adapter(app, loop, system, loop_event::Resumed{});
    // Giving the translator the starting scale keeps the first size change from being reported as
    // a change of scale as well.
    if (app.window) translator.set_scale(app.window->scale_factor());
    while (outcome.ok() && !loop.exiting()) {
        SDL_Event event;
        if (loaded_sdl().wait_event(&event) == 0) {
            outcome = Error::msg("waiting for window events: {}", loaded_sdl().get_error());
            break;
        }
        // Cleared before the App handles the redraw, so a request made while drawing queues a new
        // event instead of being dropped as already pending.
        if (event.type == redraw_type && system.window()) system.window()->redraw_delivered();
        if (event.type == activation_type) {
            if (SdlWindow* window = system.window()) {
                // Restore comes first, since raising alone does not bring back a minimised window.
                // The event ends here and the App is not told of it.
                loaded_sdl().restore_window(window->sdl());
                loaded_sdl().raise_window(window->sdl());
            }
            log::info(log_target, "another instance asked to show the window");
            continue;
        }
        // Only a key press may claim the event behind it (its text).
        SDL_Event next;
        const bool has_next = event.type == SDL_KEYDOWN &&
                              loaded_sdl().peep_events(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1;
        bool consumed_next = false;
        const std::vector<LoopEvent> events =
            translator.translate(event, has_next ? &next : nullptr, system.metrics(), consumed_next);
        // The peeked event was at the front of the queue, so the first text event taken out is
        // that same one.
        if (consumed_next) loaded_sdl().peep_events(&next, 1, SDL_GETEVENT, SDL_TEXTINPUT, SDL_TEXTINPUT);
        for (const LoopEvent& e : events) {
            outcome = run_app_event_adapter(app, loop, system, e);
            if (!outcome.ok() || loop.exiting()) break;
        }
    }
    g_activation_event_type.store(0);
    platform::set_system_clipboard(std::move(previous_clipboard));
    return outcome;
}

void request_window_activation() {
    // The value is read once, so the test and the push use the same type even if the loop ends in
    // between.
    const uint32_t type = g_activation_event_type.load();
    if (type == 0) return;
    SDL_Event event{};
    event.type = type;
    // SDL's event queue takes pushes from any thread; a loop that has just ended refuses it.
    loaded_sdl().push_event(&event);
}

}  // namespace quorvane::shell

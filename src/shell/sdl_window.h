#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "shell/window_loop.h"

union SDL_Event;

// The desktop window shell over SDL2: the event loop on the main thread, SDL events turned into
// the App's window events, the window with its X11 surface for the GPU.
namespace quorvane::shell {

class App;
class AppWindow;

// Runs until a close request, a guest's quit or a staged update ends the loop. Fails when SDL
// cannot start, and with the resume's error when the window or the GPU cannot be set up. The
// window lives on in the App until the App is dropped.
Result<void> run_sdl_event_loop(App&);

// Asks the running loop to restore and raise its window (another start of the program wants it
// shown). Any thread. Nothing happens while no loop runs: a window still to be made comes up in
// front anyway.
void request_window_activation();

// What the translation needs of the window at the time of an event.
struct SdlWindowMetrics {
    uint32_t width_px = 0;  // client area in physical pixels
    uint32_t height_px = 0;
    double scale = 1.0;            // the scale factor the App sees: pixels per logical pixel
    double pixels_per_unit = 1.0;  // physical pixels per SDL window unit (event coordinates)
};

// SDL's keyboard modifier state as App::modifiers bits (alt as 0x100 besides shift, control and
// logo, which the App reads).
uint32_t app_modifiers_from_sdl(uint16_t sdl_mod);

// Turns SDL events into loop events. Pure apart from its own memory of the last modifiers and
// scale it reported, so it runs without a window.
class SdlEventTranslator {
public:
    explicit SdlEventTranslator(uint32_t redraw_event_type, double scale = 1.0)
        : m_redraw_type(redraw_event_type), m_scale(scale) {}

    // `next` is the event queued right after `event`, if any. A key press followed by its text
    // input carries that text; `consumed_next` then says the caller must drop `next`.
    std::vector<LoopEvent> translate(const SDL_Event& event, const SDL_Event* next, const SdlWindowMetrics& metrics,
                                     bool& consumed_next);

    // The scale the App already knows, so no change is reported for it.
    void set_scale(double scale) { m_scale = scale; }
    uint32_t modifiers() const { return m_modifiers; }

private:
    uint32_t m_redraw_type;
    double m_scale;
    uint32_t m_modifiers = 0;
    // The X server's time of the key event SDL reported just before its key event.
    std::optional<uint32_t> m_key_server_time;
};

// A window made by this shell, as SDL sees it; empty for any other AppWindow.
struct SdlWindowDescription {
    std::string title;
    int x = 0;  // position on the screen
    int y = 0;
    uint32_t width = 0;  // SDL window units
    uint32_t height = 0;
    uint32_t width_px = 0;
    uint32_t height_px = 0;
};
std::optional<SdlWindowDescription> describe_sdl_window(const AppWindow&);

}  // namespace quorvane::shell

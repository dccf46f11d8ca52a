#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/input_state.h"

// Window events as the App handles them, independent of the window layer that delivers them, and
// the App's handler. Main thread only.
namespace quorvane::shell {

class App;
class EventLoop;

namespace window_event {

struct Resized {
    uint32_t width = 0;  // physical pixels
    uint32_t height = 0;
};
struct CloseRequested {};
struct Focused {
    bool focused = false;
};
struct Occluded {
    bool occluded = false;
};
struct ScaleFactorChanged {
    double scale = 1.0;
};
struct ModifiersChanged {
    uint32_t modifiers = 0;  // App::modifier_* bits
};

enum class NamedKey : uint8_t { Enter, Tab, Space, ArrowDown, ArrowUp, Backspace, Delete, Escape, Other };
struct LogicalKey {
    enum class Kind : uint8_t { Named, Character, Unidentified, Dead };
    Kind kind = Kind::Unidentified;
    NamedKey named = NamedKey::Other;
    std::string character;  // the key's own string, for Kind::Character
};
struct Key {
    std::optional<uint8_t> physical;  // key code (key_codes.h); empty when unidentified
    LogicalKey logical;
    std::optional<std::string> text;  // what the press produced, if anything
    bool pressed = true;
    bool repeat = false;
    uint32_t time_ms = 0;  // when the window shell took the event, on its own clock
    // When the display server saw the key, on its clock (X11's event time), where it says: a
    // stamp no slow frame of ours delays.
    std::optional<uint32_t> server_time_ms;
};
struct ImeCommit {
    std::string text;
};
struct CursorMoved {
    double x = 0.0;  // physical pixels
    double y = 0.0;
};
struct Wheel {
    float delta = 0.0f;  // vertical
    WheelUnit unit = WheelUnit::Lines;
};
enum class MouseButton : uint8_t { Left, Right, Middle, Other };
struct MouseInput {
    bool pressed = false;
    MouseButton button = MouseButton::Left;
};
struct Touch {
    TouchPhase phase = TouchPhase::Started;
    uint64_t id = 0;
    double x = 0.0;  // physical pixels
    double y = 0.0;
};
struct RedrawRequested {};

}  // namespace window_event

using WindowEvent =
    std::variant<window_event::Resized, window_event::CloseRequested, window_event::Focused, window_event::Occluded,
                 window_event::ScaleFactorChanged, window_event::ModifiersChanged, window_event::Key,
                 window_event::ImeCommit, window_event::CursorMoved, window_event::Wheel, window_event::MouseInput,
                 window_event::Touch, window_event::RedrawRequested>;

// One call per window event; the redraw event runs the frame.
void on_window_event(App&, EventLoop&, const WindowEvent&);

// A paste is typed one character per queue entry, and the guests take at most 189 bytes a frame:
// beyond this a paste would hold memory and keep typing for minutes. The rest is not typed.
constexpr size_t max_typed_paste_bytes = size_t{1} << 20;

// Typed text goes to the guests while the console is open or a game runs, else to the games menu.
void route_typed_text(App&, std::string_view text);
// Keeps a paste for the running game's host_paste_read: only while the game has the keyboard
// (no menu, console closed) and for 1 to max_paste_bytes bytes; the oldest of a full queue goes.
void queue_paste(App&, std::string_view text);

}  // namespace quorvane::shell

#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock_spec.h"

// The developer console's command language: one command per line. Parsing never fails as a
// whole; a line that cannot be understood becomes `Invalid` with the text the console shows,
// so a script runs to its end and reports each bad line in place. Pure; any thread.
namespace quorvane::shell {

namespace repl {
struct Type { std::string text; bool operator==(const Type&) const = default; };
struct Enter { bool operator==(const Enter&) const = default; };
struct Esc { bool operator==(const Esc&) const = default; };
struct Backspace { bool operator==(const Backspace&) const = default; };
struct Tab { bool operator==(const Tab&) const = default; };
struct Up { bool operator==(const Up&) const = default; };
struct Down { bool operator==(const Down&) const = default; };
struct Key { uint8_t code = 0; bool operator==(const Key&) const = default; };
struct Press { uint8_t code = 0; bool operator==(const Press&) const = default; };
struct KeyDown { uint8_t code = 0; bool operator==(const KeyDown&) const = default; };
struct KeyUp { uint8_t code = 0; bool operator==(const KeyUp&) const = default; };
struct Mouse { float x = 0, y = 0; bool operator==(const Mouse&) const = default; };
struct Click { float x = 0, y = 0; bool operator==(const Click&) const = default; };
struct MouseDown { float x = 0, y = 0; bool operator==(const MouseDown&) const = default; };
struct MouseUp { float x = 0, y = 0; bool operator==(const MouseUp&) const = default; };
struct Touch { uint8_t phase = 0; uint64_t id = 0; float x = 0, y = 0; bool operator==(const Touch&) const = default; };  // 0 start, 1 move, 2 end, 3 cancel
struct Navigate { std::string text; bool operator==(const Navigate&) const = default; };
struct Url { std::string text; bool operator==(const Url&) const = default; };
struct Location { bool operator==(const Location&) const = default; };
struct Wheel { float delta = 0; bool operator==(const Wheel&) const = default; };
struct Tilde { bool operator==(const Tilde&) const = default; };
struct Tick { uint32_t frames = 1; bool operator==(const Tick&) const = default; };
struct Frames { uint32_t frames = 1; bool operator==(const Frames&) const = default; };
struct Sleep { uint64_t millis = 100; bool operator==(const Sleep&) const = default; };
struct SettleAssets { uint32_t max_frames = 600; bool operator==(const SettleAssets&) const = default; };
struct Show { bool operator==(const Show&) const = default; };
struct Line { uint32_t row = 0; bool operator==(const Line&) const = default; };
struct State { bool operator==(const State&) const = default; };
struct Screenshot { std::optional<std::string> path; bool operator==(const Screenshot&) const = default; };
struct RawScreenshot { std::optional<std::string> path; bool operator==(const RawScreenshot&) const = default; };
struct Size { uint32_t width = 0, height = 0; bool operator==(const Size&) const = default; };
struct Dpi { float scale = 1; bool operator==(const Dpi&) const = default; };
struct Letterbox { std::string text; bool operator==(const Letterbox&) const = default; };
struct FixedAspect { bool on = true; bool operator==(const FixedAspect&) const = default; };
struct Clock { std::optional<core::ClockSpec> spec; bool operator==(const Clock&) const = default; };  // empty: wall time
struct Storage { std::string key, value; bool operator==(const Storage&) const = default; };
struct SafeArea { std::optional<std::array<float, 4>> insets; bool operator==(const SafeArea&) const = default; };  // top, right, bottom, left
struct Platform { std::optional<uint32_t> code; bool operator==(const Platform&) const = default; };  // 0 desktop, 1 web, 2 iOS, 3 Android
struct TouchDevice { bool on = false; bool operator==(const TouchDevice&) const = default; };

struct XrOn { uint32_t width = 2048, height = 1024; bool operator==(const XrOn&) const = default; };
struct XrOff { bool operator==(const XrOff&) const = default; };
struct XrPose { float x = 0, y = 0, z = 0, yaw = 0, pitch = 0; bool operator==(const XrPose&) const = default; };  // metres, radians
struct XrHead { XrPose pose; bool operator==(const XrHead&) const = default; };
struct XrHandPose {
    XrPose pose;
    float trigger = 0, grip = 0;
    uint32_t buttons = 0;
    float stick_x = 0, stick_y = 0; bool operator==(const XrHandPose&) const = default; };
struct XrHand { uint64_t hand = 0; std::optional<XrHandPose> pose; bool operator==(const XrHand&) const = default; };  // 0 left, 1 right; empty: off
using XrCommand = std::variant<XrOn, XrOff, XrHead, XrHand>;
struct Xr { XrCommand command; bool operator==(const Xr&) const = default; };

struct Prof { bool on = false; bool operator==(const Prof&) const = default; };
struct Ops { bool reset = false; bool operator==(const Ops&) const = default; };
struct FuelReport { bool operator==(const FuelReport&) const = default; };
struct FuelReset { bool operator==(const FuelReset&) const = default; };
struct FuelDump { std::string path; bool operator==(const FuelDump&) const = default; };
using FuelCommand = std::variant<FuelReport, FuelReset, FuelDump>;
struct Fuel { FuelCommand command; bool operator==(const Fuel&) const = default; };
struct Invalid { std::string message; bool operator==(const Invalid&) const = default; };
struct Quit { bool operator==(const Quit&) const = default; };
}  // namespace repl

using ReplCommand = std::variant<
    repl::Type, repl::Enter, repl::Esc, repl::Backspace, repl::Tab, repl::Up, repl::Down, repl::Key,
    repl::Press, repl::KeyDown, repl::KeyUp, repl::Mouse, repl::Click, repl::MouseDown, repl::MouseUp,
    repl::Touch, repl::Navigate, repl::Url, repl::Location, repl::Wheel, repl::Tilde, repl::Tick,
    repl::Frames, repl::Sleep, repl::SettleAssets, repl::Show, repl::Line, repl::State,
    repl::Screenshot, repl::RawScreenshot, repl::Size, repl::Dpi, repl::Letterbox, repl::FixedAspect,
    repl::Clock, repl::Storage, repl::SafeArea, repl::Platform, repl::TouchDevice, repl::Xr,
    repl::Prof, repl::Ops, repl::Fuel, repl::Invalid, repl::Quit>;

// Cuts a script at line feeds and parses every line that is not blank or a comment.
std::vector<ReplCommand> parse_repl_lines(std::string_view text);
// One line; empty for a blank line or a "#" comment.
std::optional<ReplCommand> parse_repl_command(std::string_view line);
// The usual floating-point text form: optional sign, digits with an optional fraction and
// exponent, or the words for infinity and NaN. Out of range reads as infinity or zero.
std::optional<float> parse_f32(std::string_view s);

}  // namespace quorvane::shell

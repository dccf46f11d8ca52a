#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The desktop executable's command line: the flags, the run mode and the presentation settings
// they choose.
namespace quorvane::desktop {

enum class RunMode { Serve, Bench, Headless, Window };

using Args = std::span<const std::string>;

// True when any argument, the program path included, equals `flag` exactly.
bool has_flag(Args, std::string_view flag);
// "--flag value" gives the next argument (nothing when the flag is last, and the walk stops
// there); "--flag=value" gives the rest after "=".
std::optional<std::string> flag_value(Args, std::string_view flag);
// The argument after the first "serve" that follows the program path.
std::optional<std::string> serve_target_name(Args);
// Serve, then benchmark, then headless, then window.
RunMode choose_mode(Args);

// "800x600" (any case, blanks around the halves allowed); each side at least 1.
std::optional<std::array<uint32_t, 2>> parse_size(std::string_view);
// Two hexadecimal digits at `pos`; nothing past the end.
std::optional<uint8_t> parse_hex_pair(std::string_view, size_t pos);
// "#rrggbb" or "#rrggbbaa" (any number of leading "#") as red, green, blue, alpha in 0..1.
std::optional<std::array<float, 4>> parse_letterbox(std::string_view);

struct StartFlags {
    RunMode mode = RunMode::Window;
    std::optional<std::array<uint32_t, 2>> size;
    std::optional<std::array<float, 4>> letterbox;
    bool fixed_aspect = false;
    bool no_autoload = false;
};
StartFlags parse_start_flags(Args);

}  // namespace quorvane::desktop

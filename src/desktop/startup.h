#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "desktop/config.h"
#include "host/guest_host.h"
#include "shell/app.h"
#include "shell/repl_parser.h"
#include "shell/repl_reply.h"

// The desktop executable's start-up road: the command line, the mode, the files it finds beside
// the shell module, the App and the autoload, then the headless console or the window. Main
// thread only.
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

// Where the shell module may be, in the order they are tried: beside the executable (when its
// path is known), then relative to `work_dir`.
std::vector<std::filesystem::path> game_wasm_candidates(const std::optional<std::filesystem::path>& exe_path,
                                                        const std::filesystem::path& work_dir);
// Reads a whole file, refusing one larger than `cap` before sizing a buffer for it.
Result<std::string> read_file_capped(const std::filesystem::path& path, uint64_t cap);

// The first candidate that exists.
Result<std::filesystem::path> locate_game_wasm(std::span<const std::filesystem::path> candidates);
// The running executable's path, from /proc/self/exe.
std::optional<std::filesystem::path> current_exe_path();

// The parent of the module path, or "." when it has none.
std::filesystem::path module_folder(const std::filesystem::path& module_path);
// quorvane.toml beside the module (only when the path has a parent), then in `work_dir`.
std::vector<std::filesystem::path> config_candidates(const std::filesystem::path& module_path,
                                                     const std::filesystem::path& work_dir);
struct LoadedConfig {
    DesktopConfig config;
    std::optional<std::filesystem::path> path;  // the file that was read; none for the defaults
};
// The first candidate that reads whole as UTF-8 text; the others are passed over silently.
LoadedConfig load_desktop_config(std::span<const std::filesystem::path> candidates);

// The console flags, the privileged imports and the agent choice handed to App::create.
host::AppOptions app_options(const DesktopConfig&, bool no_autoload, bool autoload_env_set);
// The mod to autoload: nothing with --no-autoload, else the environment's value, else the config's.
std::optional<std::string> autoload_choice(bool no_autoload, const std::optional<std::string>& env_value,
                                           const DesktopConfig&);
// Whether the legacy colour policy applies: app id or first autoload folder "glasswarden".
bool wants_legacy_color_policy(const DesktopConfig&, const std::optional<std::string>& autoload);

// Window mode's OpenXR decision; this build has no OpenXR client, so a request is an error.
Result<void> check_openxr(Args, OpenXrMode configured, const std::optional<std::string>& env_value);

// What the shell's App is started with: the title, the presentation flags, the colour policy,
// whether invitations are delivered, and the version code.
shell::AppSettings app_settings(const DesktopConfig&, const StartFlags&, bool legacy_color_policy);

// Runs one parsed console command and gives its reply.
using CommandRunner = std::function<shell::ReplReply(const shell::ReplCommand&)>;

// Reads request lines from `in` until end of input or a quit reply, writing one reply line per
// command to `out` and flushing after each line. Invalid UTF-8 and read or write failures are
// errors.
Result<void> run_console_loop(std::istream& in, std::ostream& out, const CommandRunner&);

constexpr std::string_view headless_ready_line = "[headless] ready. Commands on stdin, results on stdout.\n";

// Headless console mode: an offscreen GPU state, the guests' init, one frame rendered, the ready
// line on `err`, then the console loop over the shell's executor.
Result<void> run_headless(shell::App&, std::istream& in, std::ostream& out, std::ostream& err);

// The whole start-up road after logging: builds the App, autoloads, runs the mode. Returns the
// process's exit status on success.
Result<int> run_desktop(Args);

}  // namespace quorvane::desktop

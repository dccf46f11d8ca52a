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
#include "desktop/config_lookup.h"
#include "desktop/start_flags.h"
#include "host/guest_host.h"
#include "shell/app.h"
#include "shell/repl_parser.h"
#include "shell/repl_reply.h"

// The desktop executable's start-up road: the command line, the mode, the files it finds beside
// the shell module, the App and the autoload, then the headless console or the window. Main
// thread only.
namespace quorvane::desktop {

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

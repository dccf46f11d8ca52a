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
#include "desktop/start_plan.h"
#include "host/guest_host.h"
#include "shell/app.h"
#include "shell/repl_parser.h"
#include "shell/repl_reply.h"

// The desktop executable's start-up road: the files it finds beside the shell module, the plan
// made from them, the command line and the environment, and the plan's run: the App and the
// autoload, then the headless console, the benchmark or the window. Main thread only.
namespace quorvane::desktop {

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

// What start-up reads before it plans: the shell module, the folders beside it, quorvane.toml.
struct StartFiles {
    std::string module_bytes;
    std::filesystem::path mods_dir;
    std::filesystem::path key_file;
    DesktopConfig config;  // for the plan; the run reads only the plan
};
// Finds and reads the shell module, makes the mods folder beside it (sweeping what imports cut
// short left there) and reads quorvane.toml.
Result<StartFiles> read_start_files();

// Carries out a plan: the App, the single-instance claim, the key unlock, the autoload, then the
// mode, and after a window the staged update's install. Returns the process's exit status on
// success.
Result<int> run_plan(const StartPlan&, StartFiles, Args);

// The whole start-up road after logging: serve mode, or the files, the plan and its run.
Result<int> run_desktop(Args);

}  // namespace quorvane::desktop

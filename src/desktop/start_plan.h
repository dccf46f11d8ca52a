#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "desktop/bench.h"
#include "desktop/config.h"
#include "desktop/start_flags.h"
#include "host/guest_host.h"
#include "shell/app.h"

// What start-up decides before it does anything: the run mode, the App's options and settings,
// the autoload, the colour policy, the single-instance claim, the OpenXR answer and the refusals.
// Everything here is pure: the caller reads the environment and quorvane.toml and passes them in.
namespace quorvane::desktop {

// The environment values start-up reads, as the process holds them (any bytes).
struct StartEnv {
    std::optional<std::string> autoload;          // QUORVANE_AUTOLOAD
    std::optional<std::string> openxr;            // QUORVANE_OPENXR
    std::optional<std::string> bench_frames_csv;  // QUORVANE_BENCH_FRAMES_CSV
};
StartEnv start_env_from_process();

// The console flags, the privileged imports and the agent choice handed to GuestHost::create.
host::AppOptions app_options(const DesktopConfig&, bool no_autoload, bool autoload_env_set);
// The mod to autoload: nothing with --no-autoload, else the environment's value, else the config's.
std::optional<std::string> autoload_choice(bool no_autoload, const std::optional<std::string>& env_value,
                                           const DesktopConfig&);
// Whether the legacy colour policy applies: app id or first autoload folder "glasswarden".
bool wants_legacy_color_policy(const DesktopConfig&, const std::optional<std::string>& autoload);

// Window mode's OpenXR answer; this build has no OpenXR client, so a request is refused.
enum class OpenXrChoice { Window, WindowAfterAuto, Refused };
OpenXrChoice openxr_choice(Args, OpenXrMode configured, const std::optional<std::string>& env_value);
Error openxr_refusal();

// What the shell's App is started with: the title, the presentation flags, the colour policy,
// whether invitations are delivered, and the version code.
shell::AppSettings app_settings(const DesktopConfig&, const StartFlags&, bool legacy_color_policy);

// Where a refusal decided in advance ends start-up. It waits for its place, so that whatever
// start-up does before it (and may end with first) still happens as it always did.
enum class StartStage {
    BeforeApp,       // after the files are read, before the App is made
    AfterKeyUnlock,  // after the single-instance claim and the key unlock
    ModeStart,       // when the benchmark or the window starts
};
struct StartRefusal {
    StartStage stage;
    Error error;
};

// The mod loaded at start, when its file exists.
// It loads under the name host::module_load_name gives the file: its mod's, when a mod's folder
// holds it.
struct AutoloadPlan {
    std::string path;         // relative to the mods folder
    std::string current_mod;  // the path's first folder, else the file's stem, else "mod"
};

struct StartPlan {
    StartFlags flags;  // the mode and the presentation flags
    host::AppOptions options;
    shell::AppSettings settings;  // carries the colour policy and the version code
    std::optional<AutoloadPlan> autoload;
    bool standalone = false;
    // A headless or benchmark run makes its offscreen GPU beside the shell module and the mods.
    bool early_headless_gpu = false;
    // The product's standalone window runs once per user and takes invitation links.
    bool single_instance = false;
    std::optional<std::string> version_name;
    OpenXrChoice openxr = OpenXrChoice::Window;  // window mode only
    BenchOptions bench;                          // benchmark mode only
    std::optional<std::filesystem::path> bench_frames_csv;
    std::optional<StartRefusal> refusal;  // the first one start-up would reach
};

StartPlan plan_start(Args, const StartEnv&, const DesktopConfig&);

}  // namespace quorvane::desktop

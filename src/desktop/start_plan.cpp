/*
 * Folds the command line, the environment values and the desktop configuration into one StartPlan,
 * which run_plan then follows. plan_start parses the flags first, since the mode and --no-autoload
 * steer the later choices; the chosen autoload then feeds both the colour policy and the
 * AutoloadPlan. Problems do not stop planning: the first one is stored in the plan with the stage
 * at which start-up must report it. Only start_env_from_process reads the environment while
 * planning.
 */
#include "desktop/start_plan.h"

#include <cstdlib>

#include "agent/spawn_agent.h"
#include "agent_tools/tool_box.h"
#include "core/env.h"
#include "core/utf8.h"
#include "privileged/import_table.h"
#include "shell/local_data_reset.h"
#include "update/product_profile.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

using update::product_profile;

// The agent of a collection run, over the mods folder and the mod active at start.
std::unique_ptr<host::AgentHandle> start_agent(const host::HostState& host) {
    auto config = agent::anthropic_key_from_env();
    config.mods_dir = host.mods_root;
    // Without an active mod (the menu) the agent keeps its "default" target.
    if (!host.active_mod_name.empty()) config.active_target = {agent::TargetKind::Mod, host.active_mod_name};
    agent::WorkerSetup setup;
    setup.http_client = host.http_client;
    setup.tools = std::make_shared<agent_tools::ToolBox>();
    return agent::spawn_agent(std::move(config), std::move(setup));
}

// A value that is not UTF-8 text counts as unset.
std::optional<std::string> valid_text(const std::optional<std::string>& value) {
    if (!value || !core::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

// The first component of a relative path when it is an ordinary name (not "..", ".", a root).
std::optional<std::string> first_normal_component(std::string_view path) {
    // "./demo/game.wasm" gives "demo", while "/demo/game.wasm" and "../game.wasm" give nothing,
    // because the walk ends at the first part that is not ".".
    fs::path p{std::string(path)};
    for (const auto& part : p) {
        std::string text = part.string();
        if (text.empty() || text == "/" || text == ".") {
            if (text == ".") continue;
            return std::nullopt;
        }
        if (text == "..") return std::nullopt;
        return text;
    }
    return std::nullopt;
}

AutoloadPlan autoload_plan(std::string path) {
    AutoloadPlan plan;
    // The stem is the same whether or not the mods folder goes in front.
    std::string stem = fs::path(path).stem().string();
    // "demo/game.wasm" makes the current mod "demo", and a bare "game.wasm" keeps its whole file
    // name, being its own first component. The stem serves only when there is no usable first
    // component: "../game.wasm" gives "game".
    auto first = first_normal_component(path);
    if (first && core::is_valid_utf8(*first)) plan.current_mod = *first;
    else plan.current_mod = stem.empty() || !core::is_valid_utf8(stem) ? "mod" : stem;
    // The path is moved last, since the stem and the first component are both read from it above.
    plan.path = std::move(path);
    return plan;
}

// The refusals in the order start-up reaches them; only the first one counts.
std::optional<StartRefusal> first_refusal(const DesktopConfig& config, const StartPlan& plan,
                                          std::optional<Error> bench_refusal) {
    // The app id names the app's data folder, which the games menu's reset may erase whole.
    if (config.app_id && !shell::usable_app_id(*config.app_id))
        return StartRefusal{StartStage::BeforeApp, Error::msg("app_id '{}' is not a usable folder name", *config.app_id)};
    // --no-autoload empties the autoload too, so a standalone app started with that flag is
    // refused here.
    if (!plan.autoload && plan.standalone)
        return StartRefusal{StartStage::AfterKeyUnlock, Error::msg("standalone app requires autoload in quorvane.toml")};
    if (bench_refusal) return StartRefusal{StartStage::ModeStart, std::move(*bench_refusal)};
    // Outside window mode a Refused answer is ignored, so a headless run given --openxr still
    // starts.
    if (plan.flags.mode == RunMode::Window && plan.openxr == OpenXrChoice::Refused)
        return StartRefusal{StartStage::ModeStart, openxr_refusal()};
    return std::nullopt;
}

}  // namespace

StartEnv start_env_from_process() {
    return StartEnv{core::env_value("QUORVANE_AUTOLOAD"), core::env_value("QUORVANE_OPENXR"),
                    core::env_value("QUORVANE_BENCH_FRAMES_CSV")};
}

host::AppOptions app_options(const DesktopConfig& config, bool no_autoload, bool autoload_env_set) {
    host::AppOptions options;
    options.shell_imports = privileged::register_privileged_functions;
    // With an app id the console is off whatever the configuration says, and the early return
    // leaves make_agent unassigned. The privileged imports are set above this, so both kinds of
    // run get them.
    if (config.app_id) {
        options.console_collapsed = true;
        options.console_disabled = true;
        options.app_id = config.app_id;
        return options;
    }
    options.console_disabled = config.console_disabled;
    // Only the function is stored: start_agent reads the key and the active mod when it is called,
    // not while the plan is made.
    options.make_agent = start_agent;
    // With --no-autoload the configuration's own setting decides alone. Otherwise an autoload from
    // either source also collapses the console, so console_collapsed = false with an autoload
    // configured still gives true.
    options.console_collapsed = no_autoload ? config.console_collapsed
                                            : (config.console_collapsed || config.autoload || autoload_env_set);
    return options;
}

std::optional<std::string> autoload_choice(bool no_autoload, const std::optional<std::string>& env_value,
                                           const DesktopConfig& config) {
    if (no_autoload) return std::nullopt;
    // A set value wins even if its file turns out not to exist; there is no falling back to the
    // configured mod, because load_autoload tries only the one path it is given.
    if (env_value) return env_value;
    return config.autoload;
}

bool wants_legacy_color_policy(const DesktopConfig& config, const std::optional<std::string>& autoload) {
    if (config.app_id == product_profile.legacy_color_app_id) return true;
    return autoload && first_normal_component(*autoload) == product_profile.legacy_color_app_id;
}

OpenXrChoice openxr_choice(Args args, OpenXrMode configured, const std::optional<std::string>& env_value) {
    // The order of these tests is the precedence: --no-openxr beats everything, and an "off" value
    // in the environment beats both --openxr and a configured On. The values are compared exactly,
    // so "OFF" does not count as off. An unset value equals none of them.
    if (has_flag(args, "--no-openxr")) return OpenXrChoice::Window;
    if (env_value == "0" || env_value == "off" || env_value == "false") return OpenXrChoice::Window;
    if (has_flag(args, "--openxr")) return OpenXrChoice::Refused;
    if (configured == OpenXrMode::On || env_value == "1") return OpenXrChoice::Refused;
    // Auto is reached only when neither flag nor environment has settled the matter: Auto with "1"
    // in the environment has already been refused above.
    if (configured == OpenXrMode::Auto) return OpenXrChoice::WindowAfterAuto;
    return OpenXrChoice::Window;
}

Error openxr_refusal() {
    return Error::msg(
        "this build has no OpenXR client (rebuild the desktop executable with an OpenXR loader and "
        "runtime support enabled to use a headset)");
}

shell::AppSettings app_settings(const DesktopConfig& config, const StartFlags& flags, bool legacy_color_policy) {
    shell::AppSettings settings;
    settings.display_name = config.display_name.value_or(std::string(product_profile.platform_name));
    settings.requested_size = flags.size;
    settings.letterbox_color = flags.letterbox;
    settings.fixed_aspect = flags.fixed_aspect;
    settings.legacy_color_policy = legacy_color_policy;
    // Both conditions are needed: the product's app id without standalone does not count as the
    // product app, and so does not claim the single instance either.
    settings.product_app = config.standalone && config.app_id == product_profile.app_id;
    settings.version_code = config.version_code;
    return settings;
}

StartPlan plan_start(Args args, const StartEnv& env, const DesktopConfig& config) {
    StartPlan plan;
    plan.flags = parse_start_flags(args);
    const RunMode mode = plan.flags.mode;
    // An empty QUORVANE_AUTOLOAD would name the mods folder itself; treat it as unset.
    std::optional<std::string> autoload_env = valid_text(env.autoload);
    if (autoload_env && autoload_env->empty()) autoload_env.reset();

    // This takes the cleaned environment value, so an empty or non-UTF-8 QUORVANE_AUTOLOAD does
    // not collapse the console.
    plan.options = app_options(config, plan.flags.no_autoload, autoload_env.has_value());
    std::optional<std::string> autoload = autoload_choice(plan.flags.no_autoload, autoload_env, config);
    // The colour policy must read the autoload before the next statement moves the string out.
    plan.settings = app_settings(config, plan.flags, wants_legacy_color_policy(config, autoload));
    if (autoload) plan.autoload = autoload_plan(std::move(*autoload));
    plan.standalone = config.standalone;
    // run_plan starts the GPU work on this flag before it creates the guests.
    plan.early_headless_gpu = mode == RunMode::Headless || mode == RunMode::Bench;
    // Headless and benchmark runs of the product claim no instance, so they can run beside its
    // open window.
    plan.single_instance = plan.settings.product_app && mode == RunMode::Window;
    plan.version_name = config.version_name;
    plan.openxr = openxr_choice(args, config.openxr, valid_text(env.openxr));
    // A bad benchmark option is held here instead of ending the planning, because an unusable app
    // id or a missing autoload is reached earlier in start-up and must be reported first.
    std::optional<Error> bench_refusal;
    if (mode == RunMode::Bench) {
        auto bench = parse_bench_options(args);
        if (bench.ok())
            plan.bench = std::move(bench).value();
        else
            bench_refusal = std::move(bench).error();
    }
    // This value skips valid_text: it is a file path, which may hold bytes that are not UTF-8.
    if (env.bench_frames_csv) plan.bench_frames_csv = fs::path(*env.bench_frames_csv);
    // This has to come last, since first_refusal reads the flags, the autoload, the standalone
    // mark and the OpenXR answer from the plan filled in above.
    plan.refusal = first_refusal(config, plan, std::move(bench_refusal));
    return plan;
}

}  // namespace quorvane::desktop

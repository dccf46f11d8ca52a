#include "desktop/startup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <istream>
#include <iterator>
#include <ostream>
#include <system_error>
#include <thread>

#include "agent/command_channel.h"
#include "agent/key_file.h"
#include "agent/spawn_agent.h"
#include "agent_tools/tool_box.h"
#include "core/bytes.h"
#include "core/log.h"
#include "core/utf8.h"
#include "desktop/bench.h"
#include "desktop/invitations.h"
#include "desktop/serve.h"
#include "host/guest_world.h"
#include "privileged/import_table.h"
#include "privileged/mod_archive.h"
#include "shell/console_executor.h"
#include "shell/headless_step.h"
#include "shell/local_data_reset.h"
#include "shell/navigation.h"
#include "shell/sdl_window.h"
#include "shell/mod_selector.h"
#include "shell/shell_seams.h"
#include "shell/update_bus.h"
#include "shell/window_loop.h"
#include "update/install_at_exit.h"
#include "update/update_check.h"
#include "update/update_service.h"

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "quorvane";
// A shell module or mod is read whole into memory; anything past this is not a module of ours.
constexpr uint64_t max_module_file_bytes = uint64_t{512} << 20;
// One request line on the headless console.
constexpr uint64_t max_console_line_bytes = uint64_t{1} << 20;
// The product app's id: its standalone build delivers invitation links to the game.
constexpr std::string_view product_app_id = "pellwick";
constexpr std::chrono::milliseconds headless_settle_time{50};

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

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !core::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

Error system_error(const std::error_code& ec) {
    return Error::msg("{} (os error {})", ec.message(), ec.value());
}

// The first component of a relative path when it is an ordinary name (not "..", ".", a root).
std::optional<std::string> first_normal_component(std::string_view path) {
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

// QUORVANE_LLM_UNLOCK opens the Anthropic key file alone; the other providers' files wait for the
// shell's unlock, which asks for the password itself.
void unlock_anthropic_key(host::GuestHost& app) {
    auto taken = app.take_llm_unlock();
    if (!taken || taken->empty()) return;
    const agent::SecretText password(std::move(*taken));
    auto key = agent::decrypt_key_file(app.host().anthropic_key_path, password.text);
    if (!key) {
        log::warn(log_target, "QUORVANE_LLM_UNLOCK set but unlock failed: {}", key.error().message());
        return;
    }
    const agent::SecretText unlocked(std::move(key).value());
    if (app.host().agent) agent::agent_set_api_key(*app.host().agent, unlocked.text);
    log::info(log_target, "auto-unlocked API key from QUORVANE_LLM_UNLOCK");
}

}  // namespace


host::AppOptions app_options(const DesktopConfig& config, bool no_autoload, bool autoload_env_set) {
    host::AppOptions options;
    options.shell_imports = privileged::register_privileged_functions;
    if (config.app_id) {
        options.console_collapsed = true;
        options.console_disabled = true;
        options.app_id = config.app_id;
        return options;
    }
    options.console_disabled = config.console_disabled;
    options.make_agent = start_agent;
    options.console_collapsed = no_autoload ? config.console_collapsed
                                            : (config.console_collapsed || config.autoload || autoload_env_set);
    return options;
}

std::optional<std::string> autoload_choice(bool no_autoload, const std::optional<std::string>& env_value,
                                           const DesktopConfig& config) {
    if (no_autoload) return std::nullopt;
    if (env_value) return env_value;
    return config.autoload;
}

bool wants_legacy_color_policy(const DesktopConfig& config, const std::optional<std::string>& autoload) {
    if (config.app_id == "glasswarden") return true;
    return autoload && first_normal_component(*autoload) == "glasswarden";
}

Result<void> check_openxr(Args args, OpenXrMode configured, const std::optional<std::string>& env_value) {
    if (has_flag(args, "--no-openxr")) return ok();
    if (env_value == "0" || env_value == "off" || env_value == "false") return ok();
    auto refuse = [] {
        return Error::msg(
            "this build has no OpenXR client (rebuild the desktop executable with an OpenXR loader and "
            "runtime support enabled to use a headset)");
    };
    if (has_flag(args, "--openxr")) return refuse();
    if (configured == OpenXrMode::On || env_value == "1") return refuse();
    if (configured == OpenXrMode::Auto)
        log::info(log_target, "[openxr] auto: this build has no OpenXR client; opening a window");
    return ok();
}

shell::AppSettings app_settings(const DesktopConfig& config, const StartFlags& flags, bool legacy_color_policy) {
    shell::AppSettings settings;
    settings.display_name = config.display_name.value_or("Quorvane");
    settings.requested_size = flags.size;
    settings.letterbox_color = flags.letterbox;
    settings.fixed_aspect = flags.fixed_aspect;
    settings.legacy_color_policy = legacy_color_policy;
    settings.product_app = config.standalone && config.app_id == product_app_id;
    settings.version_code = config.version_code;
    return settings;
}

Result<void> run_console_loop(std::istream& in, std::ostream& out, const CommandRunner& run) {
    std::string line;
    while (true) {
        line.clear();
        // Read one line by hand so an endless line cannot grow without bound: past the cap the
        // run ends at once rather than reading on to a line feed that may never come.
        bool got_any = false;
        for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
            got_any = true;
            if (c == '\n') break;
            if (line.size() >= max_console_line_bytes)
                return Error::msg("stdin line longer than {} bytes", max_console_line_bytes);
            line.push_back(static_cast<char>(c));
        }
        if (in.bad()) return Error::msg("reading stdin failed");
        if (!got_any) return ok();
        if (!core::is_valid_utf8(line)) return Error::msg("stream did not contain valid UTF-8");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string_view request = core::trim_unicode(line);
        if (request.empty() || request.front() == '#') {
            if (in.eof()) return ok();
            continue;
        }
        for (const auto& command : shell::parse_repl_lines(request)) {
            shell::ReplReply reply = run(command);
            out << reply.text << '\n';
            if (!out) return Error::msg("writing stdout failed");
            if (reply.quit) {
                out.flush();
                if (!out) return Error::msg("flushing stdout failed");
                return ok();
            }
        }
        // A driver waits for each line's replies before it sends the next line.
        out.flush();
        if (!out) return Error::msg("flushing stdout failed");
        if (in.eof()) return ok();
    }
}

Result<void> run_headless(shell::App& app, std::istream& in, std::ostream& out, std::ostream& err) {
    TRY(app.ensure_headless_gpu());
    TRY(host::init_all_mods(app.world()));
    app.mods_initialised = true;
    // Give the loader threads a moment with what the guests asked for in init, so the first
    // frame already shows some of it; no longer than they need.
    host::TextureLoaderPool* loaders = app.host().textures ? app.host().textures->loaders() : nullptr;
    if (loaders) loaders->wait_idle(headless_settle_time);
    TRY(shell::step_frame(app));
    TRY(shell::render_headless_frame(app, false));
    // A driver waits for this line before it sends anything; nothing is read before it.
    err << headless_ready_line << std::flush;
    return run_console_loop(in, out, [&app](const shell::ReplCommand& command) {
        return shell::run_repl_command(app, command);
    });
}

Result<int> run_desktop(Args args) {
    if (choose_mode(args) == RunMode::Serve) {
        TRY(run_serve(args));
        return 0;
    }

    StartFlags flags = parse_start_flags(args);

    auto candidates = game_wasm_candidates(current_exe_path(), fs::path());
    fs::path module_path = TRY(locate_game_wasm(candidates));
    auto module_bytes = read_file_capped(module_path, max_module_file_bytes);
    if (!module_bytes.ok())
        return std::move(module_bytes).error().context(fmt::format("failed to read {}", module_path.string()));
    log::info(log_target, "loaded quorvane.wasm ({} bytes)", module_bytes.value().size());

    fs::path folder = module_folder(module_path);
    fs::path mods_dir = folder / "mods";
    {
        std::error_code ec;
        fs::create_directories(mods_dir, ec);
        if (ec) return system_error(ec);
    }
    log::info(log_target, "mods repo: {}", mods_dir.string());
    if (const size_t swept = privileged::remove_abandoned_import_folders(mods_dir))
        log::info(log_target, "removed {} staging folders of imports cut short", swept);
    fs::path key_file = folder / ".api_key.enc";

    auto config_paths = config_candidates(module_path, fs::path());
    DesktopConfig config = load_desktop_config(config_paths).config;
    // The app id names the app's data folder, which the games menu's reset may erase whole.
    if (config.app_id && !shell::usable_app_id(*config.app_id))
        return Error::msg("app_id '{}' is not a usable folder name", *config.app_id);

    // An empty QUORVANE_AUTOLOAD would name the mods folder itself; treat it as unset.
    std::optional<std::string> autoload_env = env_text("QUORVANE_AUTOLOAD");
    if (autoload_env && autoload_env->empty()) autoload_env.reset();

    host::AppOptions options = app_options(config, flags.no_autoload, autoload_env.has_value());
    // The GPU device and the quad pipelines take longer to make than V8, the shell module and
    // the mods together, so a headless run makes them beside those; it takes them over where it
    // used to make them, and their log lines appear there.
    std::shared_ptr<gpu::HeadlessGpuStart> gpu_start;
    if (flags.mode == RunMode::Headless || flags.mode == RunMode::Bench) {
        const bool legacy = wants_legacy_color_policy(config, autoload_choice(flags.no_autoload, autoload_env, config));
        gpu_start = shell::begin_headless_gpu(app_settings(config, flags, legacy));
    }
    // Declared before the App and the guests so that the lock is released last, after both.
    std::optional<SingleInstance> single_instance;
    auto core = TRY(host::GuestHost::create(core::text_bytes(module_bytes.value()), mods_dir.string(), key_file.string(), options));
    host::GuestHost* host_app = core.get();
    host_app->standalone = config.standalone;

    // The product's own window runs once per user; a start while it runs only passes on its
    // invitation and shows the running window.
    if (config.standalone && config.app_id == product_app_id && flags.mode == RunMode::Window) {
        InstanceContext context{host_app->host().storage_root, current_exe_path(), std::nullopt};
        std::error_code ec;
        if (auto icon = shell::window_icon_path(mods_dir); icon && fs::is_regular_file(*icon, ec)) {
            fs::path absolute = fs::absolute(*icon, ec);
            if (!ec) context.icon = absolute.lexically_normal();
        }
        single_instance = TRY(claim_single_instance(args, context));
        if (!single_instance) return 0;
    }

    unlock_anthropic_key(*host_app);

    std::optional<std::string> autoload = autoload_choice(flags.no_autoload, autoload_env, config);
    if (!autoload && config.standalone) return Error::msg("standalone app requires autoload in quorvane.toml");
    const bool legacy = wants_legacy_color_policy(config, autoload);
    host_app->legacy_blend = legacy;

    bool loaded = false;
    if (autoload) {
        fs::path full = mods_dir / *autoload;
        std::error_code ec;
        if (fs::exists(full, ec)) {
            log::info(log_target, "auto-loading mod: {}", full.string());
            auto bytes = TRY(read_file_capped(full, max_module_file_bytes));
            std::string stem = full.stem().string();
            std::string name = stem.empty() || !core::is_valid_utf8(stem) ? "mod" : stem;
            auto first = first_normal_component(*autoload);
            shell::set_current_mod(host_app->host(), first && core::is_valid_utf8(*first) ? *first : name);
            TRY(host::load_mod_bytes(*host_app, name, core::text_bytes(bytes)));
            loaded = true;
        } else {
            log::warn(log_target, "autoload path not found: {}", full.string());
        }
    }

    auto app = shell::App::create(std::move(core), app_settings(config, flags, legacy));
    // This run ends when the App goes.
    app->end_with_process();
    // A build that knows its version code takes part in its channel's updates: the platform's
    // channel for the app id "quorvane", the product's for everything else.
    update::record_app_version(app->updates(), config.app_id, config.version_name, config.version_code);
    // The update footer of the games menu shows where the log goes.
    if (std::optional<fs::path> log_file = log::log_path()) app->updates().set_app_log_path(log_file->string());
    if (gpu_start) app->adopt_gpu_start(std::move(gpu_start));
    // The games menu stands in for a mod that did not load, except in a standalone app.
    if (!loaded && !config.standalone) {
        if (!app->menu) shell::build_mod_selector(*app);
    } else {
        app->menu.reset();
    }

    switch (flags.mode) {
        case RunMode::Serve:
            return Error::msg("serve mode runs before the App is made");
        case RunMode::Bench: {
            BenchOptions bench = TRY(parse_bench_options(args));
            std::optional<fs::path> frames_csv;
            if (const char* csv = std::getenv("QUORVANE_BENCH_FRAMES_CSV")) frames_csv = fs::path(csv);
            Result<int> status = run_bench(*app, bench, frames_csv, std::cout, std::cerr);
            // A failed gate releases the App as a passed one does: the loader threads stop
            // before static destructors run.
            app.reset();
            return status;
        }
        case RunMode::Headless:
            TRY(run_headless(*app, std::cin, std::cout, std::cerr));
            return 0;
        case RunMode::Window: {
            TRY(check_openxr(args, config.openxr, env_text("QUORVANE_OPENXR")));
            // A window checks for updates from the start; headless and benchmark runs start the
            // check from their first frame.
            shell::start_update_check(*app);
            Result<void> loop = shell::run_sdl_event_loop(*app);
            // The GPU state and the guests go before anything that may follow the loop; the
            // update service stays for the install.
            std::unique_ptr<update::UpdateService> updates = app->take_update_service();
            app.reset();
            // A staged copy is installed however the window closed, Apply or not. The update
            // threads are joined first, so nothing stages once the slot is taken.
            std::optional<fs::path> reopen = update::install_staged_update(*updates);
            // The new copy must find the instance lock free.
            single_instance.reset();
            if (reopen) update::reopen_installed_copy(*reopen, updates->profile());
            if (!loop.ok()) return std::move(loop).error();
            return 0;
        }
    }
    return 0;
}

}  // namespace quorvane::desktop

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
#include "core/bytes.h"
#include "core/log.h"
#include "core/utf8.h"
#include "desktop/bench.h"
#include "desktop/invitations.h"
#include "desktop/serve.h"
#include "host/guest_world.h"
#include "host/mods_folder.h"
#include "privileged/mod_archive.h"
#include "shell/console_executor.h"
#include "shell/headless_step.h"
#include "shell/navigation.h"
#include "shell/sdl_window.h"
#include "shell/mod_selector.h"
#include "shell/shell_seams.h"
#include "shell/update_bus.h"
#include "shell/window_loop.h"
#include "update/install_at_exit.h"
#include "update/install_plan.h"
#include "update/product_profile.h"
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
constexpr std::chrono::milliseconds headless_settle_time{50};

void note_openxr_auto() { log::info(log_target, "[openxr] auto: this build has no OpenXR client; opening a window"); }

// The plan's refusal when start-up has reached its place.
std::optional<Error> refusal_at(const StartPlan& plan, StartStage stage) {
    if (plan.refusal && plan.refusal->stage == stage) return plan.refusal->error;
    return std::nullopt;
}

// QUORVANE_LLM_UNLOCK opens the Anthropic key file alone; the other providers' files wait for the
// shell's unlock, which asks for the password itself.
void unlock_anthropic_key(host::GuestHost& guests) {
    auto taken = guests.take_llm_unlock();
    if (!taken || taken->empty()) return;
    const agent::SecretText password(std::move(*taken));
    auto key = agent::decrypt_key_file(guests.host().anthropic_key_path, password.text);
    if (!key) {
        log::warn(log_target, "QUORVANE_LLM_UNLOCK set but unlock failed: {}", key.error().message());
        return;
    }
    const agent::SecretText unlocked(std::move(key).value());
    if (guests.host().agent) agent::agent_set_key(*guests.host().agent, agent::KeySlot::Anthropic, unlocked.text);
    log::info(log_target, "auto-unlocked API key from QUORVANE_LLM_UNLOCK");
}

// The product's own window runs once per user; a start while it runs only passes on its
// invitation and shows the running window. Nothing when another instance runs.
Result<std::optional<SingleInstance>> claim_product_instance(Args args, host::GuestHost& guests,
                                                             const fs::path& mods_dir) {
    InstanceContext context{guests.host().storage_root, current_exe_path(), std::nullopt};
    std::error_code ec;
    if (auto icon = shell::window_icon_path(mods_dir); icon && fs::is_regular_file(*icon, ec)) {
        fs::path absolute = fs::absolute(*icon, ec);
        if (!ec) context.icon = absolute.lexically_normal();
    }
    return claim_single_instance(args, context);
}

// Loads the plan's autoload when its file exists; false when nothing was loaded.
Result<bool> load_autoload(const StartPlan& plan, host::GuestHost& guests, const fs::path& mods_dir) {
    if (!plan.autoload) return false;
    const fs::path full = mods_dir / plan.autoload->path;
    std::error_code ec;
    if (!fs::exists(full, ec)) {
        log::warn(log_target, "autoload path not found: {}", full.string());
        return false;
    }
    log::info(log_target, "auto-loading mod: {}", full.string());
    auto bytes = TRY(read_file_capped(full, max_module_file_bytes));
    shell::set_current_mod(guests.host(), plan.autoload->current_mod);
    TRY(shell::load_game_module(guests, mods_dir, host::module_load_name(mods_dir, full), full, core::text_bytes(bytes)));
    return true;
}

std::unique_ptr<shell::App> make_app(const StartPlan& plan, std::unique_ptr<host::GuestHost> guests,
                                     std::shared_ptr<gpu::HeadlessGpuStart> gpu_start, bool loaded) {
    auto app = shell::App::create(std::move(guests), plan.settings);
    // This run ends when the App goes.
    app->end_with_process();
    // A build that knows its version code takes part in its channel's updates: the platform's
    // channel for the platform's app id, the product's for everything else.
    update::record_app_version(app->updates(), plan.options.app_id, plan.version_name, plan.settings.version_code);
    // The update footer of the games menu shows where the log goes.
    if (std::optional<fs::path> log_file = log::log_path()) app->updates().set_app_log_path(log_file->string());
    if (gpu_start) app->adopt_gpu_start(std::move(gpu_start));
    // The games menu stands in for a mod that did not load, except in a standalone app.
    if (!loaded && !plan.standalone) {
        if (!app->menu) shell::build_mod_selector(*app);
    } else {
        app->menu.reset();
    }
    return app;
}

Result<int> run_window(const StartPlan& plan, std::unique_ptr<shell::App> app,
                       std::optional<SingleInstance>& single_instance) {
    if (plan.openxr == OpenXrChoice::WindowAfterAuto) note_openxr_auto();
    // A window checks for updates from the start; headless and benchmark runs start the check
    // from their first frame.
    shell::start_update_check(*app);
    Result<void> loop = shell::run_sdl_event_loop(*app);
    // The GPU state and the guests go before anything that may follow the loop; the update
    // service stays for the install.
    std::unique_ptr<update::UpdateService> updates = app->take_update_service();
    app.reset();
    // A staged copy is installed however the window closed, Apply or not. The update threads are
    // joined first, so nothing stages once the slot is taken.
    // A copy that was not installed has said why in the install's own line.
    Result<fs::path, update::UpdateError> reopen = update::install_staged_update(*updates);
    // The new copy must find the instance lock free.
    single_instance.reset();
    if (reopen) update::reopen_installed_copy(*reopen, updates->profile());
    if (!loop.ok()) return std::move(loop).error();
    return 0;
}

Result<int> run_mode(const StartPlan& plan, std::unique_ptr<shell::App> app,
                     std::optional<SingleInstance>& single_instance) {
    if (auto refusal = refusal_at(plan, StartStage::ModeStart)) return std::move(*refusal);
    switch (plan.flags.mode) {
        case RunMode::Serve:
            return Error::msg("serve mode runs before the App is made");
        case RunMode::Bench: {
            Result<int> status = run_bench(*app, plan.bench, plan.bench_frames_csv, std::cout, std::cerr);
            // A failed gate releases the App as a passed one does: the loader threads stop
            // before static destructors run.
            app.reset();
            return status;
        }
        case RunMode::Headless:
            TRY(run_headless(*app, std::cin, std::cout, std::cerr));
            return 0;
        case RunMode::Window:
            return run_window(plan, std::move(app), single_instance);
    }
    return 0;
}

}  // namespace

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

Result<StartFiles> read_start_files() {
    auto candidates = game_wasm_candidates(current_exe_path(), fs::path());
    const fs::path module_path = TRY(locate_game_wasm(candidates));
    auto module_bytes = read_file_capped(module_path, max_module_file_bytes);
    if (!module_bytes.ok())
        return std::move(module_bytes).error().context(fmt::format("failed to read {}", module_path.string()));
    StartFiles files;
    files.module_bytes = std::move(module_bytes).value();
    log::info(log_target, "loaded quorvane.wasm ({} bytes)", files.module_bytes.size());

    const fs::path folder = module_folder(module_path);
    files.mods_dir = folder / "mods";
    std::error_code ec;
    fs::create_directories(files.mods_dir, ec);
    if (ec) return Error(os_error_text(ec));
    log::info(log_target, "mods repo: {}", files.mods_dir.string());
    if (const size_t swept = privileged::remove_abandoned_import_folders(files.mods_dir))
        log::info(log_target, "removed {} staging folders of imports cut short", swept);
    files.key_file = folder / ".api_key.enc";
    files.config = load_desktop_config(config_candidates(module_path, fs::path())).config;
    return files;
}

Result<int> run_plan(const StartPlan& plan, StartFiles files, Args args) {
    if (auto refusal = refusal_at(plan, StartStage::BeforeApp)) return std::move(*refusal);
    // The GPU device and the quad pipelines take longer to make than V8, the shell module and
    // the mods together, so a headless run makes them beside those; it takes them over where it
    // used to make them, and their log lines appear there.
    std::shared_ptr<gpu::HeadlessGpuStart> gpu_start;
    if (plan.early_headless_gpu) gpu_start = shell::begin_headless_gpu(plan.settings);
    // Declared before the App and the guests so that the lock is released last, after both.
    std::optional<SingleInstance> single_instance;
    auto guests = TRY(host::GuestHost::create(core::text_bytes(files.module_bytes), files.mods_dir.string(),
                                              files.key_file.string(), plan.options));
    guests->standalone = plan.standalone;
    if (plan.single_instance) {
        single_instance = TRY(claim_product_instance(args, *guests, files.mods_dir));
        if (!single_instance) return 0;
    }
    unlock_anthropic_key(*guests);
    if (auto refusal = refusal_at(plan, StartStage::AfterKeyUnlock)) return std::move(*refusal);
    guests->legacy_blend = plan.settings.legacy_color_policy;
    const bool loaded = TRY(load_autoload(plan, *guests, files.mods_dir));
    auto app = make_app(plan, std::move(guests), std::move(gpu_start), loaded);
    return run_mode(plan, std::move(app), single_instance);
}

Result<int> run_desktop(Args args) {
    // Before anything reads the installation (the configuration among it): an update's install
    // cut short is finished or undone in every mode, and the start goes on with what it left.
    // While another running copy mends it, nothing of it is read: its files are of two versions.
    if (const std::optional<update::InstallPlan> installed = update::installed_copy_dir()) {
        const std::string_view name = update::product_profile.display_name;
        if (update::mend_installation(*installed, name) == update::CutShortInstall::HeldElsewhere)
            return Error::msg("another running copy of {} is still mending {}; nothing was started: start again "
                              "once it is done",
                              name, update::plan_dir(*installed).string());
    }
    // Serve mode reads its own configuration and needs no shell module.
    if (choose_mode(args) == RunMode::Serve) {
        TRY(run_serve(args));
        return 0;
    }
    StartFiles files = TRY(read_start_files());
    const StartPlan plan = plan_start(args, start_env_from_process(), files.config);
    return run_plan(plan, std::move(files), args);
}

}  // namespace quorvane::desktop

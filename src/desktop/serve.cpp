#include "desktop/serve.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/bytes.h"
#include "core/log.h"
#include "core/thread.h"
#include "desktop/config.h"
#include "desktop/startup.h"
#include "platform/stop_signals.h"
#include "services/service_host.h"

namespace quorvane::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "quorvane::serve";
constexpr std::string_view startup_target = "quorvane";
constexpr std::string_view config_file_name = "quorvane.toml";
constexpr auto stop_poll_interval = std::chrono::milliseconds(100);
// The signal watcher wakes this often while no signal comes; it runs for the whole process.
constexpr auto signal_wait_step = std::chrono::milliseconds(1000);
// A compiled service module is read whole into memory.
constexpr uint64_t max_service_module_bytes = uint64_t{512} << 20;
constexpr int forced_exit_status = 130;

// Set by the signal watcher, read by the main thread; the swap decides first from second.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_force{false};

void ctrlc_wait_loop() {
    while (true) {
        auto signalled = platform::wait_for_stop_signal(signal_wait_step);
        if (!signalled.ok()) {
            log::error(log_target, "Critical system error while waiting for Ctrl-C");
            return;
        }
        if (!signalled.value()) continue;
        if (g_stop.exchange(true)) {
            g_force = true;
            log::warn(log_target, "second signal received: forcing exit");
            _exit(forced_exit_status);
        }
        log::info(log_target, "signal received: starting graceful shutdown");
    }
}

Result<void> install_signal_watcher() {
    TRY(platform::install_stop_signal_handlers());
    core::Thread watcher = TRY(core::spawn_thread("ctrl-c", ctrlc_wait_loop));
    // It lives as long as the process and ends it on a second signal.
    watcher.detach();
    return ok();
}

struct Places {
    fs::path base;                          // the services directory's parent
    std::vector<fs::path> config_candidates;
};

Places find_places() {
    Places places;
    std::optional<fs::path> exe = current_exe_path();
    auto shell = locate_game_wasm(game_wasm_candidates(exe, fs::path()));
    if (shell.ok() && shell->has_parent_path()) {
        places.base = shell->parent_path();
        places.config_candidates.push_back(places.base / config_file_name);
    } else if (exe && exe->has_parent_path()) {
        places.base = exe->parent_path();
    } else {
        places.base = ".";
    }
    if (exe && exe->has_parent_path()) places.config_candidates.push_back(exe->parent_path() / config_file_name);
    places.config_candidates.push_back(fs::path(config_file_name));
    return places;
}

Result<uint16_t> start_one(services::ServiceHost& host, const std::string& name, const ServiceConfig& config) {
    // The name becomes a folder: refuse one that would leave the services directory first.
    TRY(services::check_service_name(name));
    fs::path folder = host.services_dir() / name;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return Error::msg("no service dir at {}", folder.string());
    fs::path wasm = folder / "build" / (name + ".wasm");
    std::string bytes = TRY_CTX(read_file_capped(wasm, max_service_module_bytes), "reading {}", wasm.string());
    ServiceOptions options = apply_service_config(ServiceOptions{}, config);
    TRY(host.register_service(name, core::text_bytes(bytes), std::move(options)));
    return host.start(name);
}

}  // namespace

Result<void> run_serve(std::span<const std::string> args) {
    std::optional<std::string> target = serve_target_name(args);
    Places places = find_places();
    const fs::path services_dir = places.base / "services";
    {
        std::error_code ec;
        fs::create_directories(services_dir, ec);
        if (ec)
            return Error(os_error_text(ec))
                .context(fmt::format("creating services dir {}", services_dir.string()));
    }
    LoadedConfig loaded = load_desktop_config(places.config_candidates);
    if (!loaded.path) log::warn(startup_target, "no quorvane.toml found; using defaults");
    const DesktopConfig& config = loaded.config;
    log::info(log_target, "quorvane serve — services dir: {}", services_dir.string());

    services::ServiceHost host(services_dir);

    std::vector<std::pair<std::string, ServiceConfig>> chosen;
    if (target) {
        auto it = config.services.find(*target);
        chosen.emplace_back(*target, it != config.services.end() ? it->second : ServiceConfig{});
    } else {
        for (const auto& [name, service] : config.services)
            if (service.autorun) chosen.emplace_back(name, service);
        if (chosen.empty())
            return Error::msg(
                "no services to run. Add `[services.<name>]` with `autorun = true` to quorvane.toml, or pass "
                "`quorvane serve <name>`.");
    }

    size_t started = 0;
    for (const auto& [name, service] : chosen) {
        auto port = start_one(host, name, service);
        if (!port.ok()) {
            // The outermost message on the line itself; what lies under it ("Address already in
            // use", "No such file or directory") on a line of its own, since it is what the user
            // must act on.
            log::error(log_target, "failed to start '{}': {}", name, port.error().message());
            if (const std::string causes = port.error().causes(); !causes.empty())
                log::warn(log_target, "failed to start '{}': caused by: {}", name, causes);
            continue;
        }
        log::info(log_target, "started service '{}' on port {}", name, port.value());
        ++started;
    }
    if (started == 0) return Error::msg("no services started successfully");
    // The handlers go in before the line that invites the signal: one sent on seeing it must drain
    // the services, not kill the process.
    if (auto watcher = install_signal_watcher(); !watcher.ok())
        log::warn(log_target, "failed to install signal handler ({}); fall back to plain park()", watcher.error().message());
    log::info(log_target, "{} service(s) running. Send SIGINT/SIGTERM to stop.", started);
    while (!g_stop.load()) std::this_thread::sleep_for(stop_poll_interval);

    log::info(log_target, "draining {} service(s)...", host.size());
    for (const std::string& name : host.names()) {
        if (auto stopped = host.stop(name); !stopped.ok())
            log::warn(log_target, "failed to stop '{}': {}", name, stopped.error().message());
        else
            log::info(log_target, "stopped service '{}'", name);
        if (g_force.load()) {
            log::warn(log_target, "force-flag set during drain; exiting now");
            _exit(forced_exit_status);
        }
    }
    log::info(log_target, "all services stopped, exiting");
    return ok();
}

}  // namespace quorvane::desktop

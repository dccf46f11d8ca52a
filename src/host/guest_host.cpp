/*
 * Builds a running guest host from the shell's wasm bytes and loads mods into it.
 * GuestHost::create makes the engine, host state and store, instantiates the shell, then gathers
 * everything into the GuestWorld that load_mod_bytes later instantiates mods in. Failures return
 * early as errors, so a caller never receives a half-built host. The shell's init and update are
 * only looked up and stored here, not called.
 */
#include "host/guest_host.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/log.h"
#include "core/read_file.h"
#include "host/env_imports.h"
#include "wasm/linker.h"

namespace quorvane::host {

namespace {

constexpr std::string_view log_target = "runtime::wasm";
constexpr std::string_view engine_label = "V8 (TurboFan)";

struct ShellExports {
    wasm::Instance instance;
    wasm::Memory memory;
    wasm::TypedFunc<void()> init;
    wasm::TypedFunc<void()> update;
    std::optional<wasm::TypedFunc<int32_t()>> take_console_selection;
};

Result<ShellExports> shell_exports(const wasm::Instance& instance) {
    auto item = instance.get_export("memory");
    std::optional<wasm::Memory> memory = item ? item->memory() : std::nullopt;
    // A shared memory is refused with the same error as a missing one.
    if (!memory || memory->is_shared()) return Error::msg("game module must export 'memory'");
    auto init = TRY_CTX(instance.get_typed_func<void()>("init"), "game module must export 'init'");
    auto update = TRY_CTX(instance.get_typed_func<void()>("update"), "game module must export 'update'");
    std::optional<wasm::TypedFunc<int32_t()>> take;
    // This export is optional: a shell without it, or with another signature, still loads and
    // leaves the field empty.
    if (auto t = instance.get_typed_func<int32_t()>("takeConsoleSelection"); t.ok()) take = *t;
    return ShellExports{instance, *memory, init, update, take};
}

}  // namespace

std::optional<std::string> take_llm_unlock_from_env() {
    static std::once_flag once;
    static std::optional<std::string> password;
    std::call_once(once, [] {
        if (const char* value = std::getenv("QUORVANE_LLM_UNLOCK")) {
            // Copied before unsetenv, which may invalidate the pointer getenv returned. Removing
            // the variable keeps it from later environment reads and from child processes; later
            // calls get the cached copy.
            password = value;
            unsetenv("QUORVANE_LLM_UNLOCK");
        }
    });
    return password;
}

bool games_menu_unlocked(const std::string& base) {
    // The flag file holds the one byte "1"; anything longer is refused unread.
    auto flag = core::read_regular_file(std::filesystem::path(base) / "storage" / "host.games-unlocked", 1);
    // The match is exact: a missing file, or a "1" followed by a newline, leaves the menu locked.
    return flag.ok() && *flag == "1";
}

GuestHost::~GuestHost() = default;

// Hands the value out once; a second call on the same host gives nullopt.
std::optional<std::string> GuestHost::take_llm_unlock() { return std::exchange(m_llm_unlock, std::nullopt); }

Result<std::unique_ptr<GuestHost>> GuestHost::create(std::span<const uint8_t> module_bytes, const std::string& mods_root,
                                         const std::string& key_file_path, const AppOptions& options) {
    std::unique_ptr<GuestHost> app(new GuestHost());
    // Done before anything that can fail, so the variable leaves the environment even when
    // creation does not succeed.
    app->m_llm_unlock = take_llm_unlock_from_env();

    // The variable's presence alone turns metering on, whatever its value. The engine must be made
    // with metering before the store can be given fuel further down.
    const bool fuel = std::getenv("QUORVANE_GUEST_FUEL") != nullptr;
    auto engine = TRY(wasm::make_engine(fuel ? wasm::FuelMetering::On : wasm::FuelMetering::Off));

    auto host_state = TRY(HostState::create(mods_root, key_file_path, options.app_id, options.open_audio));
    if (fuel) host_state->fuel_samples.emplace();

    auto store = TRY(wasm::Store::create(engine));
    // The store keeps a raw pointer. Moving the unique_ptr into the GuestWorld later does not move
    // the HostState itself, so the pointer stays valid.
    store->set_data(host_state.get());
    const GuestCallLimits call_limits = guest_call_limits_from_env();
    // The limit and the fuel are set before instantiation, because a module's start function
    // already runs guest code there.
    TRY(store->set_call_limit(call_limits.startup));
    if (fuel) TRY(store->set_fuel(guest_fuel_budget));

    auto module = TRY(wasm::module_from_bytes(engine, module_bytes, "game.wasm"));

    auto start_shell = [&]() -> Result<ShellExports> {
        // The only linker that ever holds the shell's own imports; it goes once the shell is in.
        wasm::Linker linker(engine);
        TRY(link_env_imports(linker));
        if (options.shell_imports) TRY(options.shell_imports(linker));
        auto instance = TRY_CTX(linker.instantiate(*store, *module), "failed to start game module");
        return shell_exports(instance);
    };
    ShellExports exports = TRY(start_shell());
    // The shell's exported memory is known only now. It becomes the store's shared memory before
    // any mod is loaded.
    host_state->memory = exports.memory;
    host_state->shell_instance_id = exports.instance.id();
    store->set_shared_memory(exports.memory);

    // Runs once the memory and shell id are filled in, and before host_state is moved away below.
    if (options.make_agent) host_state->agent = options.make_agent(*host_state);

    const bool shown = !options.console_collapsed && !options.console_disabled;
    const float slide = shown ? 1.0f : 0.0f;
    // The first byte is 0 for shown and 2 for hidden, the second 1 for disabled. A collapsed
    // console gives 2, 0 and a disabled one 2, 1, whether or not it is also collapsed.
    const uint8_t console_bytes[2] = {static_cast<uint8_t>(shown ? 0 : 2),
                                      static_cast<uint8_t>(options.console_disabled ? 1 : 0)};
    host_state->console_state = console_bytes[0];

    app->m_guest_world.reset(new GuestWorld{
        .mods = {},
        .shell = exports.instance,
        .init = exports.init,
        .update = exports.update,
        .take_console_selection = exports.take_console_selection,
        .engine = engine,
        .host_state = std::move(host_state),
        .store = std::move(store),
        .memory = exports.memory,
        .typed_chars = {},
        .retained_ops = {},
        .console_slide = slide,
        .console_target = slide,
        .console_disabled = options.console_disabled,
        .back_chip_hidden = false,
        .call_limits = call_limits,
    });
    // Slide and target start out equal, so the console does not animate on the first frame. The
    // bytes are in guest memory before the shell's init can read them.
    write_guest_memory(*app->m_guest_world, console_state_addr, console_bytes);

    log::info(log_target, "guest engine: {}, {} pages of guest memory", engine_label,
              exports.memory.size() / wasm::wasm_page_bytes);

    app->games_unlocked = games_menu_unlocked(app->host().mods_root);
    app->created_at = std::chrono::steady_clock::now();
    app->menu_epoch = std::chrono::steady_clock::now();
    app->standalone = options.app_id.has_value();
    // Compared as optionals, so an unset app_id matches neither name and both flags stay false.
    app->legacy_blend = options.app_id == std::optional<std::string>("glasswarden");
    app->collection = options.app_id == std::optional<std::string>("pellwick");
    return app;
}

Result<void> load_mod_bytes(GuestHost& app, std::string_view name, std::span<const uint8_t> bytes) {
    static constexpr uint8_t wasm_magic[4] = {0x00, 0x61, 0x73, 0x6D};
    // The size is tested first, so the comparison cannot read past the end of a short input.
    if (bytes.size() < sizeof wasm_magic || !std::equal(std::begin(wasm_magic), std::end(wasm_magic), bytes.begin()))
        return Error("not a wasm module");
    TRY(instantiate_mod(app.guest_world(), name, bytes));
    // Reached only after the mod was instantiated, so a failed load leaves the flag alone. It is
    // only ever raised here, and a later mod without its own chrome does not lower it.
    if (exports_mod_own_chrome(bytes)) app.own_chrome = true;
    return ok();
}

}  // namespace quorvane::host

#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_device.h"
#include "core/result.h"
#include "host/agent_handle.h"
#include "host/guest_world.h"
#include "wasm/linker.h"

namespace quorvane::host {

// Defines import modules beyond env on the shell module's linker (the desktop passes the
// privileged ones); no mod's linker ever sees them.
using ShellImports = std::function<Result<void>(wasm::Linker&)>;
// Builds the agent handle the host state holds, once the shell module has started. The host
// declares the handle; the agent that fills it sits above the host and is passed in.
using AgentFactory = std::function<std::unique_ptr<AgentHandle>(const HostState&)>;

struct AppOptions {
    bool console_collapsed = false;
    bool console_disabled = false;  // the console can never be opened
    std::optional<std::string> app_id;  // a standalone app; absent for the collection shell
    ShellImports shell_imports;         // empty: the shell gets env only
    AgentFactory make_agent;            // empty: no agent
    audio::AudioDeviceOpener open_audio;  // empty: the system's default output
};

// The host core: the guest world with the shell module, and the state the frame loop keeps
// around it. The application shell's App holds it beside the window, the GPU state and the menu.
class GuestHost {
public:
    // Compiles and starts the shell module `module_bytes` (it must export memory, init and
    // update) in a new store with its host state, linked against env and `options.shell_imports`.
    static Result<std::unique_ptr<GuestHost>> create(std::span<const uint8_t> module_bytes, const std::string& mods_root,
                                               const std::string& key_file_path, const AppOptions& options);
    ~GuestHost();
    GuestHost(const GuestHost&) = delete;
    GuestHost& operator=(const GuestHost&) = delete;

    GuestWorld& guest_world() { return *m_guest_world; }
    HostState& host() { return m_guest_world->host(); }

    // The password in QUORVANE_LLM_UNLOCK at start, handed out once.
    std::optional<std::string> take_llm_unlock();

    std::vector<std::string> nav{"games"};
    std::chrono::steady_clock::time_point created_at;
    std::chrono::steady_clock::time_point menu_epoch;
    bool update_channel_on = false;
    uint32_t update_channel_frames = 0;
    bool games_unlocked = false;
    bool legacy_blend = false;
    bool standalone = false;
    bool own_chrome = false;
    bool collection = false;

private:
    GuestHost() = default;
    std::optional<std::string> m_llm_unlock;
    std::unique_ptr<GuestWorld> m_guest_world;
};

// instantiate_mod, then the export scan that tells whether the mod draws its own chrome.
Result<void> load_mod_bytes(GuestHost&, std::string_view name, std::span<const uint8_t> bytes);

// QUORVANE_LLM_UNLOCK as it was at the first call; the variable is removed from the
// environment then, so no child process ever inherits the password.
std::optional<std::string> take_llm_unlock_from_env();

// Whether the hidden games were unlocked: "storage/host.games-unlocked" under `base` holds "1".
bool games_menu_unlocked(const std::string& base);

// The fuel a metered store starts with and is refilled to: far above any frame's use.
constexpr uint64_t guest_fuel_budget = uint64_t{1} << 50;

}  // namespace quorvane::host

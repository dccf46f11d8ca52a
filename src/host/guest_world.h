#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "gpu/draw_op.h"
#include "host/guest_key_ring.h"
#include "host/guest_memory_map.h"
#include "host/host_state.h"
#include "wasm/engine.h"
#include "wasm/instance.h"
#include "wasm/store.h"

// The shell module and every mod, instantiated in one store over one shared linear memory (the
// memory the shell exports). Mods import that memory as env.memory and may import the exports
// of mods loaded before them under the library mod's name. Frame thread only.
namespace quorvane::host {

struct LoadedMod {
    std::string name;  // unique within the world's list
    wasm::Instance instance;
};

// Time limits on calls into the guests. Start-up calls (the shell's init, a mod's start
// function and mod_init, the exports host paths call) get the store's standing limit; a frame's
// update calls the shorter one, so a runaway update costs one stall per frame, not a frozen
// process.
constexpr std::chrono::milliseconds startup_call_limit_ms{10'000};
constexpr std::chrono::milliseconds update_call_limit_ms{2'000};

struct GuestCallLimits {
    std::chrono::milliseconds startup = startup_call_limit_ms;
    std::chrono::milliseconds update = update_call_limit_ms;
};
// The limits above, or QUORVANE_GUEST_CALL_LIMIT_MS for both when it holds a positive number of
// milliseconds (tests use it to keep runaway guests short).
GuestCallLimits guest_call_limits_from_env();

struct GuestWorld {
    std::vector<LoadedMod> mods;  // load order, oldest first
    wasm::Instance shell;         // the shell module's instance
    wasm::TypedFunc<void()> init;
    wasm::TypedFunc<void()> update;
    std::optional<wasm::TypedFunc<int32_t()>> take_console_selection;
    std::shared_ptr<wasm::Engine> engine;
    // Declared before the store so it outlives it: host functions reach it through the store.
    std::unique_ptr<HostState> host_state;
    std::unique_ptr<wasm::Store> store;
    wasm::Memory memory;  // the shared memory
    std::deque<TypedChar> typed_chars;
    std::vector<gpu::DrawOp> retained_ops;
    float console_slide = 0.0f;
    float console_target = 0.0f;
    bool console_disabled = false;
    // While set, every guest sees the console closed, whatever its slide and target: the frames of
    // an agent's console job, which act on the game as a player would. The user's console, its
    // prompt and what was typed into it stay as they are.
    bool console_set_aside = false;
    // The game's key ring as the mods left it when the console took the keyboard, given back when
    // the console lets go of it: what was typed to the game before is not lost meanwhile.
    std::optional<KeyRing> parked_game_ring;
    bool back_chip_hidden = false;
    GuestCallLimits call_limits;

    HostState& host() { return *host_state; }
};

// What loading a mod does to the loaded mods whose data its own would land on: every mod is
// built at the same memory base, so two games cannot share the memory.
enum class Overlapping {
    Refuse,  // the new mod is refused and nothing changes
    Unload,  // once it has started they are shut down and unloaded: it takes the game's place
};

// Compiles, links and instantiates one mod, replacing the entry of the same name in place.
// A mod whose data would land on the memory of another loaded mod is refused, or takes its
// place: never that of a mod it imports from, nor of a library another mod that stays imports
// from. After init_all_mods a new mod gets its mod_init before it joins the list. Until it has
// started and initialised nothing running changes; when it fails every loaded mod stays and the
// shared memory is put back byte for byte, the shell's part as the mods'. A replaced or unloaded
// mod's instance is released from the store.
// `declared_deps` are the libraries the mod's source names, when known: they shape the advice
// of the error for a library that is not loaded.
Result<void> instantiate_mod(GuestWorld&, std::string_view name, std::span<const uint8_t> bytes,
                             Overlapping = Overlapping::Refuse, const DeclaredDeps& declared_deps = std::nullopt);
// Sets the initialised flag, runs the shell's init, then each mod's mod_init in load order.
Result<void> init_all_mods(GuestWorld&);
// Calls mod_shutdown newest first (failures logged), empties the list (releasing the
// instances) and the run queue.
void unload_all_mods(GuestWorld&);
// The newest mod exporting mod_keeps_escape decides: 1 keep, 0 not; 2 when none exports it.
uint8_t mods_keep_escape(GuestWorld&);
// The text the shell selected in its console, when it has one to give.
std::optional<std::string> take_console_selection(GuestWorld&);
void toggle_console(GuestWorld&);
// Whether the console has the keyboard: it is open, or opening, and not set aside.
bool console_has_keyboard(const GuestWorld&);
// False, and nothing written, when the bytes would pass the end of the shared memory.
bool write_guest_memory(GuestWorld&, uint64_t offset, std::span<const uint8_t> bytes);

// Whether the module's export section names "mod_own_chrome". Malformed bytes give false.
bool exports_mod_own_chrome(std::span<const uint8_t> bytes);
// Unsigned LEB128 of at most five bytes at `pos`, which moves past it.
Result<uint32_t> read_leb128_u32(std::span<const uint8_t> bytes, size_t& pos);

// Where the console state bytes live in guest memory.
constexpr uint64_t console_state_addr = guest_memory::console_state_address;
// The shell's console selection is read from here, at most this many bytes.
constexpr uint64_t console_selection_addr = guest_memory::scratch_address;
constexpr int32_t max_console_selection_bytes = guest_memory::scratch_bytes;

}  // namespace quorvane::host

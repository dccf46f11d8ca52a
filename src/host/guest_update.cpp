#include "host/guest_update.h"

#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "audio/audio_functions.h"
#include "core/log.h"
#include "host/frame_merge.h"
#include "host/guest_key_ring.h"
#include "wasm/guest_memory.h"

namespace quorvane::host {

namespace {

constexpr std::string_view load_target = "runtime::wasm";
constexpr std::string_view world_target = "runtime::guest_world";

constexpr uint8_t console_shown_at_start = 0;
constexpr uint8_t console_open_state = 1;
constexpr uint8_t console_closed_state = 2;

// A loaded mod that updates itself is a game; a library only serves the mods that import it.
void note_hot_loaded(GuestWorld& world, const std::string& name) {
    for (const LoadedMod& mod : world.mods)
        if (mod.name == name && mod.instance.get_export("mod_update")) world.host().hot_loaded_game = name;
}

void load_pending_slot(GuestWorld& world) {
    auto pending = std::exchange(world.host().pending_mod_load, std::nullopt);
    if (!pending) return;
    if (auto loaded = instantiate_mod(world, pending->name, pending->bytes, Overlapping::Unload, pending->deps);
        loaded.ok()) {
        log::info(load_target, "hot-loaded mod '{}'", pending->name);
        note_hot_loaded(world, pending->name);
    } else {
        log::error(load_target, "failed to hot-load mod '{}': {}", pending->name, loaded.error());
    }
}

// Takes one entry at a time so the producers are never blocked while a mod compiles; entries
// added meanwhile load in this same frame.
void load_queue(GuestWorld& world, PendingLoadQueue& queue, bool from_agent) {
    while (auto load = queue.pop_front()) {
        auto loaded = instantiate_mod(world, load->name, load->bytes, Overlapping::Unload, load->deps);
        if (loaded.ok()) note_hot_loaded(world, load->name);
        if (from_agent) {
            if (loaded.ok()) log::info(load_target, "hot-loaded mod '{}' from LLM agent", load->name);
            else log::error(load_target, "failed to hot-load mod '{}' from agent: {}", load->name, loaded.error());
        } else if (loaded.ok()) {
            log::info(load_target, "hot-loaded mod '{}' from /run", load->name);
        } else {
            log::error(load_target, "failed to hot-load mod '{}' from /run: {}", load->name, loaded.error());
            // The build's reply in the console ends with the load that followed it; a failure
            // reported only in the log would read as a success there.
            world.host().job_messages->post(
                fmt::format("LOAD FAILED: couldn't hot-load mod '{}': {}", load->name, loaded.error().to_string()));
        }
    }
}

// A module loaded into the running game takes the place of the game whose memory it needs, as
// a game opened from the menu does.
void run_hot_loads(GuestWorld& world) {
    load_pending_slot(world);
    // Hold the queues by shared pointer: a mod's init may replace the agent or clear the queue.
    if (world.host().agent) {
        auto agent_queue = world.host().agent->pending_loads;
        if (agent_queue) load_queue(world, *agent_queue, true);
    }
    auto run_queue = world.host().run_queue;
    if (run_queue) load_queue(world, *run_queue, false);
}

void advance_clock(HostState& state) {
    FrameClock clock{
        .pinned = state.clock_pinned,
        .virtual_time_us = state.virtual_time_us,
        .step_us = state.clock_step_us,
        .held = state.clock_held,
        .last_frame_at = state.last_frame_at,
        .frame_delta_us = state.frame_delta_us,
    };
    advance_frame_clock(clock, std::chrono::steady_clock::now());
    state.virtual_time_us = clock.virtual_time_us;
    state.last_frame_at = clock.last_frame_at;
    state.frame_delta_us = clock.frame_delta_us;
}

bool console_open(const GuestWorld& world) { return console_has_keyboard(world); }

// The state byte the guests read: 0 until the console first closes, then 1 while it is open and
// 2 while it is closed, whatever a guest wrote there.
uint8_t console_state(HostState& state, bool open) {
    if (!open) state.console_state = console_closed_state;
    else if (state.console_state != console_shown_at_start) state.console_state = console_open_state;
    return state.console_state;
}

void write_console_bytes(GuestWorld& world, bool open) {
    // An agent job's frames see the console closed without ending its first showing.
    const uint8_t state = world.console_set_aside ? console_closed_state : console_state(world.host(), open);
    const uint8_t bytes[2] = {state, static_cast<uint8_t>(world.console_disabled ? 1 : 0)};
    write_guest_memory(world, console_state_addr, bytes);
}

void write_key_ring(GuestWorld& world, const KeyRing& ring) {
    if (world.memory.span().size() < key_ring_min_memory_bytes) return;
    write_guest_memory(world, key_ring_addr, ring);
}

std::optional<KeyRing> read_key_ring(GuestWorld& world) {
    if (world.memory.span().size() < key_ring_min_memory_bytes) return std::nullopt;
    return wasm::GuestView(world.memory).read_record<KeyRing>(key_ring_addr);
}

// What the mods read in their update, written over whatever a guest left there: the frame's
// input block, the console's state and the game's key ring. While the console has the keyboard
// they get no key at all: no key held, and a ring with every byte cleared, so not even a
// character read before is left in it. The game's ring is kept aside meanwhile, for when the
// console lets go of the keyboard.
void write_mods_input(GuestWorld& world, bool open) {
    HostState& state = world.host();
    if (state.input_block)
        (void)write_input_block(world.memory.span(), open ? without_keys(*state.input_block) : *state.input_block);
    write_console_bytes(world, open);
    if (!open) {
        sync_guest_key_ring(world);
        return;
    }
    if (!world.parked_game_ring) world.parked_game_ring = read_key_ring(world);
    write_key_ring(world, KeyRing{});
}

// What the shell reads in its update, written again after the mods ran: the input block and the
// console's state as the host made them, and the console's own key ring (an empty one while the
// console is closed). What a mod wrote there is never read as typing or as the console's state.
// Returns the game's ring, which goes back once the shell is done.
std::optional<KeyRing> write_shell_input(GuestWorld& world, bool open) {
    HostState& state = world.host();
    if (state.input_block) (void)write_input_block(world.memory.span(), *state.input_block);
    write_console_bytes(world, open);
    std::optional<KeyRing> game_ring = open ? std::nullopt : read_key_ring(world);
    if (!open) {
        write_key_ring(world, KeyRing{});
        return game_ring;
    }
    KeyRing& ring = state.console_typing.shell_ring();
    fill_key_ring(ring, state.console_typing.shell_queue());
    write_key_ring(world, ring);
    return game_ring;
}

// After the shell's update: the read index it moved stays with the console's ring, and the
// shared memory gets the game's ring back, or none while the console is open.
void end_shell_input(GuestWorld& world, bool open, const std::optional<KeyRing>& game_ring) {
    if (open) {
        if (auto seen = read_key_ring(world)) world.host().console_typing.shell_ring()[1] = (*seen)[1];
        write_key_ring(world, KeyRing{});
    } else if (game_ring) {
        write_key_ring(world, *game_ring);
    }
}

uint64_t remaining_fuel(const GuestWorld& world) {
    auto fuel = world.store->get_fuel();
    return fuel.ok() ? *fuel : 0;
}

void update_mods(GuestWorld& world) {
    // By index: a guest call may reach host code that changes the list.
    for (size_t i = 0; i < world.mods.size(); ++i) {
        const LoadedMod& mod = world.mods[i];
        auto update = mod.instance.get_typed_func<void()>("mod_update");
        if (!update.ok()) continue;
        std::string name = mod.name;
        const bool sampling = world.host().fuel_samples.has_value();
        const uint64_t before = sampling ? remaining_fuel(world) : 0;
        if (auto called = update->call(); !called.ok()) {
            log::error(world_target, "mod '{}' mod_update failed: {}", name, called.error());
        }
        if (!sampling || !world.host().fuel_samples) continue;
        const uint64_t after = remaining_fuel(world);
        world.host().fuel_samples->push_back(after > before ? 0 : before - after);
        if (after < fuel_refill_below) (void)world.store->set_fuel(fuel_refill_to);
    }
}

bool any_mod_hides_back_chip(GuestWorld& world) {
    bool hidden = false;
    for (size_t i = 0; i < world.mods.size(); ++i) {
        auto chip = world.mods[i].instance.get_typed_func<int32_t()>("mod_back_chip_hidden");
        if (!chip.ok()) continue;
        auto value = chip->call();
        if (value.ok() && *value != 0) hidden = true;
    }
    return hidden;
}

}  // namespace

void sync_guest_key_ring(GuestWorld& world) {
    // While the console is open the game's characters wait: the ring in the shared memory is
    // kept empty then.
    if (console_open(world)) return;
    if (std::optional<KeyRing> parked = std::exchange(world.parked_game_ring, std::nullopt)) write_key_ring(world, *parked);
    sync_guest_key_ring(world.memory.span(), world.typed_chars);
}

Result<std::vector<gpu::DrawOp>> update_guest_world(GuestWorld& world) {
    // One entry into the guest engine for the whole frame, not one per guest call.
    wasm::CallScope guest_calls(*world.store);
    HostState& state = world.host();
    state.frame.ops_this_frame = 0;
    run_hot_loads(world);
    state.frame_count += 1;  // unsigned: wraps at 2^32
    advance_clock(state);
    // SDL2 reports no stream error; a stopped device is noticed here, once a frame.
    audio::check_audio_output(state.audio.get());
    world.console_slide = advance_console_slide(world.console_slide, world.console_target);

    // Hot loads above ran their mod_init under the start-up limit; the update calls get the
    // frame's shorter one.
    std::optional<wasm::CallLimit> update_limit(std::in_place, *world.store, world.call_limits.update);
    const bool open = console_open(world);
    write_mods_input(world, open);
    update_mods(world);
    world.back_chip_hidden = any_mod_hides_back_chip(world);

    std::vector<gpu::DrawOp> submitted = std::exchange(state.frame.draw_list, {});
    const bool reuse = std::exchange(state.frame_reuse_requested, false);
    std::vector<gpu::DrawOp> mod_records = take_mod_records(std::move(submitted), reuse, world.retained_ops);

    const std::optional<KeyRing> game_ring = write_shell_input(world, open);
    auto shell_update = world.update.call();
    update_limit.reset();
    end_shell_input(world, open, game_ring);
    sync_guest_key_ring(world);
    if (!shell_update.ok()) return shell_update.error();

    std::vector<gpu::DrawOp> shell_records = std::exchange(state.frame.draw_list, {});
    return merge_frame_records(std::move(mod_records), std::move(shell_records));
}

}  // namespace quorvane::host

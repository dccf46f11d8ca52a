#include "host/guest_update.h"

#include <array>
#include <cstring>

#include "audio/audio_functions.h"
#include "core/log.h"
#include "host/frame_merge.h"
#include "host/guest_key_ring.h"

namespace quorvane::host {

namespace {

constexpr std::string_view load_target = "runtime::wasm";
constexpr std::string_view world_target = "runtime::guest_world";

// Below this size the console state byte is not there to read.
constexpr uint64_t console_state_min_memory_bytes = console_state_addr + 1;
constexpr uint8_t console_hidden = 2;
// The ring's `read` index sits right after `write`; copying it needs the header whole.
constexpr uint64_t key_ring_header_min_memory_bytes = key_ring_addr + 2;

void load_pending_slot(GuestWorld& world) {
    auto pending = std::exchange(world.host().pending_mod_load, std::nullopt);
    if (!pending) return;
    if (auto loaded = instantiate_mod(world, pending->name, pending->bytes, Overlapping::Unload, pending->deps);
        loaded.ok()) {
        log::info(load_target, "hot-loaded mod '{}'", pending->name);
    } else {
        log::error(load_target, "failed to hot-load mod '{}': {}", pending->name, loaded.error());
    }
}

// Takes one entry at a time so the producers are never blocked while a mod compiles; entries
// added meanwhile load in this same frame.
void load_queue(GuestWorld& world, PendingLoadQueue& queue, bool from_agent) {
    while (auto load = queue.pop_front()) {
        auto loaded = instantiate_mod(world, load->name, load->bytes, Overlapping::Unload, load->deps);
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

// While the console is open the mods must not see typed characters: the ring is made to look
// empty for them and handed back whole to the shell. Returns the saved ring, if one was saved.
std::optional<std::array<uint8_t, key_ring_bytes>> hide_keys_from_mods(GuestWorld& world) {
    std::span<uint8_t> memory = world.memory.span();
    if (memory.size() < console_state_min_memory_bytes || memory[console_state_addr] == console_hidden) {
        return std::nullopt;
    }
    std::optional<std::array<uint8_t, key_ring_bytes>> saved;
    if (memory.size() >= key_ring_min_memory_bytes) {
        saved.emplace();
        std::memcpy(saved->data(), memory.data() + key_ring_addr, key_ring_bytes);
    }
    if (memory.size() >= key_ring_header_min_memory_bytes) memory[key_ring_addr] = memory[key_ring_addr + 1];
    return saved;
}

void restore_keys(GuestWorld& world, const std::array<uint8_t, key_ring_bytes>& saved) {
    std::span<uint8_t> memory = world.memory.span();
    if (memory.size() < key_ring_addr + key_ring_bytes) return;
    std::memcpy(memory.data() + key_ring_addr, saved.data(), key_ring_bytes);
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

void sync_guest_key_ring(GuestWorld& world) { sync_guest_key_ring(world.memory.span(), world.typed_chars); }

Result<std::vector<gpu::DrawOp>> update_guest_world(GuestWorld& world) {
    // One entry into the guest engine for the whole frame, not one per guest call.
    wasm::CallScope guest_calls(*world.store);
    HostState& state = world.host();
    state.frame.ops_this_frame = 0;
    sync_guest_key_ring(world);
    run_hot_loads(world);
    state.frame_count += 1;  // unsigned: wraps at 2^32
    advance_clock(state);
    // SDL2 reports no stream error; a stopped device is noticed here, once a frame.
    audio::check_audio_output(state.audio.get());
    world.console_slide = advance_console_slide(world.console_slide, world.console_target);

    // Hot loads above ran their mod_init under the start-up limit; the update calls get the
    // frame's shorter one.
    std::optional<wasm::CallLimit> update_limit(std::in_place, *world.store, world.call_limits.update);
    auto saved_keys = hide_keys_from_mods(world);
    update_mods(world);
    world.back_chip_hidden = any_mod_hides_back_chip(world);

    std::vector<gpu::DrawOp> submitted = std::exchange(state.frame.draw_list, {});
    const bool reuse = std::exchange(state.frame_reuse_requested, false);
    std::vector<gpu::DrawOp> mod_records = take_mod_records(std::move(submitted), reuse, world.retained_ops);

    if (saved_keys) restore_keys(world, *saved_keys);

    auto shell_update = world.update.call();
    update_limit.reset();
    sync_guest_key_ring(world);
    if (!shell_update.ok()) return shell_update.error();

    std::vector<gpu::DrawOp> shell_records = std::exchange(state.frame.draw_list, {});
    return merge_frame_records(std::move(mod_records), std::move(shell_records));
}

}  // namespace quorvane::host

#include "host/guest_update.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/log.h"
#include "host/guest_host.h"
#include "host/guest_input.h"
#include "host/guest_key_ring.h"
#include "host/guest_memory_map.h"
#include "support/test_support.h"

namespace quorvane::host {
namespace {
namespace fs = std::filesystem;

std::vector<uint8_t> fixture_bytes(std::string_view name) {
    std::ifstream in(test::fixture(std::string("host/") + std::string(name) + ".wasm"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::unique_ptr<AgentHandle> bare_agent(const HostState&) { return std::make_unique<AgentHandle>(); }

Result<std::unique_ptr<GuestHost>> start(const test::TempDir& dir, AppOptions options = {}) {
    auto bytes = fixture_bytes("update_shell");
    return GuestHost::create(bytes, (dir.path() / "mods").string(), (dir.path() / "keys" / ".anthropic_key.enc").string(),
                       options);
}

void poke_u8(GuestWorld& world, uint64_t addr, uint8_t value) { ASSERT_TRUE(write_guest_memory(world, addr, {&value, 1})); }

void poke_u32(GuestWorld& world, uint64_t addr, uint32_t value) {
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    ASSERT_TRUE(write_guest_memory(world, addr, bytes));
}

uint32_t load_u32(GuestWorld& world, uint64_t addr) {
    uint32_t v = 0;
    std::memcpy(&v, world.memory.data() + addr, 4);
    return v;
}

uint8_t load_u8(GuestWorld& world, uint64_t addr) { return world.memory.data()[addr]; }

constexpr uint64_t shell_updates = 0x104;
constexpr uint64_t shell_saw_write = 0x108;
constexpr uint64_t shell_submits = 0x200;
constexpr uint64_t shell_traps = 0x201;
constexpr uint64_t mod_saw_write = 0x1A100;
constexpr uint64_t mod_updates = 0x1A104;
constexpr uint64_t mod_mode = 0x1A200;  // 1 submit, 2 reuse
constexpr uint64_t chip_value = 0x1B000;
constexpr uint64_t chip_queries = 0x1B004;
constexpr uint64_t chip_updates = 0x1B008;

std::vector<gpu::DrawKind> kinds(const std::vector<gpu::DrawOp>& list) {
    std::vector<gpu::DrawKind> out;
    for (const auto& op : list) out.push_back(op.kind());
    return out;
}

// One frame's update; the kinds of the list it returns, with the host state's list left empty.
std::vector<gpu::DrawKind> update_and_render(GuestWorld& world) {
    auto list = update_guest_world(world);
    EXPECT_TRUE(list.ok()) << (list.ok() ? "" : list.error().to_string());
    EXPECT_TRUE(world.host().frame.draw_list.empty());
    return list.ok() ? kinds(*list) : std::vector<gpu::DrawKind>{};
}

TEST(UpdateGuestWorld, LayerBreakOnlyWhenModsAndShellBothDraw) {
    using K = gpu::DrawKind;
    struct Case {
        const char* name;
        bool with_mod;
        uint8_t mod_draws;
        uint8_t shell_draws;
        std::vector<gpu::DrawKind> expected;
    };
    const Case cases[] = {
        {"nothing drawn", true, 0, 0, {}},
        {"mods only", true, 1, 0, {K::Clear}},
        {"shell only", true, 0, 1, {K::Rect}},
        {"both", true, 1, 1, {K::Clear, K::LayerBreak, K::Rect}},
        {"no mods", false, 0, 1, {K::Rect}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto app = TRY_OR_FAIL(start(dir));
        auto& world = app->guest_world();
        if (c.with_mod) ASSERT_OK(load_mod_bytes(*app, "draw", fixture_bytes("update_mod_draw")));
        poke_u8(world, mod_mode, c.mod_draws);
        poke_u8(world, shell_submits, c.shell_draws);
        EXPECT_EQ(update_and_render(world), c.expected);
        EXPECT_EQ(world.host().frame.ops_this_frame, uint32_t{c.mod_draws} + c.shell_draws);
    }
}

TEST(UpdateGuestWorld, FrameReuseReplaysTheRetainedRecords) {
    using K = gpu::DrawKind;
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir));
    auto& world = app->guest_world();
    ASSERT_OK(load_mod_bytes(*app, "draw", fixture_bytes("update_mod_draw")));
    poke_u8(world, shell_submits, 1);
    const std::vector<gpu::DrawKind> both = {K::Clear, K::LayerBreak, K::Rect};

    poke_u8(world, mod_mode, 1);
    EXPECT_EQ(update_and_render(world), both);

    poke_u8(world, mod_mode, 2);
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        EXPECT_EQ(update_and_render(world), both);
        EXPECT_EQ(world.retained_ops.size(), 1u);
        EXPECT_FALSE(world.host().frame_reuse_requested);
    }

    poke_u8(world, mod_mode, 0);
    EXPECT_EQ(update_and_render(world), std::vector<gpu::DrawKind>{K::Rect});
    EXPECT_TRUE(world.retained_ops.empty());
}

TEST(UpdateGuestWorld, AModTrapIsLoggedAndLaterModsAndTheShellStillRun) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir));
    auto& world = app->guest_world();
    ASSERT_OK(load_mod_bytes(*app, "bad", fixture_bytes("update_mod_trap")));
    ASSERT_OK(load_mod_bytes(*app, "draw", fixture_bytes("update_mod_draw")));
    test::LogCapture log;
    ASSERT_OK(update_guest_world(world));
    EXPECT_FALSE(log.matching(" runtime::guest_world mod 'bad' mod_update failed: ").empty());
    EXPECT_EQ(load_u32(world, mod_updates), 1u);
    EXPECT_EQ(load_u32(world, shell_updates), 1u);
}

TEST(UpdateGuestWorld, ShellFailureDropsTheModRecordsAndKeepsTheShellSubmission) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir));
    auto& world = app->guest_world();
    ASSERT_OK(load_mod_bytes(*app, "draw", fixture_bytes("update_mod_draw")));
    poke_u8(world, mod_mode, 1);
    poke_u8(world, shell_submits, 1);
    poke_u8(world, shell_traps, 1);
    EXPECT_FALSE(update_guest_world(world).ok());
    EXPECT_EQ(kinds(world.host().frame.draw_list), std::vector<gpu::DrawKind>{gpu::DrawKind::Rect});
    EXPECT_EQ(world.retained_ops.size(), 1u);
}

TEST(UpdateGuestWorld, RunQueueLoadsTheSecondEntryAfterTheFirstFails) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir));
    auto& world = app->guest_world();
    const std::string junk = "not a module";
    world.host().run_queue->push({"broken", std::vector<uint8_t>(junk.begin(), junk.end())});
    world.host().run_queue->push({"draw", fixture_bytes("update_mod_draw")});
    test::LogCapture log;
    ASSERT_OK(update_guest_world(world));
    EXPECT_FALSE(log.matching(" runtime::wasm failed to hot-load mod 'broken' from /run: ").empty());
    EXPECT_FALSE(log.matching(" runtime::wasm hot-loaded mod 'draw' from /run").empty());
    ASSERT_EQ(world.mods.size(), 1u);
    EXPECT_EQ(world.mods[0].name, "draw");
    EXPECT_EQ(load_u32(world, mod_updates), 1u);  // updated in the frame it loaded
    EXPECT_EQ(world.host().run_queue->size(), 0u);
    // The /run's console reply learns of the failure too, in the words of the load's error.
    const std::optional<std::string> posted = world.host().job_messages->take();
    ASSERT_TRUE(posted.has_value());
    const std::string prefix = "LOAD FAILED: couldn't hot-load mod 'broken': ";
    ASSERT_TRUE(posted->starts_with(prefix + "failed to compile mod wasm: ")) << *posted;
    EXPECT_NE(log.all().find("failed to hot-load mod 'broken' from /run: " + posted->substr(prefix.size())),
              std::string::npos)
        << log.all();
    EXPECT_EQ(world.host().job_messages->take(), std::nullopt);
}

TEST(UpdateGuestWorld, PendingSlotIsEmptiedWhetherOrNotItLoads) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string_view logged;
        size_t mods;
    };
    const std::string junk = "junk";
    const Case cases[] = {
        {"loads", fixture_bytes("update_mod_draw"), "runtime::wasm hot-loaded mod 'slot'", 1},
        {"fails", std::vector<uint8_t>(junk.begin(), junk.end()), "runtime::wasm failed to hot-load mod 'slot': ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        auto app = TRY_OR_FAIL(start(dir));
        auto& world = app->guest_world();
        world.host().pending_mod_load = PendingModLoad{"slot", c.bytes};
        test::LogCapture log;
        ASSERT_OK(update_guest_world(world));
        EXPECT_FALSE(log.matching(" " + std::string(c.logged)).empty());
        EXPECT_FALSE(world.host().pending_mod_load.has_value());
        EXPECT_EQ(world.mods.size(), c.mods);
    }
}

TEST(UpdateGuestWorld, HotLoadsTheSlotThenTheAgentQueueThenTheRunQueue) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir, {.make_agent = bare_agent}));
    auto& world = app->guest_world();
    const std::string junk = "junk";
    const std::vector<uint8_t> junk_bytes(junk.begin(), junk.end());
    world.host().run_queue->push({"from_run", fixture_bytes("mod_own_chrome")});
    world.host().agent->pending_loads->push({"agent_bad", junk_bytes});
    world.host().agent->pending_loads->push({"from_agent", fixture_bytes("update_mod_trap")});
    world.host().pending_mod_load = PendingModLoad{"from_slot", fixture_bytes("update_mod_chip")};
    test::LogCapture log;
    ASSERT_OK(update_guest_world(world));
    EXPECT_FALSE(log.matching(" runtime::wasm failed to hot-load mod 'agent_bad' from agent: ").empty());
    EXPECT_FALSE(log.matching(" runtime::wasm hot-loaded mod 'from_agent' from LLM agent").empty());
    std::vector<std::string> names;
    for (const auto& mod : world.mods) names.push_back(mod.name);
    EXPECT_EQ(names, (std::vector<std::string>{"from_slot", "from_agent", "from_run"}));
    EXPECT_EQ(world.host().agent->pending_loads->size(), 0u);
    EXPECT_FALSE(app->own_chrome);  // hot-loads are not scanned for it
}

TEST(UpdateGuestWorld, TheAgentsModTakesThePlaceOfTheGameWhoseMemoryItNeeds) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir, {.make_agent = bare_agent}));
    auto& world = app->guest_world();
    ASSERT_OK(load_mod_bytes(*app, "ui", fixture_bytes("mod_ui")));
    world.host().agent->pending_loads->push({"swap", fixture_bytes("mod_overlap")});
    test::LogCapture log;
    ASSERT_OK(update_guest_world(world));
    EXPECT_FALSE(log.matching(" runtime::wasm hot-loaded mod 'swap' from LLM agent").empty()) << log.all();
    ASSERT_EQ(world.mods.size(), 1u);
    EXPECT_EQ(world.mods[0].name, "swap");
}

// What one reader noted of its input: update_mod_forges.wat keeps it at 0x1C000,
// update_shell.wat at 0x2000, both as the ring, then the pointer area at +0x100 and the console's
// state bytes at +0x140.
struct SeenInput {
    std::string ring;
    float pointer_x = 0;
    uint8_t keys = 0;  // the key bitmap's second byte: keys 8 to 15
    uint8_t console_state = 0;
};

SeenInput seen_at(GuestWorld& world, uint64_t at) {
    SeenInput seen;
    seen.ring.assign(reinterpret_cast<const char*>(world.memory.data() + at), key_ring_bytes);
    std::memcpy(&seen.pointer_x, world.memory.data() + at + 0x100, 4);
    seen.keys = load_u8(world, at + 0x100 + guest_memory::key_bitmap_address + 1);
    seen.console_state = load_u8(world, at + 0x140);
    return seen;
}

// A ring holding `text` from index 0, nothing read yet.
std::string ring_of(std::string_view text) {
    std::string ring(key_ring_bytes, '\0');
    ring[0] = static_cast<char>(text.size());
    ring.replace(2, text.size(), text);
    return ring;
}

std::string ring_in_memory(GuestWorld& world) {
    return std::string(reinterpret_cast<const char*>(world.memory.data() + key_ring_addr), key_ring_bytes);
}

// The mods read the host's input block and the game's key ring; while the console is open they
// get no key and a ring of zeros. Whatever a mod then writes there, the shell reads the host's
// block and console state again, and its own ring: what is typed into the console.
TEST(UpdateGuestWorld, EachReaderGetsTheHostsInputWhateverAModWrote) {
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "console open" : "console closed");
        test::TempDir dir;
        auto app = TRY_OR_FAIL(start(dir, {.console_collapsed = !open}));
        auto& world = app->guest_world();
        ASSERT_OK(load_mod_bytes(*app, "forger", fixture_bytes("update_mod_forges")));
        GuestInputBlock block;
        const float x = 12.5f;
        std::memcpy(block.pointer.data(), &x, 4);
        block.pointer[guest_memory::key_bitmap_address + 1] = 0x20;  // key 13 held
        world.host().input_block = block;
        queue_typed_text(world.typed_chars, "zz");
        std::deque<TypedChar> console;
        queue_typed_text(console, "abc");
        for (const TypedChar& c : console) world.host().console_typing.type(c);

        ASSERT_OK(update_guest_world(world));
        const uint8_t state = open ? 0 : 2;  // shown at start, or collapsed
        const SeenInput mod = seen_at(world, 0x1C000);
        EXPECT_EQ(mod.pointer_x, 12.5f);
        EXPECT_EQ(mod.keys, open ? 0 : 0x20);
        EXPECT_EQ(mod.console_state, state);
        EXPECT_EQ(mod.ring, open ? std::string(key_ring_bytes, '\0') : ring_of("zz"));
        const SeenInput shell = seen_at(world, 0x2000);
        EXPECT_EQ(shell.pointer_x, 12.5f);
        EXPECT_EQ(shell.keys, 0x20);
        EXPECT_EQ(shell.console_state, state);
        EXPECT_EQ(shell.ring, open ? ring_of("abc") : std::string(key_ring_bytes, '\0'));
        // Between frames the shared ring is the game's: empty while the console is open, as the
        // mod left it while the console is closed. The game's typing waits for the console to close.
        EXPECT_EQ(ring_in_memory(world), open ? std::string(key_ring_bytes, '\0') : ring_of("/x\n"));
        EXPECT_EQ(world.typed_chars.size(), open ? 2u : 0u);

        // The shell read what it got; the next frame gives it nothing again.
        ASSERT_OK(update_guest_world(world));
        EXPECT_EQ(load_u8(world, shell_saw_write) == load_u8(world, shell_saw_write + 1), true);
    }
}

// An agent job's frames set the console aside: the mods and the shell see it closed and the mods
// get the keys, while the console's own typing waits for the user's next frame.
TEST(UpdateGuestWorld, AConsoleSetAsideGivesTheModsTheKeysAndAClosedConsole) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir, {.console_collapsed = false}));
    auto& world = app->guest_world();
    ASSERT_OK(load_mod_bytes(*app, "forger", fixture_bytes("update_mod_forges")));
    ASSERT_GT(world.console_target, 0.5f);
    GuestInputBlock block;
    block.pointer[guest_memory::key_bitmap_address + 1] = 0x20;  // key 13 held
    world.host().input_block = block;
    std::deque<TypedChar> console;
    queue_typed_text(console, "abc");
    for (const TypedChar& c : console) world.host().console_typing.type(c);

    world.console_set_aside = true;
    queue_typed_text(world.typed_chars, "zz");
    ASSERT_OK(update_guest_world(world));
    const SeenInput mod = seen_at(world, 0x1C000);
    EXPECT_EQ(mod.keys, 0x20);
    EXPECT_EQ(mod.console_state, 2);
    EXPECT_EQ(mod.ring, ring_of("zz"));
    const SeenInput shell = seen_at(world, 0x2000);
    EXPECT_EQ(shell.console_state, 2);
    EXPECT_EQ(shell.ring, std::string(key_ring_bytes, '\0'));

    // The user's frame: the console is open again, as it was before it was first closed, and
    // what was typed into it comes now.
    world.console_set_aside = false;
    ASSERT_OK(update_guest_world(world));
    EXPECT_EQ(seen_at(world, 0x1C000).keys, 0);
    EXPECT_EQ(seen_at(world, 0x1C000).console_state, 0);
    EXPECT_EQ(seen_at(world, 0x2000).console_state, 0);
    EXPECT_EQ(seen_at(world, 0x2000).ring, ring_of("abc"));
}

// What the game was typed before the console opened waits in its ring for the console to close.
TEST(UpdateGuestWorld, TheGamesRingIsKeptWhileTheConsoleHasTheKeyboard) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir, {.console_collapsed = true}));
    auto& world = app->guest_world();
    ASSERT_OK(load_mod_bytes(*app, "drawer", fixture_bytes("update_mod_draw")));
    queue_typed_text(world.typed_chars, "ab");
    ASSERT_OK(update_guest_world(world));
    ASSERT_EQ(ring_in_memory(world), ring_of("ab"));  // the game has not read it yet

    world.console_target = 1.0f;
    ASSERT_OK(update_guest_world(world));
    EXPECT_EQ(ring_in_memory(world), std::string(key_ring_bytes, '\0'));
    queue_typed_text(world.typed_chars, "c");  // queued for the game, waiting
    ASSERT_OK(update_guest_world(world));
    EXPECT_EQ(ring_in_memory(world), std::string(key_ring_bytes, '\0'));

    world.console_target = 0.0f;
    ASSERT_OK(update_guest_world(world));
    EXPECT_EQ(ring_in_memory(world), ring_of("abc"));
}

TEST(UpdateGuestWorld, BackChipAsksEveryModAndCountsFailuresAsZero) {
    struct Case {
        uint32_t answer;
        bool hidden;
    };
    for (const Case c : {Case{0, false}, Case{1, true}}) {
        SCOPED_TRACE(c.answer);
        test::TempDir dir;
        auto app = TRY_OR_FAIL(start(dir));
        auto& world = app->guest_world();
        ASSERT_OK(load_mod_bytes(*app, "chip_a", fixture_bytes("update_mod_chip")));
        ASSERT_OK(load_mod_bytes(*app, "trap", fixture_bytes("update_mod_trap")));
        ASSERT_OK(load_mod_bytes(*app, "chip_b", fixture_bytes("update_mod_chip")));
        poke_u32(world, chip_value, c.answer);
        ASSERT_OK(update_guest_world(world));
        EXPECT_EQ(world.back_chip_hidden, c.hidden);
        EXPECT_EQ(load_u32(world, chip_queries), 2u);  // both chips, also after a non-zero answer
    }
}

TEST(UpdateGuestWorld, CountsFramesAndMovesTheConsoleSlide) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir, {.console_collapsed = true}));
    auto& world = app->guest_world();
    world.console_target = 1.0f;
    world.host().clock_pinned = true;
    world.host().clock_step_us = 10'000;
    world.host().virtual_time_us = 0;
    for (int frame = 1; frame <= 12; ++frame) {
        ASSERT_OK(update_guest_world(world));
        if (frame < 12) {
            EXPECT_LT(world.console_slide, 1.0f);
        }
    }
    EXPECT_EQ(world.console_slide, 1.0f);
    EXPECT_EQ(world.host().frame_count, 12u);
    EXPECT_EQ(world.host().virtual_time_us, 120'000);
    EXPECT_EQ(world.host().frame_delta_us, 10'000u);
}

TEST(UpdateGuestWorld, FuelIsSampledPerModUpdateAndRefilledBelowTheThreshold) {
    test::TempDir dir;
    setenv("QUORVANE_GUEST_FUEL", "1", 1);
    auto started = start(dir);
    unsetenv("QUORVANE_GUEST_FUEL");
    auto app = TRY_OR_FAIL(std::move(started));
    auto& world = app->guest_world();
    ASSERT_OK(load_mod_bytes(*app, "chip", fixture_bytes("update_mod_chip")));
    ASSERT_OK(load_mod_bytes(*app, "bad", fixture_bytes("update_mod_trap")));
    ASSERT_TRUE(world.host().fuel_samples.has_value());

    for (int frame = 0; frame < 3; ++frame) ASSERT_OK(update_guest_world(world));
    const auto& samples = *world.host().fuel_samples;
    ASSERT_EQ(samples.size(), 6u);  // one per mod_update call, the trapping one included
    EXPECT_GT(samples[0], 1000u);   // the chip mod's loop
    EXPECT_EQ(load_u32(world, chip_updates), 3u);

    // Just above the threshold: the chip's update takes it below, and it is topped up.
    ASSERT_OK(world.store->set_fuel(fuel_refill_below + 10));
    ASSERT_OK(update_guest_world(world));
    EXPECT_GT(TRY_OR_FAIL(world.store->get_fuel()), fuel_refill_to - 1'000'000);

    // Well above it: left alone.
    const uint64_t plenty = fuel_refill_below + 1'000'000'000;
    ASSERT_OK(world.store->set_fuel(plenty));
    ASSERT_OK(update_guest_world(world));
    const uint64_t left = TRY_OR_FAIL(world.store->get_fuel());
    EXPECT_LT(left, plenty);
    EXPECT_GT(left, fuel_refill_below);
}

// The frames a shell and a mod draw, stepped headless and printed as JSON, one list per frame:
// the mod's clear, the layer break, the shell's rectangle; then reuse; then the shell alone.
TEST(UpdateGuestWorld, StepsFramesAndPrintsTheMergedListsAsJson) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir));
    auto& world = app->guest_world();
    ASSERT_OK(load_mod_bytes(*app, "draw", fixture_bytes("update_mod_draw")));
    poke_u8(world, shell_submits, 1);
    const uint8_t modes[] = {1, 2, 0};
    std::string json = "[";
    for (uint8_t mode : modes) {
        poke_u8(world, mod_mode, mode);
        json += json.size() > 1 ? ",[" : "[";
        bool first = true;
        for (gpu::DrawKind kind : update_and_render(world)) {
            json += (first ? "" : ",") + std::string("{\"kind\":") + std::to_string(static_cast<int>(kind)) + "}";
            first = false;
        }
        json += "]";
    }
    json += "]";
    std::printf("%s\n", json.c_str());
    EXPECT_EQ(json, R"([[{"kind":0},{"kind":17},{"kind":2}],[{"kind":0},{"kind":17},{"kind":2}],[{"kind":2}]])");
}

}  // namespace
}  // namespace quorvane::host

/*
 * Starts a guest host from small wasm fixtures and checks what it sets up, what it refuses and how
 * mods run inside it. A test makes a temporary folder, starts a shell module in it through
 * start(), and then reads the host's fields or the guest's memory. Mods are loaded into an app
 * that is already running; they share the shell's memory, where the fixtures leave counters at
 * fixed addresses. Options, environment variables and storage files have to be in place before the
 * start, since that is when they are read.
 */
#include "host/guest_host.h"

#include <cstdlib>
#include <fstream>

#include "core/log.h"
#include "support/test_support.h"
#include "host/guest_memory_map.h"

namespace quorvane::host {
namespace {
namespace fs = std::filesystem;

// A file that can't be opened gives an empty vector and no error, so a missing fixture shows up
// later, as a module that fails to start or load.
std::vector<uint8_t> read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> fixture_bytes(std::string_view name) {
    return read_bytes(test::fixture(std::string("host/") + std::string(name) + ".wasm"));
}

// Both the mods folder and the key file lie inside dir, so one test's files can't reach another's.
// The tests declare dir before the app, which means the app is destroyed first.
Result<std::unique_ptr<GuestHost>> start(const test::TempDir& dir, std::string_view shell, AppOptions options = {}) {
    auto bytes = fixture_bytes(shell);
    return GuestHost::create(bytes, (dir.path() / "mods").string(), (dir.path() / "keys" / ".anthropic_key.enc").string(),
                       options);
}

// The copy through memcpy works at any alignment. Nothing checks the address, so addr + 4 must lie
// within the guest memory.
uint32_t load_u32(GuestWorld& world, uint64_t addr) {
    uint32_t v = 0;
    std::memcpy(&v, world.memory.data() + addr, 4);
    return v;
}

TEST(GuestHost, RefusesShellsWithoutTheRequiredExports) {
    struct Case {
        std::string_view shell;
        std::string_view outer;
        std::string_view cause;  // a fragment of the innermost message; empty when there is no cause
    };
    // An unusable memory gives a single message. The other failures wrap a cause, and for those
    // only a fragment of the innermost message is compared. An init with the wrong signature gets
    // the same outer message as a missing one would, and the cause tells them apart.
    const Case cases[] = {
        {"shell_no_memory", "game module must export 'memory'", ""},
        {"shell_shared_memory", "game module must export 'memory'", ""},
        {"shell_init_param", "game module must export 'init'", "init"},
        {"shell_no_update", "game module must export 'update'", "update"},
        {"shell_font_load", "failed to start game module", "font_load"},
        {"shell_seed_i64", "failed to start game module", "seed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell);
        test::TempDir dir;
        auto app = start(dir, c.shell);
        ASSERT_FALSE(app.ok());
        EXPECT_EQ(app.error().message(), c.outer);
        if (c.cause.empty()) {
            EXPECT_EQ(app.error().chain().size(), 1u);
        } else {
            ASSERT_GE(app.error().chain().size(), 2u);
            EXPECT_NE(app.error().root_cause().find(c.cause), std::string::npos) << app.error().to_string();
        }
    }
}

TEST(GuestHost, InitWithAParameterNamesTheTypeMismatch) {
    test::TempDir dir;
    auto app = start(dir, "shell_init_param");
    ASSERT_FALSE(app.ok());
    // The signature that was found must be in the text, so that a shell's builder can see what to
    // change.
    EXPECT_NE(app.error().to_string().find("(i32) -> ()"), std::string::npos) << app.error().to_string();
}

TEST(GuestHost, WritesTheConsoleStartState) {
    struct Case {
        bool collapsed, disabled;
        float slide;
        uint8_t state, disabled_byte;
    };
    // The console starts open, with slide 1 and state 0, only when it is neither collapsed nor
    // disabled. Being disabled is enough to start it closed with state 2, and the disabled byte is
    // set apart from that.
    const Case cases[] = {{true, false, 0.0f, 2, 0}, {true, true, 0.0f, 2, 1}, {false, true, 0.0f, 2, 1},
                          {false, false, 1.0f, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.collapsed << c.disabled);
        test::TempDir dir;
        auto app = TRY_OR_FAIL(start(dir, "shell_ok", {.console_collapsed = c.collapsed, .console_disabled = c.disabled}));
        auto& world = app->guest_world();
        EXPECT_EQ(world.console_slide, c.slide);
        // The target equals the position, so the console doesn't start out moving.
        EXPECT_EQ(world.console_target, c.slide);
        EXPECT_EQ(world.console_disabled, c.disabled);
        EXPECT_EQ(world.memory.data()[guest_memory::console_state_address], c.state);
        EXPECT_EQ(world.memory.data()[0x3F], c.disabled_byte);
    }
}

TEST(GuestHost, AppIdSetsStandaloneCollectionAndLegacyBlend) {
    struct Case {
        std::optional<std::string> id;
        bool standalone, collection, legacy;
    };
    // Giving an id makes the app standalone, even one the host doesn't treat specially. The
    // special ids are matched with case: "Pellwick" gets standalone but not the collection flag
    // that "pellwick" gets.
    const Case cases[] = {{std::nullopt, false, false, false},
                          {"pellwick", true, true, false},
                          {"glasswarden", true, false, true},
                          {"Pellwick", true, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.value_or("<none>"));
        test::TempDir dir;
        auto app = TRY_OR_FAIL(start(dir, "shell_ok", {.app_id = c.id}));
        EXPECT_EQ(app->standalone, c.standalone);
        EXPECT_EQ(app->collection, c.collection);
        EXPECT_EQ(app->legacy_blend, c.legacy);
        EXPECT_EQ(app->host().app_id, c.id);
        EXPECT_EQ(app->nav, std::vector<std::string>{"games"});
    }
}

TEST(GuestHost, LogsTheEngineAndMemorySize) {
    // The line is logged during the start, so the capture must be set up first.
    test::LogCapture capture;
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir, "shell_ok"));
    const auto lines = capture.messages({.target = "runtime::wasm"});
    bool found = false;
    // Only the two ends are compared, which leaves the engine's own description free to change. At
    // 64 KiB a page, 256 pages are 16 MiB.
    for (const auto& l : lines) found |= l.starts_with("guest engine: ") && l.ends_with(", 256 pages of guest memory");
    EXPECT_TRUE(found);
}

TEST(GuestHost, LinksTheShellImportsOnlyIntoTheShell) {
    test::TempDir dir;
    // The hook defines what the fixture imports beyond env; without it the shell cannot start.
    auto bare = start(dir, "shell_extra_imports");
    ASSERT_FALSE(bare.ok());
    EXPECT_EQ(bare.error().message(), "failed to start game module");
    int calls = 0;
    // The lambda holds a reference to calls, so calls must outlive the start that runs it.
    AppOptions options{.shell_imports = [&](wasm::Linker& linker) -> Result<void> {
        ++calls;
        return linker.func_wrap("sys", "unload_mod", [](wasm::Caller&) -> int64_t { return 7; });
    }};
    test::TempDir other;
    auto app = TRY_OR_FAIL(start(other, "shell_extra_imports", options));
    EXPECT_EQ(calls, 1);
    auto unload = TRY_OR_FAIL(app->guest_world().shell.get_typed_func<int64_t()>("unload"));
    // The 7 comes from the hook's own function, which shows that the shell's import was bound to
    // it.
    EXPECT_EQ(TRY_OR_FAIL(unload.call()), 7);
}

TEST(GuestHost, FailsWhenTheShellImportsCannotBeDefined) {
    test::TempDir dir;
    // This shell starts without any hook, so the failure can only come from the hook's error, and
    // its text must reach the caller.
    AppOptions options{.shell_imports = [](wasm::Linker&) -> Result<void> { return Error::msg("no such family"); }};
    auto app = start(dir, "shell_ok", options);
    ASSERT_FALSE(app.ok());
    EXPECT_NE(app.error().to_string().find("no such family"), std::string::npos);
}

TEST(GuestHost, EmptyGuestFuelValueTurnsMeteringOn) {
    test::TempDir dir;
    // The variable only has to be set: an empty value also turns metering on.
    setenv("QUORVANE_GUEST_FUEL", "", 1);
    auto app = start(dir, "shell_ok");
    // Removed before the first check, because a failed check leaves the test early and the
    // variable would then affect later tests in this process.
    unsetenv("QUORVANE_GUEST_FUEL");
    auto started = TRY_OR_FAIL(std::move(app));
    ASSERT_TRUE(started->host().fuel_samples.has_value());
    EXPECT_TRUE(started->host().fuel_samples->empty());
    EXPECT_LE(TRY_OR_FAIL(started->guest_world().store->get_fuel()), guest_fuel_budget);

    test::TempDir other;
    // Without the variable a second start in the same process has no samples, so the setting is
    // read at each start and not remembered.
    auto plain = TRY_OR_FAIL(start(other, "shell_ok"));
    EXPECT_FALSE(plain->host().fuel_samples.has_value());
}

TEST(GuestHost, AgentHandleOnlyWhenAsked) {
    test::TempDir dir;
    std::string seen_mods_root;
    // The factory runs during the start and is given a host state whose mods_root is already
    // filled in.
    auto with = TRY_OR_FAIL(start(dir, "shell_ok", {.make_agent = [&](const HostState& host) {
                                                         seen_mods_root = host.mods_root;
                                                         return std::make_unique<AgentHandle>();
                                                     }}));
    EXPECT_EQ(seen_mods_root, (dir.path() / "mods").string());
    ASSERT_NE(with->host().agent, nullptr);
    EXPECT_EQ(with->host().agent->pending_loads->size(), 0u);
    test::TempDir other;
    auto without = TRY_OR_FAIL(start(other, "shell_ok"));
    EXPECT_EQ(without->host().agent, nullptr);
}

TEST(GuestHost, GamesUnlockedOnlyByTheOneByteFile) {
    struct Case {
        std::optional<std::string> content;
        bool unlocked;
    };
    // The content must be exactly the byte "1"; a newline after it, as many editors add, keeps the
    // games locked.
    const Case cases[] = {{std::nullopt, false}, {"1", true}, {"1\n", false}, {"0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content.value_or("<missing>"));
        test::TempDir dir;
        // The file is written before the start, which reads it. In the missing case the storage
        // folder isn't created either, and the start must still succeed.
        if (c.content) {
            fs::create_directories(dir.path() / "mods" / "storage");
            test::write_text(dir.path() / "mods" / "storage" / "host.games-unlocked", *c.content);
        }
        auto app = TRY_OR_FAIL(start(dir, "shell_ok"));
        EXPECT_EQ(app->games_unlocked, c.unlocked);
    }
}

// The shell plus a library mod and a game mod that calls into it, run for a number of frames
// the way the frame step calls the lifecycle exports.
TEST(GuestHost, RunsAShellAndTwoModsForFrames) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir, "shell_ok"));
    // The library goes in before the game that calls it.
    ASSERT_OK(load_mod_bytes(*app, "ui", fixture_bytes("mod_ui")));
    ASSERT_OK(load_mod_bytes(*app, "game", fixture_bytes("mod_game")));
    auto& world = app->guest_world();
    ASSERT_OK(init_all_mods(world));
    // The shell and both mods write to the same memory in separate areas, so one reader sees all
    // their counters. A value of 1 means that init ran exactly once.
    EXPECT_EQ(load_u32(world, 0x100), 1u);    // shell init
    EXPECT_EQ(load_u32(world, 0x18100), 1u);  // ui mod_init
    EXPECT_EQ(load_u32(world, 0x19100), 1u);  // game mod_init

    constexpr uint32_t frames = 30;
    for (uint32_t f = 0; f < frames; ++f) {
        for (const auto& mod : world.mods) {
            // A mod without a mod_update export is passed over, while an update that is there and
            // fails ends the test. The mods run before the shell in each frame.
            if (auto update = mod.instance.get_typed_func<void()>("mod_update"); update.ok()) ASSERT_OK(update->call());
        }
        ASSERT_OK(world.update.call());
    }
    EXPECT_EQ(load_u32(world, 0x104), frames);
    // The game's counter grows by 7 a frame, so 30 frames give 210.
    EXPECT_EQ(load_u32(world, 0x19104), 7 * frames);
    EXPECT_FALSE(app->own_chrome);

    unload_all_mods(world);
    // The memory belongs to the world and not to the mod, so the counter can still be read after
    // the unload.
    EXPECT_EQ(load_u32(world, 0x19108), 1u);  // game mod_shutdown
    EXPECT_TRUE(world.mods.empty());
}

TEST(GuestHost, OnlyTheShellChangesHostStorageEntries) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir, "shell_storage"));
    ASSERT_OK(load_mod_bytes(*app, "saver", fixture_bytes("mod_storage")));
    auto& world = app->guest_world();
    const auto entry = world.host().storage_root / "host.games-unlocked";

    auto mod_write = TRY_OR_FAIL(world.mods[0].instance.get_typed_func<int32_t()>("write_host"));
    // A negative result means refused. The mod's write to "save" succeeds below, so it is the
    // entry's name that is refused and not storage as a whole.
    EXPECT_LT(TRY_OR_FAIL(mod_write.call()), 0);
    EXPECT_FALSE(fs::exists(entry));
    auto mod_save = TRY_OR_FAIL(world.mods[0].instance.get_typed_func<int32_t()>("write_save"));
    EXPECT_GE(TRY_OR_FAIL(mod_save.call()), 0);
    EXPECT_EQ(test::read_text(world.host().storage_root / "save"), "1");

    // The shell's call of the same name may create the entry, which the mod's attempt left absent.
    auto shell_write = TRY_OR_FAIL(world.shell.get_typed_func<int32_t()>("write_host"));
    EXPECT_GE(TRY_OR_FAIL(shell_write.call()), 0);
    EXPECT_EQ(test::read_text(entry), "1");
}

TEST(GuestHost, LoadModBytesRefusesBytesWithoutTheWasmMagic) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir, "shell_ok"));
    // No bytes, a correct start that ends after two of the four magic bytes, and eight bytes of
    // something else. The first two are shorter than the magic, so the length has to be checked
    // before comparing.
    const std::vector<uint8_t> cases[] = {{}, {0x00, 0x61}, {'{', '}', 0, 0, 0, 0, 0, 0}};
    for (const auto& bytes : cases) {
        auto r = load_mod_bytes(*app, "junk", bytes);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), "not a wasm module");
    }
    // A refused load must not leave a half-added mod behind.
    EXPECT_TRUE(app->guest_world().mods.empty());
}

TEST(GuestHost, ModExportingOwnChromeSetsTheFlag) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(start(dir, "shell_ok"));
    ASSERT_OK(load_mod_bytes(*app, "chrome", fixture_bytes("mod_own_chrome")));
    EXPECT_TRUE(app->own_chrome);
    ASSERT_OK(load_mod_bytes(*app, "ui", fixture_bytes("mod_ui")));
    EXPECT_TRUE(app->own_chrome);  // never cleared by a later load
}

// The variable is read once per process, so the check runs in a fresh copy of this program.
TEST(GuestHost, LlmUnlockIsTakenOnceAndRemovedFromTheEnvironment) {
    // The threadsafe style runs the program again for the child instead of only forking it, so a
    // value already read by an earlier test isn't inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 needs all three: the first call returns the value, the variable is gone
    // afterwards, and a second call still returns the first value although "later" has been set.
    // The changes to the environment stay in the child process.
    EXPECT_EXIT(
        {
            setenv("QUORVANE_LLM_UNLOCK", "pass word", 1);
            auto first = take_llm_unlock_from_env();
            bool removed = std::getenv("QUORVANE_LLM_UNLOCK") == nullptr;
            setenv("QUORVANE_LLM_UNLOCK", "later", 1);
            auto again = take_llm_unlock_from_env();
            std::exit(first == std::optional<std::string>("pass word") && removed && again == first ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvane::host

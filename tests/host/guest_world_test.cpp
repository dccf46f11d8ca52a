/*
 * Loads small WebAssembly fixtures as mods into a running guest host and checks the mod list, the
 * shared memory, the log and the error text after each step. The test class starts a fresh host
 * with a shell module before each test, and its helpers load a fixture under a chosen name, run
 * its update and read words back from fixed guest addresses. The fixtures write those addresses,
 * so a test and its wasm must change together. The mods share one memory and one ordered list, so
 * a library has to be loaded before its importer. Plain tests at the end cover two parsers of raw
 * module bytes.
 */
#include "host/guest_world.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <fstream>
#include <mutex>

#include "core/log.h"
#include "host/guest_host.h"
#include "support/test_support.h"
#include "host/guest_memory_map.h"

namespace quorvane::host {
namespace {

using test::LogCapture;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty vector rather than an error, so a missing fixture
// shows up later as a load that fails.
std::vector<uint8_t> fixture_bytes(std::string_view name) {
    std::ifstream in(test::fixture(std::string("host/") + std::string(name) + ".wasm"), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A load that must fail: the fixture, the name it is loaded under, the error's outer message.
struct FailedLoad {
    std::string_view fixture;
    std::string_view name;
    std::string_view message;
};

// Holds the one host a test works on. A test that calls start() again must not keep a reference
// from world() across that call, because it belongs to the host that was replaced.
class GuestWorldTest : public ::testing::Test {
protected:
    // Can be called again inside a test to change the shell or the options: the new host is
    // created first, and the assignment then destroys the earlier one. Both use the same mods
    // folder.
    void start(std::string_view shell, AppOptions options = {}) {
        auto bytes = fixture_bytes(shell);
        m_app = TRY_OR_FAIL(GuestHost::create(bytes, (m_dir.path() / "mods").string(), "keys/k.enc", options));
    }
    void SetUp() override { start("shell_ok"); }
    GuestWorld& world() { return m_app->guest_world(); }
    // Loads with the default overlap policy, which refuses a mod whose memory another loaded mod
    // holds. The byte vector dies on return, so a loaded mod must not depend on it.
    Result<void> load(std::string_view name, std::string_view fixture) {
        auto bytes = fixture_bytes(fixture);
        return instantiate_mod(world(), name, bytes);
    }
    // Gives the names in list order, so that one comparison catches a wrong member as well as a
    // wrong position.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& m : world().mods) out.push_back(m.name);
        return out;
    }
    // Runs mod_update of the last mod in the list, which must not be empty, since back() on an
    // empty vector is undefined. The export is looked up on each call, so the call reaches the
    // instance listed now and not one that a reload replaced.
    void update_newest() {
        auto f = TRY_OR_FAIL(world().mods.back().instance.get_typed_func<void()>("mod_update"));
        ASSERT_OK(f.call());
    }
    // Does no bounds check: the address must lie at least four bytes before the end of the memory.
    // The data pointer is fetched on each call, so none is held across a load that grows the
    // memory.
    uint32_t load_u32(uint64_t addr) {
        uint32_t v = 0;
        std::memcpy(&v, world().memory.data() + addr, 4);
        return v;
    }

    // Declared before the host because members are destroyed in reverse order: the host goes
    // first, while its folder still exists.
    test::TempDir m_dir;
    std::unique_ptr<GuestHost> m_app;
};

TEST_F(GuestWorldTest, ImportFromAModThatIsNotLoadedNamesTheDependency) {
    auto r = load("game", "mod_game");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "mod 'game' imports from 'ui::button' but 'ui' is not loaded. Add '// @deps: ui' to the source and "
              "recompile.");
    EXPECT_TRUE(world().mods.empty());
}

TEST_F(GuestWorldTest, LibraryLoadedFirstSatisfiesTheGame) {
    ASSERT_OK(load("ui", "mod_ui"));
    ASSERT_OK(load("game", "mod_game"));
    EXPECT_EQ(names(), (std::vector<std::string>{"ui", "game"}));
    // The game sits at index 1 because the library was loaded first. Its mod_update adds 7 to the
    // word at 0x19104, so one call on a fresh game leaves 7.
    auto update = TRY_OR_FAIL(world().mods[1].instance.get_typed_func<void()>("mod_update"));
    ASSERT_OK(update.call());
    EXPECT_EQ(load_u32(0x19104), 7u);
}

TEST_F(GuestWorldTest, ImportOfAnUnexportedNameIsRefused) {
    ASSERT_OK(load("ui", "mod_ui"));
    // The library is loaded here, so the refusal comes from the missing export alone.
    auto r = load("slider", "mod_ui_missing_export");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "mod 'slider' imports 'ui::slider' but 'ui' does not export 'slider'");
}

TEST_F(GuestWorldTest, GrowsTheSharedMemoryToTheDeclaredMinimum) {
    LogCapture logs;
    ASSERT_OK(load("ui", "mod_ui"));  // minimum 1 page: no growth
    EXPECT_EQ(logs.count("grew shared memory"), 0u);
    // The shared memory starts at 256 pages and this mod declares a minimum of 300, so the load
    // has to add 300 - 256 = 44.
    ASSERT_OK(load("big", "mod_big"));
    EXPECT_EQ(world().memory.pages(), 300u);
    EXPECT_EQ(logs.count("grew shared memory by 44 pages (256 -> 300) for mod 'big'"), 1u);
}

TEST_F(GuestWorldTest, MemoryThatCannotGrowRefusesTheMod) {
    // Replaces the host from SetUp with one whose memory cannot go beyond 256 pages by the 44 the
    // mod needs. The refusal must leave both the size and the list as they were.
    start("shell_capped_memory");
    auto r = load("big", "mod_big");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().to_string().starts_with(" failed to grow shared memory by 44 pages for mod 'big': "))
        << r.error().to_string();
    EXPECT_EQ(world().memory.pages(), 256u);
    EXPECT_TRUE(world().mods.empty());
}

TEST_F(GuestWorldTest, ReloadKeepsTheListOrder) {
    LogCapture logs;
    ASSERT_OK(load("ui", "mod_ui"));
    ASSERT_OK(load("game", "mod_game"));
    // A reload fills the slot its name already holds. Were 'ui' moved to the end, it would count
    // as newer than the game that imports it, which matters wherever list order decides, as it
    // does for the Escape answer.
    ASSERT_OK(load("ui", "mod_ui"));
    EXPECT_EQ(names(), (std::vector<std::string>{"ui", "game"}));
    EXPECT_EQ(logs.count("reloaded mod 'ui' (2 total)"), 1u);
}

TEST_F(GuestWorldTest, RefusesAModWhoseDataOverlapsALoadedMod) {
    ASSERT_OK(load("ui", "mod_ui"));
    // The size and the first 16 bytes of the library's data are noted before the attempt, since a
    // refusal that came after growing the memory or copying data would show in one of them.
    uint64_t pages = world().memory.pages();
    std::vector<uint8_t> before(world().memory.data() + 0x18000, world().memory.data() + 0x18010);
    auto r = load("other", "mod_overlap");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "mod 'other' overlaps the memory of loaded mod 'ui'");
    EXPECT_EQ(names(), std::vector<std::string>{"ui"});
    EXPECT_EQ(world().memory.pages(), pages);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), world().memory.data() + 0x18000));
    // Replacing the mod itself is no overlap.
    EXPECT_OK(load("ui", "mod_overlap"));
}

TEST_F(GuestWorldTest, AModLoadedIntoTheRunningGameTakesThePlaceOfTheOneItOverlaps) {
    ASSERT_OK(load("ui", "mod_ui"));
    ASSERT_OK(load("game", "mod_game"));
    LogCapture logs;
    const auto bytes = fixture_bytes("mod_overlap_game");
    // Unload makes room by removing the mod whose memory is needed, where the default would
    // refuse. This module does not reach into the library's memory, so 'ui' keeps index 0 and the
    // new mod follows it.
    ASSERT_OK(instantiate_mod(world(), "swap", bytes, Overlapping::Unload));
    EXPECT_EQ(names(), (std::vector<std::string>{"ui", "swap"}));
    // The game's mod_shutdown ran over the game's own memory; the memory is the new mod's after.
    EXPECT_EQ(logs.count("[wasm] 1908"), 1u);
    // The old game's shutdown writes 1 here, so reading 0 means that the word was cleared after
    // the shutdown ran.
    EXPECT_EQ(load_u32(0x19108), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(world().memory.data()) + 0x19008, 13), "its own game!");
    // The count is taken with 'game' gone and 'swap' not yet listed, so the 1 is 'ui'.
    EXPECT_EQ(logs.count("unloaded mod 'game': mod 'swap' takes its memory (1 left)"), 1u);
}

// A load that fails after the instantiation began (its start function, a data segment past the
// memory, its mod_init) changes nothing: the game stays listed and running, unshut, with every
// byte of its memory as it was, whether the new mod would have replaced it by name or by memory.
TEST_F(GuestWorldTest, ALoadThatFailsToStartLeavesTheGameRunningWithItsMemory) {
    ASSERT_OK(load("ui", "mod_ui"));
    ASSERT_OK(load("game", "mod_game"));
    // A load runs mod_init only once the world is initialised. Without this call the mod_init
    // cases below would not reach their trap.
    ASSERT_OK(init_all_mods(world()));
    update_newest();
    update_newest();
    ASSERT_EQ(load_u32(0x19104), 14u);
    const FailedLoad cases[] = {
        {"mod_start_traps_over_game", "game", "failed to start mod module"},
        {"mod_start_traps_over_game", "other", "failed to start mod module"},
        {"mod_segment_oob_over_game", "game", "failed to start mod module"},
        {"mod_segment_oob_over_game", "other", "failed to start mod module"},
        {"mod_init_traps_over_game", "game", "mod_init failed for 'game'"},
        {"mod_init_traps_over_game", "other", "mod_init failed for 'other'"},
    };
    // Two updates of 7 made 14, and each round adds one more, so the six cases end at 14 + 6 * 7 =
    // 56. A game restarted by a failed load would lose its count and miss the total.
    uint32_t total = 14;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} as {}", c.fixture, c.name));
        LogCapture logs;
        // These 0x2000 bytes take in both the library's words from 0x18000 and the game's from
        // 0x19000.
        const std::vector<uint8_t> before(world().memory.data() + 0x18000, world().memory.data() + 0x1a000);
        const auto bytes = fixture_bytes(c.fixture);
        auto r = instantiate_mod(world(), c.name, bytes, Overlapping::Unload);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(names(), (std::vector<std::string>{"ui", "game"}));
        EXPECT_TRUE(std::equal(before.begin(), before.end(), world().memory.data() + 0x18000));
        EXPECT_EQ(logs.count("[wasm] 1908"), 0u);  // never shut down
        // Equal memory does not prove that the old instance still runs, so the game is updated
        // once more after each failure.
        update_newest();
        total += 7;
        EXPECT_EQ(load_u32(0x19104), total);
    }
}

// Whatever the layout of the mods (a game with no data segment, a new mod with none, one whose
// start function writes outside its own data, into the shell's memory or pages it grew), a failed
// load puts back every byte of the shared memory, and what it grew reads as zero.
TEST_F(GuestWorldTest, AFailedLoadPutsBackEveryByteOfTheSharedMemory) {
    ASSERT_OK(load("game", "mod_game_no_data"));
    ASSERT_OK(init_all_mods(world()));
    update_newest();
    const FailedLoad cases[] = {
        {"mod_no_data_start_traps", "game", "failed to start mod module"},
        {"mod_no_data_start_traps", "other", "failed to start mod module"},
        {"mod_start_writes_elsewhere_traps", "game", "failed to start mod module"},
        {"mod_start_writes_elsewhere_traps", "other", "failed to start mod module"},
        {"mod_no_data_init_traps", "game", "mod_init failed for 'game'"},
        {"mod_no_data_init_traps", "other", "mod_init failed for 'other'"},
    };
    // The counter at 0x19000 holds 5 after mod_init and one update. Each round's update adds 1, so
    // the rounds start at 5, 6, 7 and so on, and the sixth ends at 11. The two words behind it
    // must stay 5 and 6.
    uint32_t first = 5;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} as {}", c.fixture, c.name));
        // The copy is taken anew in each round: the update at the end of a round changes the
        // counter, and a failed load may leave the memory larger, since WebAssembly memory can
        // grow but not shrink.
        const std::vector<uint8_t> before(world().memory.data(), world().memory.data() + world().memory.size());
        ASSERT_EQ(load_u32(0x19000), first);
        auto r = instantiate_mod(world(), c.name, fixture_bytes(c.fixture), Overlapping::Unload);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(names(), std::vector<std::string>{"game"});
        const std::span<const uint8_t> after(world().memory.data(), world().memory.size());
        ASSERT_GE(after.size(), before.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()))
            << "first difference at byte "
            << std::mismatch(before.begin(), before.end(), after.begin()).first - before.begin();
        // Pages that a failed load added stay in place, so they must look as fresh as newly grown
        // ones. Without growth the range is empty and the check holds.
        EXPECT_TRUE(std::all_of(after.begin() + static_cast<ptrdiff_t>(before.size()), after.end(),
                                [](uint8_t b) { return b == 0; }));
        update_newest();
        ++first;
        EXPECT_EQ(load_u32(0x19000), first);
        EXPECT_EQ(load_u32(0x19004), 5u);
        EXPECT_EQ(load_u32(0x19008), 6u);
    }
}

// A library never goes while a mod that imports it stays: the game would go on calling a mod
// whose memory is another's. When its importers go with it, the log says which.
TEST_F(GuestWorldTest, AnOverlapNeverUnloadsALibraryFromUnderAnImporterThatStays) {
    ASSERT_OK(load("ui", "mod_ui"));
    ASSERT_OK(load("game", "mod_game"));
    const std::vector<uint8_t> before(world().memory.data() + 0x18000, world().memory.data() + 0x1a000);
    // This module needs the library's memory but not the game's, so unloading by overlap alone
    // would take 'ui' away and leave its importer. The whole load is refused instead.
    auto r = instantiate_mod(world(), "other", fixture_bytes("mod_overlap"), Overlapping::Unload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "mod 'other' overlaps the memory of loaded mod 'ui', which loaded mod 'game' imports from");
    EXPECT_EQ(names(), (std::vector<std::string>{"ui", "game"}));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), world().memory.data() + 0x18000));

    LogCapture logs;
    // This module covers both ranges, so the importer leaves together with the library and no mod
    // is left calling into it.
    ASSERT_OK(instantiate_mod(world(), "both", fixture_bytes("mod_overlap_ui_and_game"), Overlapping::Unload));
    EXPECT_EQ(names(), std::vector<std::string>{"both"});
    // The counts show the order: the importer goes first and leaves 1, then the library leaves 0.
    // The library's line still names 'game', although it has gone by then.
    EXPECT_EQ(logs.count("unloaded mod 'game': mod 'both' takes its memory (1 left)"), 1u);
    EXPECT_EQ(logs.count("unloaded mod 'ui' with its importers 'game': mod 'both' takes its memory (0 left)"), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(world().memory.data()) + 0x18000, 14), "on the library");
}

TEST_F(GuestWorldTest, TheAdviceToNameALibraryComesOnlyWhenTheSourceDoesNotNameIt) {
    struct Case {
        DeclaredDeps declared;
        std::string_view message;
    };
    // With no declared list, or one that names just 'hud', the advice is to add the line. Once
    // 'ui' is in the list that advice would be useless, so the message says to load it again.
    const Case cases[] = {
        {std::nullopt,
         "mod 'game' imports from 'ui::button' but 'ui' is not loaded. Add '// @deps: ui' to the source and recompile."},
        {std::vector<std::string>{"hud"},
         "mod 'game' imports from 'ui::button' but 'ui' is not loaded. Add '// @deps: ui' to the source and recompile."},
        {std::vector<std::string>{"hud", "ui"},
         "mod 'game' imports from 'ui::button' but 'ui' is not loaded. Its source's '// @deps:' line names 'ui': its "
         "load failed or it was unloaded; load it again first."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = instantiate_mod(world(), "game", fixture_bytes("mod_game"), Overlapping::Refuse, c.declared);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().to_string(), c.message);
    }
}

// Every reload and unload lets the store go of the instance it replaced.
TEST_F(GuestWorldTest, ReplacedAndUnloadedInstancesAreReleased) {
    ASSERT_OK(load("ui", "mod_ui"));
    // Copies the handle so that the old instance can still be asked about after the reload has put
    // a new one into the same slot.
    const wasm::Instance first = world().mods[0].instance;
    ASSERT_OK(load("ui", "mod_ui"));
    EXPECT_TRUE(first.released());
    EXPECT_FALSE(world().mods[0].instance.released());
    ASSERT_OK(load("game", "mod_game"));
    const wasm::Instance game = world().mods[1].instance;
    ASSERT_OK(instantiate_mod(world(), "swap", fixture_bytes("mod_overlap_game"), Overlapping::Unload));
    EXPECT_TRUE(game.released());
    // 'swap' took the game's place behind 'ui', hence index 1 again.
    const wasm::Instance swap = world().mods[1].instance;
    unload_all_mods(world());
    EXPECT_TRUE(swap.released());
}

TEST_F(GuestWorldTest, AModNeverTakesThePlaceOfALibraryItImports) {
    ASSERT_OK(load("ui", "mod_ui"));
    const auto bytes = fixture_bytes("mod_overlap_ui_user");
    // The new mod imports 'ui' and also claims its memory, so making room would remove the very
    // library it needs. Even under Unload it is refused, and the library's data must read back
    // whole.
    auto r = instantiate_mod(world(), "user", bytes, Overlapping::Unload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "mod 'user' overlaps the memory of loaded mod 'ui', which it imports from");
    EXPECT_EQ(names(), std::vector<std::string>{"ui"});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(world().memory.data()) + 0x18000, 16), "ui-data-ui-data!");
}

TEST_F(GuestWorldTest, BytesThatAreNoModuleFailToCompile) {
    // These bytes lack the magic number that a WebAssembly module begins with, so the load ends at
    // compiling.
    const uint8_t junk[] = {'n', 'o', 't', 'w', 'a', 's', 'm', '!'};
    auto r = instantiate_mod(world(), "junk", junk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to compile mod wasm");
}

TEST_F(GuestWorldTest, ModInitRunsAtLoadOnlyAfterInitialisation) {
    ASSERT_OK(load("ui", "mod_ui"));
    // Loading alone does not run mod_init: the library's word stays 0 until init_all_mods. From
    // then on a load runs it at once, as the game's word at 0x19100 shows.
    EXPECT_EQ(load_u32(0x18100), 0u);
    ASSERT_OK(init_all_mods(world()));
    EXPECT_EQ(load_u32(0x100), 1u);
    EXPECT_EQ(load_u32(0x18100), 1u);
    ASSERT_OK(load("game", "mod_game"));
    EXPECT_EQ(load_u32(0x19100), 1u);
    ASSERT_OK(load("big", "mod_big"));  // no mod_init at all

    // The world is initialised by now, so the trap in mod_init fails the load itself. The mod is
    // not listed, and the three before it stay.
    auto r = load("bad", "mod_init_traps");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "mod_init failed for 'bad'");
    EXPECT_EQ(names(), (std::vector<std::string>{"ui", "game", "big"}));
}

TEST_F(GuestWorldTest, UnloadShutsModsDownNewestFirstAndGoesOnAfterAFailure) {
    LogCapture logs;
    ASSERT_OK(load("ui", "mod_ui"));
    ASSERT_OK(load("game", "mod_game"));
    // Loaded last, so it is shut down first. Its trap must not keep the game behind it from being
    // shut down.
    ASSERT_OK(load("broken", "mod_shutdown_traps"));
    // The unload treats these three differently: the active name survives, while the hidden flag
    // is reset and the queued run is dropped.
    world().host().active_mod_name = "editing";
    world().back_chip_hidden = true;
    world().host().run_queue->push({"queued", {}});
    unload_all_mods(world());
    EXPECT_EQ(logs.count("mod 'broken' shutdown failed: "), 1u);
    // The shared memory outlives the mods, so the word that the game's shutdown wrote can be read
    // although the list is empty.
    EXPECT_EQ(load_u32(0x19108), 1u);
    EXPECT_TRUE(world().mods.empty());
    EXPECT_EQ(world().host().active_mod_name, "editing");
    EXPECT_FALSE(world().back_chip_hidden);
    EXPECT_EQ(world().host().run_queue->size(), 0u);
    EXPECT_EQ(logs.count("unloaded all mods"), 1u);
    EXPECT_TRUE(world().host().initialised == false);
    // The instances are released; loading again works.
    EXPECT_OK(load("ui", "mod_ui"));
}

TEST_F(GuestWorldTest, NewestModDecidesWhetherEscapeIsKept) {
    struct Case {
        std::vector<std::pair<std::string_view, std::string_view>> mods;
        uint8_t answer;
    };
    // The answer is 1 for keep, 0 for not and 2 when no mod has a say. The list is searched from
    // its end and mods without the export are passed over: in the fifth case 'ui' is skipped and
    // 'yes' decides before the older 'no'. In the last case the newest mod's bad export counts as
    // 0, and the search does not go on to 'yes'.
    const Case cases[] = {
        {{}, 2},
        {{{"ui", "mod_ui"}}, 2},
        {{{"yes", "mod_keeps_escape"}}, 1},
        {{{"yes", "mod_keeps_escape"}, {"no", "mod_keeps_escape_no"}}, 0},
        {{{"no", "mod_keeps_escape_no"}, {"yes", "mod_keeps_escape"}, {"ui", "mod_ui"}}, 1},
        {{{"yes", "mod_keeps_escape"}, {"bad", "mod_keeps_escape_bad"}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mods.size());
        // Empties the list directly, without shutdown, so that names and memory from the case
        // before cannot affect this one.
        world().mods.clear();
        for (const auto& [name, fixture] : c.mods) ASSERT_OK(load(name, fixture));
        EXPECT_EQ(mods_keep_escape(world()), c.answer);
    }
}

TEST_F(GuestWorldTest, ConsoleSelectionComesFromTheScratchArea) {
    EXPECT_EQ(take_console_selection(world()), std::optional<std::string>("hello"));
}

TEST_F(GuestWorldTest, ConsoleSelectionLengthMustFitItsBounds) {
    start("shell_selection_long");
    // Fills the whole scratch area with valid text, so that in the cases below the length alone
    // decides the result.
    std::memset(world().memory.data() + guest_memory::scratch_address, 'a', guest_memory::scratch_bytes);
    struct Case {
        int32_t n;
        std::optional<size_t> length;
    };
    // 16128 is the longest length accepted and 16129 is refused. The length is signed and must be
    // checked before it is used as a size, or -1 would become a huge count.
    const Case cases[] = {{0, std::nullopt}, {-1, std::nullopt}, {16129, std::nullopt}, {16128, 16128}, {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        // This shell reports the word at 0x200 as the length of its selection, which lets each
        // case choose it.
        std::memcpy(world().memory.data() + 0x200, &c.n, 4);
        auto text = take_console_selection(world());
        EXPECT_EQ(text.has_value(), c.length.has_value());
        if (text && c.length) {
            EXPECT_EQ(text->size(), *c.length);
        }
    }
    // The length is still 3 from the last case, and this byte lies within those three. 0xFF occurs
    // in no UTF-8 text, so one such byte makes the result none.
    world().memory.data()[0x4101] = 0xFF;
    EXPECT_EQ(take_console_selection(world()), std::nullopt);
}

TEST_F(GuestWorldTest, ShellWithoutSelectionExportGivesNone) {
    start("shell_capped_memory");  // exports no takeConsoleSelection
    // A shell need not export this function: the optional stays empty, and asking for a selection
    // gives none instead of an error.
    EXPECT_FALSE(world().take_console_selection.has_value());
    EXPECT_EQ(take_console_selection(world()), std::nullopt);
}

TEST_F(GuestWorldTest, ToggleConsoleFlipsTheTargetAndWritesTheState) {
    ASSERT_EQ(world().memory.data()[guest_memory::console_state_address], 0);  // shown at start, never toggled
    // The state byte goes from 0 to 2 when the console is hidden and to 1 when it is shown again,
    // while the target moves between 0 and 1.
    toggle_console(world());
    EXPECT_EQ(world().console_target, 0.0f);
    EXPECT_EQ(world().memory.data()[guest_memory::console_state_address], 2);
    toggle_console(world());
    EXPECT_EQ(world().console_target, 1.0f);
    EXPECT_EQ(world().memory.data()[guest_memory::console_state_address], 1);

    // The fresh host forgets the toggles above. With the console disabled, a toggle has to end
    // hidden.
    start("shell_ok", {.console_disabled = true});
    toggle_console(world());
    EXPECT_EQ(world().console_target, 0.0f);
    EXPECT_EQ(world().memory.data()[guest_memory::console_state_address], 2);
}

TEST_F(GuestWorldTest, WriteGuestMemoryRefusesRangesPastTheEnd) {
    start("shell_selection_long");  // one page
    const uint8_t two[2] = {1, 2};
    // One page is 65536 bytes. Two bytes at 65535 would end at 65537, so the write is refused
    // whole and the last byte stays 0; at 65534 they end exactly at 65536 and fit.
    EXPECT_FALSE(write_guest_memory(world(), 65535, two));
    EXPECT_EQ(world().memory.data()[65535], 0);
    EXPECT_TRUE(write_guest_memory(world(), 65534, two));
    EXPECT_EQ(world().memory.data()[65535], 2);
    // Adding the length 2 to this address wraps round to 1, so a check of address plus size
    // against the memory size would let it through.
    EXPECT_FALSE(write_guest_memory(world(), ~uint64_t{0}, two));
}

TEST(ReadLeb128U32, ReadsAtMostFiveBytes) {
    struct Case {
        std::vector<uint8_t> bytes;
        std::optional<uint32_t> value;
        std::string_view error;
        size_t end;
    };
    // Each byte gives seven bits, lowest first, and its top bit says that another follows: E5 8E
    // 26 is 101 + (14 << 7) + (38 << 14) = 624485. The six-byte case is refused at index 4, the
    // fifth byte, because its top bit still asks for more.
    const Case cases[] = {
        {{0x00}, 0u, "", 1},
        {{0xE5, 0x8E, 0x26}, 624485u, "", 3},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFu, "", 5},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFFu, "", 5},  // bits past 32 dropped
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt, "LEB128 value longer than 5 bytes at byte 4", 0},
        {{0x80}, std::nullopt, "unexpected end of wasm at byte 1", 0},
        {{}, std::nullopt, "unexpected end of wasm at byte 0", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        size_t pos = 0;
        auto r = read_leb128_u32(c.bytes, pos);
        if (c.value) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(*r, *c.value);
            // On success the position has moved just past the value, ready for the next read. The
            // error cases do not check it.
            EXPECT_EQ(pos, c.end);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(ExportsModOwnChrome, FindsTheNameAndSurvivesMalformedBytes) {
    EXPECT_TRUE(exports_mod_own_chrome(fixture_bytes("mod_own_chrome")));
    EXPECT_FALSE(exports_mod_own_chrome(fixture_bytes("mod_ui")));
    auto cut = fixture_bytes("mod_own_chrome");
    // Cuts the module at each length from empty to one byte short, so the scan ends in the middle
    // of headers, sizes and names. The answer is ignored; what counts is that the call returns.
    for (size_t n = 0; n < cut.size(); ++n) {
        SCOPED_TRACE(n);
        exports_mod_own_chrome(std::span<const uint8_t>(cut.data(), n));  // never crashes
    }
    // After the eight header bytes comes section 7, the exports, with a declared size of
    // 0xFFFFFFFF and no body. A scan that trusted the size would read past the end.
    std::vector<uint8_t> huge_section = {0x00, 0x61, 0x73, 0x6D, 1, 0, 0, 0, 7, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    EXPECT_FALSE(exports_mod_own_chrome(huge_section));
}

}  // namespace
}  // namespace quorvane::host

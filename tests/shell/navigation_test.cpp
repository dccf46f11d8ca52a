/*
 * Follows a game's name from the text someone gives to a running game: it is normalised, kept on a
 * stack that begins with "games", resolved to a module in the mods folder and loaded in place of
 * the game before it. The first tests take these steps one at a time, and the OpenGameTest fixture
 * runs them together in a whole app over a temporary folder. Pushing a name and opening it are
 * separate calls, so tests that go back later push first and then open. The active game's name is
 * held in the host state and, for the console, in the .active file.
 */
#include "shell/navigation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "agent/command_channel.h"
#include "agent/spawn_agent.h"
#include "host/guest_world.h"
#include "host/host_state.h"
#include "shell/app.h"
#include "shell_test_app.h"
#include "support/test_support.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

TEST(NormalizeGameName, KeepsOnlyPlainLowerCaseNames) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
    };
    // White space and leading # signs go first, then the rest is lower-cased, so "  #Rocket-Lab  "
    // gives "rocket-lab". If nothing is left the name is "games". A # further in, a separator or a
    // 65th character gives no name at all.
    const Case cases[] = {
        {"  #Rocket-Lab  ", "rocket-lab"},
        {"###", "games"},
        {"", "games"},
        {"   ", "games"},
        {"Games", "games"},
        {"snake_2", "snake_2"},
        {"a b", std::nullopt},
        {"caf\xc3\xa9", std::nullopt},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), std::nullopt},
        {"x#y", std::nullopt},
        {"../etc", std::nullopt},
        {"a/b", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize_game_name(c.text), c.name);
    }
}

TEST(NavStack, PushesNormalisedNamesWithoutRepeatingTheTop) {
    std::vector<std::string> entries{"games"};
    std::optional<std::string> location = std::string("games");
    // The stack works on the caller's own list and location, so each push can be read back from
    // the two variables. Both must outlive it.
    NavStack stack{entries, location};
    EXPECT_TRUE(nav_push(stack, "Rocket-Lab"));
    // Compared after normalising, so this is the name already on top and nothing is added.
    EXPECT_FALSE(nav_push(stack, "rocket-lab"));
    EXPECT_EQ(entries, (std::vector<std::string>{"games", "rocket-lab"}));
    EXPECT_EQ(location, "rocket-lab");
    // A name that cannot be normalised is refused and leaves the list as it was.
    EXPECT_FALSE(nav_push(stack, "not a name"));
    EXPECT_EQ(entries.size(), 2u);

    std::vector<std::string> menu_only{"games"};
    NavStack menu{menu_only, location};
    EXPECT_FALSE(nav_push(menu, "games"));
    // "#" normalises to "games", which is already the top.
    EXPECT_FALSE(nav_push(menu, "#"));
    EXPECT_EQ(menu_only.size(), 1u);
}

TEST(NavStack, PopGivesTheNewTopAndKeepsTheLastEntry) {
    std::vector<std::string> entries{"games", "a", "b"};
    // Starts empty: the pops set the location from the list, not from what it held before.
    std::optional<std::string> location;
    NavStack stack{entries, location};
    EXPECT_EQ(nav_pop(stack), "a");
    EXPECT_EQ(location, "a");
    EXPECT_EQ(nav_pop(stack), "games");
    // The last entry is never taken off, so there is a place to return to. The refused pop leaves
    // the location at "games" too.
    EXPECT_EQ(nav_pop(stack), std::nullopt);
    EXPECT_EQ(entries, (std::vector<std::string>{"games"}));
    EXPECT_EQ(location, "games");
    // An empty list counts as being at the menu.
    EXPECT_EQ(nav_top({}), "games");
}

TEST(ReadStorageFile, ReadsOnlyRelativeKeysUnderTheRoot) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(test_app::make_app(dir));
    host::HostState& state = app->host();
    fs::create_directories(state.storage_root / "a");
    test::write_text(state.storage_root / "a" / "b", "entry");
    test::write_text(state.storage_root / "plain", "1");
    // Really exists and can be reached through the two links made below, so their empty results
    // come from the refusal and not from a missing file.
    test::write_text(dir.path() / "outside", "secret");
    // These two bytes are not valid UTF-8, and such a file gives no text.
    test::write_text(state.storage_root / "binary", std::string("\xff\xfe", 2));
    // Links planted in the storage folder lead nowhere: not to a file, not through a folder.
    fs::create_symlink(dir.path() / "outside", state.storage_root / "link");
    fs::create_directory_symlink(dir.path(), state.storage_root / "dirlink");
    struct Case {
        std::string key;
        std::optional<std::string> text;
    };
    // A key is refused for its form, whatever it leads to: the absolute path of plain and
    // "C:plain" both name a file that exists under the root by its relative key. Drive letters and
    // leading backslashes are refused on every platform.
    const Case cases[] = {
        {"./a/b", "entry"},
        {"a/b", "entry"},
        {"a\\b", "entry"},  // both separators split, as for a guest's storage_read
        {"plain", "1"},
        {"../outside", std::nullopt},
        {"a/../../outside", std::nullopt},
        {"..\\outside", std::nullopt},
        {(state.storage_root / "plain").string(), std::nullopt},
        {"\\plain", std::nullopt},
        {"C:plain", std::nullopt},
        {"c:\\plain", std::nullopt},
        {"missing", std::nullopt},
        {"a", std::nullopt},  // a folder
        {"binary", std::nullopt},
        {"link", std::nullopt},
        {"dirlink/outside", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(read_storage_file(state, c.key), c.text);
    }
}

// Case is not folded here, so the caller has to pass a name that is already normalised.
TEST(IsHiddenGame, ComparesExactly) {
    EXPECT_TRUE(is_hidden_game("vaultrun"));
    EXPECT_FALSE(is_hidden_game("Vaultrun"));
    EXPECT_FALSE(is_hidden_game("vaultrun2"));
    EXPECT_FALSE(is_hidden_game("games"));
}

TEST(SetCurrentMod, RecordsTheGameAndDropsOldPastes) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(test_app::make_app(dir));
    host::HostState& state = app->host();
    // Left over from the game before; it must not reach the one that becomes active.
    state.paste_queue.push_back(host::GuestPaste{"old", "text"});
    set_current_mod(state, "snake");
    EXPECT_EQ(state.active_mod_name, "snake");
    EXPECT_TRUE(state.paste_queue.empty());
    EXPECT_EQ(test::read_text(dir.path() / "mods" / ".active"), "snake");
}

TEST(SetCurrentMod, LeavesAStandaloneAppsModsFolderAlone) {
    test::TempDir dir;
    host::AppOptions options;
    options.app_id = "pellwick";
    auto app = TRY_OR_FAIL(test_app::make_app(dir, "shell/frame_shell.wasm", {}, options));
    std::error_code ec;
    // Removes what the start of the app may have written, so that a file found at the end can only
    // come from set_current_mod. The error code lets the file be missing.
    fs::remove(dir.path() / "mods" / ".active", ec);
    set_current_mod(app->host(), "snake");
    EXPECT_EQ(app->host().active_mod_name, "snake");
    EXPECT_FALSE(fs::exists(dir.path() / "mods" / ".active"));
}

TEST(SetCurrentMod, TellsTheAgentWhatTheNextTurnWorksOn) {
    test::TempDir dir;
    // Shared ownership, because the worker's turn function keeps copies of both pointers and may
    // live longer than this scope.
    auto seen = std::make_shared<std::atomic<int>>(0);
    auto target = std::make_shared<std::string>();
    host::AppOptions options;
    options.make_agent = [&](const host::HostState& state) {
        agent::AgentConfig config;
        config.mods_dir = state.mods_root;
        agent::WorkerSetup setup;
        setup.cli_folders = {dir.path() / "no-programs"};
        // Written by the worker before it counts the turn, read here after the count.
        setup.turn = [seen, target](agent::AgentState& agent_state, const std::string&) {
            *target = agent::active_target_to_string(agent_state.active_target);
            // Counting comes last: once the test has seen the 1, the string written before it is
            // visible too, without a lock.
            seen->fetch_add(1);
        };
        return agent::spawn_agent(std::move(config), std::move(setup));
    };
    auto app = TRY_OR_FAIL(test_app::make_app(dir, "shell/frame_shell.wasm", {}, options));
    // Must come before the message, as the turn works on the target that is set when it starts.
    set_current_mod(app->host(), "snake");
    agent::agent_send_message(*app->host().agent, "what are we building?");
    ASSERT_TRUE(test::wait_until([&] { return seen->load() == 1; }, "the agent's turn"));
    EXPECT_EQ(*target, "mod:snake");
}

TEST(FollowAgentMod, TheConsolesActiveModIsTheOneTheAgentSwitchedTo) {
    test::TempDir dir;
    auto app = TRY_OR_FAIL(test_app::make_app(dir));
    // A bare handle with no worker behind it, so the test alone decides which target is published.
    app->host().agent = std::make_unique<host::AgentHandle>();
    set_current_mod(app->host(), "cards");
    app->host().paste_queue.push_back(host::GuestPaste{"cards", "text"});
    test::LogCapture logs;
    // Nothing has been published yet, so the mod chosen by hand stays and its paste is kept.
    follow_agent_mod(*app);
    EXPECT_EQ(app->host().active_mod_name, "cards");

    app->host().agent->target->publish("bounce", 0);
    follow_agent_mod(*app);
    // Following the agent has the same effects as choosing a mod by hand: the name, the .active
    // file and the emptied paste queue.
    EXPECT_EQ(app->host().active_mod_name, "bounce");
    EXPECT_EQ(test::read_text(dir.path() / "mods" / ".active"), "bounce");
    EXPECT_TRUE(app->host().paste_queue.empty());
    EXPECT_EQ(logs.count_exact("active mod: 'bounce', the agent's"), 1u);
    // The same target again changes nothing and says nothing.
    app->host().agent->target->publish("bounce", 0);
    follow_agent_mod(*app);
    // Still one in total, counted since the capture began. The call can therefore be repeated
    // without filling the log.
    EXPECT_EQ(logs.count("the agent's"), 1u);
}

// A mod folder as the agent's scaffold leaves it: the entry source and, once built, the module
// beside it.
void scaffold_mod(const fs::path& folder, std::string_view module) {
    test::write_text(folder / "main.ts", "export function mod_update(): void {}\n");
    // An empty module stands for a mod that has not been built: the source is there, main.wasm is
    // not.
    if (!module.empty()) test::write_text(folder / "main.wasm", module);
}

TEST(FindGameModule, TheBuildFolderFirstThenWhatTheModsBuildWrites) {
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    // Not a loadable module. The search only looks through the bytes for signs of a game, such as
    // the text mod_update, and does not parse them.
    const std::string game = "wasm....mod_update....";

    scaffold_mod(mods / "made", game);
    auto found = find_game_module(mods, "made");
    ASSERT_TRUE(found.has_value());
    // The path is relative to the mods folder and begins with the game's own folder.
    EXPECT_EQ(found->path, "made/main.wasm");
    EXPECT_EQ(found->bytes, game);

    // A game in the build folder is the one the menu opens.
    test::write_text(mods / "made" / "build" / "made.wasm", "wasm..built..mod_update");
    found = find_game_module(mods, "made");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, "made/build/made.wasm");
    // Unless it is no game: then the build's own output is.
    test::write_text(mods / "made" / "build" / "made.wasm", "no game here at all");
    // A file in the build folder that does not look like a game does not end the search; it goes
    // on to main.wasm.
    found = find_game_module(mods, "made");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, "made/main.wasm");

    // The output the build script names.
    scaffold_mod(mods / "named", "");
    // The path after --outFile is taken from the mod's own folder, so out/game.wasm is found as
    // named/out/game.wasm.
    test::write_text(mods / "named" / "package.json",
                     R"({"scripts": {"build": "asc main.ts --outFile out/game.wasm"}})");
    test::write_text(mods / "named" / "out" / "game.wasm", game);
    found = find_game_module(mods, "named");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, "named/out/game.wasm");
}

TEST(FindGameModule, NothingWithoutAGameInsideTheFolder) {
    test::TempDir dir;
    const fs::path mods = dir.path() / "mods";
    scaffold_mod(mods / "unbuilt", "");
    // A built module without mod_update is not a game, even with the source beside it.
    scaffold_mod(mods / "library", "wasm....exports only....");
    // Nine characters, one fewer than the name looked for, so the search must not read past the
    // end of a short file.
    scaffold_mod(mods / "tiny", "mod_updat");
    test::write_text(mods / "bare" / "main.wasm", "wasm....mod_update....");  // no source to build it
    // An output that leads out of the folder is never read.
    scaffold_mod(mods / "escapes", "");
    test::write_text(mods / "escapes" / "package.json",
                     R"({"scripts": {"build": "asc main.ts --outFile ../elsewhere.wasm"}})");
    // Would pass as a game by its bytes, so only its place outside the mod's folder can rule it
    // out.
    test::write_text(mods / "elsewhere.wasm", "wasm....mod_update....");
    fs::create_directories(dir.path() / "outside");
    test::write_text(dir.path() / "outside" / "main.wasm", "wasm....mod_update....");
    scaffold_mod(mods / "linked", "");
    fs::remove(mods / "linked" / "main.ts");
    // The same for a link: the name lies inside the folder and the bytes would pass, but the file
    // it leads to is outside.
    fs::create_symlink(dir.path() / "outside" / "main.wasm", mods / "linked" / "main.wasm");
    test::write_text(mods / "linked" / "main.ts", "export function mod_update(): void {}\n");
    // The last name has no folder at all, which must give nothing as well and not an error.
    for (const char* name : {"unbuilt", "library", "tiny", "bare", "escapes", "linked", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(find_game_module(mods, name).has_value());
    }
}

class OpenGameTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir));
        // The world is initialised before a test installs its games, so they are loaded later, by
        // open_game_by_name.
        ASSERT_OK(host::init_all_mods(m_app->world()));
    }
    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
};

TEST_F(OpenGameTest, LoadsTheGameFromItsBuildFolder) {
    test_app::install_game(m_dir, "rocket");
    test::LogCapture logs;
    EXPECT_OK(open_game_by_name(*m_app, "rocket"));
    ASSERT_EQ(m_app->world().mods.size(), 1u);
    EXPECT_EQ(m_app->world().mods[0].name, "rocket");
    // Opening a game closes the menu; the two are not up at the same time.
    EXPECT_FALSE(m_app->menu.has_value());
    EXPECT_EQ(m_app->host().active_mod_name, "rocket");
    EXPECT_EQ(logs.count_exact("navigated to 'rocket'"), 1u);
    // open_game_by_name does not push.
    EXPECT_EQ(m_app->core().nav, (std::vector<std::string>{"games"}));
}

TEST_F(OpenGameTest, OpensTheModuleTheModsBuildWrote) {
    const fs::path folder = m_dir.path() / "mods" / "made";
    fs::create_directories(folder);
    test::write_text(folder / "main.ts", "export function mod_update(): void {}\n");
    // A real module this time, as it is loaded and not only searched for the text.
    fs::copy_file(test::fixture("shell/console_game.wasm"), folder / "main.wasm");
    EXPECT_OK(open_game_by_name(*m_app, "made"));
    ASSERT_EQ(m_app->world().mods.size(), 1u);
    EXPECT_EQ(m_app->world().mods[0].name, "made");
    EXPECT_EQ(m_app->host().active_mod_name, "made");
}

TEST_F(OpenGameTest, MissingModuleKeepsTheRunningGame) {
    test_app::install_game(m_dir, "rocket");
    ASSERT_OK(open_game_by_name(*m_app, "rocket"));
    test::LogCapture logs;
    // The name is looked up before the running game is touched, so a failure here leaves rocket
    // loaded and active, as checked below.
    Result<void> opened = open_game_by_name(*m_app, "nope");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().to_string(), "no game called 'nope' to open");
    EXPECT_EQ(logs.count_exact("no game called 'nope' to open"), 1u);
    ASSERT_EQ(m_app->world().mods.size(), 1u);
    EXPECT_EQ(m_app->world().mods[0].name, "rocket");
    EXPECT_EQ(m_app->host().active_mod_name, "rocket");
}

TEST_F(OpenGameTest, ReplacingAGameShutsTheOldOneDown) {
    test_app::install_game(m_dir, "rocket");
    test_app::install_game(m_dir, "snake");
    ASSERT_OK(open_game_by_name(*m_app, "rocket"));
    test::LogCapture logs;
    ASSERT_OK(open_game_by_name(*m_app, "snake"));
    EXPECT_EQ(logs.count_exact("navigation: replacing loaded game with 'snake'"), 1u);
    ASSERT_EQ(m_app->world().mods.size(), 1u);
    EXPECT_EQ(m_app->world().mods[0].name, "snake");
    // Read when snake is the only mod loaded, so the mark has to outlast rocket itself.
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x604), 1);  // rocket's shutdown ran
}

TEST_F(OpenGameTest, BrokenModuleIsReportedWithItsCause) {
    fs::create_directories(m_dir.path() / "mods" / "broken" / "build");
    // The eight bytes of a valid wasm header, then a section id that does not exist. The length is
    // given because the text holds zero bytes, and a plain C string would end at the first one.
    test::write_text(m_dir.path() / "mods" / "broken" / "build" / "broken.wasm", std::string("\0asm\x01\0\0\0\x7f", 9));
    test::LogCapture logs;
    Result<void> opened = open_game_by_name(*m_app, "broken");
    ASSERT_FALSE(opened.ok());
    EXPECT_NE(opened.error().to_string().find("could not open 'broken': "), std::string::npos);
    EXPECT_EQ(logs.count("could not open 'broken': "), 1u);
    EXPECT_TRUE(m_app->world().mods.empty());
}

TEST_F(OpenGameTest, RefusesNamesThatAreNotNormalised) {
    fs::create_directories(m_dir.path() / "mods" / "Rocket" / "build");
    // A working module under the exact name, so the refusal below is due to the capital letter and
    // not to a missing file.
    fs::copy_file(test::fixture("shell/console_game.wasm"), m_dir.path() / "mods" / "Rocket" / "build" / "Rocket.wasm");
    // Names must arrive normalised already: the empty one would become "games" in
    // normalize_game_name, but here it is refused and not taken for the menu.
    for (std::string_view name : {"Rocket", "../mods/Rocket", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(open_game_by_name(*m_app, name).ok());
    }
    EXPECT_TRUE(m_app->world().mods.empty());
}

TEST_F(OpenGameTest, MenuNameShowsTheMenu) {
    test_app::install_game(m_dir, "rocket");
    ASSERT_TRUE(nav_push(nav_stack(*m_app), "rocket"));
    ASSERT_OK(open_game_by_name(*m_app, "rocket"));
    ASSERT_OK(open_game_by_name(*m_app, "games"));
    EXPECT_TRUE(m_app->menu.has_value());
    EXPECT_TRUE(m_app->world().mods.empty());
    // Opening the menu by name also moves the stack, which opening a game does not do.
    EXPECT_EQ(m_app->core().nav.back(), "games");
}

TEST_F(OpenGameTest, BackReturnsToThePreviousGameThenTheMenu) {
    test_app::install_game(m_dir, "rocket");
    test_app::install_game(m_dir, "snake");
    for (const char* name : {"rocket", "snake"}) {
        // Pushed before it is opened, since open_game_by_name leaves a game's name off the stack
        // and going back would have nothing to return to.
        ASSERT_TRUE(nav_push(nav_stack(*m_app), name));
        ASSERT_OK(open_game_by_name(*m_app, name));
    }
    navigate_back(*m_app);
    // Snake is popped from games, rocket, snake, and the new top is loaded again from disk.
    EXPECT_EQ(m_app->core().nav, (std::vector<std::string>{"games", "rocket"}));
    EXPECT_EQ(m_app->nav_location, "rocket");
    ASSERT_EQ(m_app->world().mods.size(), 1u);
    EXPECT_EQ(m_app->world().mods[0].name, "rocket");
    navigate_back(*m_app);
    EXPECT_EQ(m_app->core().nav, (std::vector<std::string>{"games"}));
    EXPECT_TRUE(m_app->menu.has_value());
    EXPECT_TRUE(m_app->world().mods.empty());
    // Already at the last entry, so going back once more changes nothing and the menu stays.
    navigate_back(*m_app);
    EXPECT_EQ(m_app->core().nav, (std::vector<std::string>{"games"}));
    EXPECT_TRUE(m_app->menu.has_value());
}

TEST_F(OpenGameTest, BackToAGameThatNoLongerLoadsShowsTheMenu) {
    test_app::install_game(m_dir, "rocket");
    test_app::install_game(m_dir, "snake");
    for (const char* name : {"rocket", "snake"}) {
        ASSERT_TRUE(nav_push(nav_stack(*m_app), name));
        ASSERT_OK(open_game_by_name(*m_app, name));
    }
    // Breaks rocket on disk while snake is running. It goes unnoticed until going back has to load
    // rocket again.
    test::write_text(m_dir.path() / "mods" / "rocket" / "build" / "rocket.wasm", std::string("\0asm\x01\0\0\0\x7f", 9));
    test::LogCapture logs;
    navigate_back(*m_app);
    EXPECT_EQ(logs.count("could not open 'rocket': "), 1u);
    // Snake is popped and rocket fails to load, so the menu is put on top. Rocket stays in the
    // list below it.
    EXPECT_EQ(m_app->core().nav, (std::vector<std::string>{"games", "rocket", "games"}));
    EXPECT_TRUE(m_app->menu.has_value());
    EXPECT_TRUE(m_app->world().mods.empty());
}

}  // namespace
}  // namespace quorvane::shell

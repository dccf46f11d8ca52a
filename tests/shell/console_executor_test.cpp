/*
 * Sends console lines through the parser and run_repl_command, then checks the reply and the state
 * left in the input, the guest memory and the navigation stack. The fixture's guest module makes
 * frames visible: the tests read its update count at 0x500 and, from 0x400 on, the key byte it saw
 * in each update. Navigation tests install games in the temporary folder and compare core().nav,
 * nav_location, the loaded mods and the menu after successful, refused and failed moves.
 */
#include "shell/console_executor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "host/guest_world.h"
#include "host/host_state.h"
#include "shell/app.h"
#include "shell/navigation.h"
#include "shell/repl_parser.h"
#include "shell_test_app.h"
#include "support/test_support.h"
#include "host/guest_memory_map.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;

class ConsoleExecutorTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_app = TRY_OR_FAIL(test_app::make_app(m_dir, "shell/console_shell.wasm"));
        // The guest is initialised before any line is sent, so the tests that count updates start
        // from a running module.
        ASSERT_OK(host::init_all_mods(m_app->world()));
    }

    ReplReply run(std::string_view line) {
        std::optional<ReplCommand> command = parse_repl_command(line);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
        // function that returns a reply. The empty reply then fails the caller's own checks.
        EXPECT_TRUE(command.has_value()) << line;
        if (!command) return {};
        return run_repl_command(*m_app, *command);
    }

    float guest_f32(uint64_t address) {
        // The span is fetched on each call, since wasm memory can move when it grows. The copy
        // through memcpy also avoids any alignment rule for the address.
        auto memory = m_app->world().memory.span();
        float value = 0;
        std::memcpy(&value, memory.data() + address, 4);
        return value;
    }

    uint32_t updates() {
        auto memory = m_app->world().memory.span();
        uint32_t value = 0;
        std::memcpy(&value, memory.data() + 0x500, 4);
        return value;
    }

    test::TempDir m_dir;
    std::unique_ptr<App> m_app;
};

TEST_F(ConsoleExecutorTest, RepliesToKeysAndSimpleCommands) {
    struct Case {
        std::string_view line;
        std::string_view reply;
    };
    // "key" reads hexadecimal and "keydown" decimal, so 41 and 65 name the same key; an unreadable
    // hex code becomes 0x00 and is still accepted. Mouse replies round to one decimal, so 20.26
    // prints as 20.3, while touch replies print the shortest form. A mouse line with one
    // coordinate falls back to 0.0 for both, but an incomplete touch is an error.
    const Case cases[] = {
        {"enter", "[ok] enter"},
        {"esc", "[ok] esc"},
        {"backspace", "[ok] backspace"},
        {"tab", "[ok] tab"},
        {"up", "[ok] up"},
        {"down", "[ok] down"},
        {"key 41", "[ok] key 0x41"},
        {"key 1b", "[ok] key 0x1b"},
        {"key zz", "[ok] key 0x00"},
        {"delete", "[ok] key 0x7f"},
        {"keydown 65", "[ok] keydown 65"},
        {"keyup 65", "[ok] keyup 65"},
        {"touch start 3 100 200", "[ok] touch Started 3 100 200"},
        {"touch move 3 100.5 0.25", "[ok] touch Moved 3 100.5 0.25"},
        {"touch end 3 100.5 0.25", "[ok] touch Ended 3 100.5 0.25"},
        {"touch cancel 4 1e3 -2", "[ok] touch Cancelled 4 1000 -2"},
        {"mouse 10 20.26", "[ok] mouse 10.0 20.3"},
        {"mouse 10", "[ok] mouse 0.0 0.0"},
        {"mousedown 1.26 2", "[ok] mousedown 1.3 2.0"},
        {"mouseup -3 4.96", "[ok] mouseup -3.0 5.0"},
        {"tilde", "[ok] tilde"},
        {"location", "[ok] location games"},
        {"Tick 5", "[err] unknown command 'Tick' (a typo used to be a silent no-op; it is not any more)"},
        {"touch start 3", "[err] touch: phase id x y"},
    };
    // All the lines run on one App in table order, so keydown 65 and mousedown are released again
    // by the rows that follow them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ReplReply reply = run(c.line);
        EXPECT_EQ(reply.text, c.reply);
        EXPECT_FALSE(reply.quit);
        EXPECT_FALSE(reply.png.has_value());
    }
}

TEST_F(ConsoleExecutorTest, QuitSaysByeAndSetsTheFlag) {
    // Quitting only sets a flag in the reply: the same App goes on to answer the next spelling,
    // and ending the loop is left to the caller.
    for (std::string_view line : {"q", "quit", "exit"}) {
        SCOPED_TRACE(line);
        ReplReply reply = run(line);
        EXPECT_EQ(reply.text, "[ok] bye");
        EXPECT_TRUE(reply.quit);
    }
}

TEST_F(ConsoleExecutorTest, KeysReachTheShellsKeyRingWhileTheConsoleIsOpen) {
    // A target of 1 means the console is open, which sends typed keys to the shell's ring. Enter
    // arrives there as a newline.
    m_app->world().console_target = 1.0f;
    EXPECT_EQ(run("key 41").text, "[ok] key 0x41");
    EXPECT_EQ(run("enter").text, "[ok] enter");
    EXPECT_EQ(test_app::console_typed_bytes(*m_app), "\x41\n");
    // The shared memory's ring, which mods read too, stays empty while the console is open.
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x42), 0);
}

TEST_F(ConsoleExecutorTest, TypeCountsCharactersAndQueuesTheirBytes) {
    m_app->world().console_target = 1.0f;
    ReplReply reply = run("type h\xc3\xa9llo");
    // The accented letter is two bytes, so the reply counts 5 characters while the ring receives
    // all 6 bytes.
    EXPECT_EQ(reply.text, "[ok] typed 5 chars");
    EXPECT_EQ(test_app::console_typed_bytes(*m_app), "h\xc3\xa9llo");
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x42), 0);
    EXPECT_EQ(run("type").text, "[ok] typed 0 chars");
}

TEST_F(ConsoleExecutorTest, TypeGoesToTheMenuWhileItShowsAndTheConsoleIsClosed) {
    ASSERT_TRUE(m_app->menu.has_value());
    m_app->world().console_target = 0.0f;
    EXPECT_EQ(run("type abc").text, "[ok] typed 3 chars");
    // With the menu showing and the console closed, the text must reach neither the console's
    // queue nor the ring that mods read, so both are checked.
    EXPECT_TRUE(m_app->world().typed_chars.empty());
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x42), 0);
}

TEST_F(ConsoleExecutorTest, PressHoldsTheKeyForOneFrame) {
    const uint32_t before = updates();
    EXPECT_EQ(run("press 65").text, "[ok] press key 65");
    // An ASSERT, because the addresses below are worked out from this count. The guest's key
    // bitmap starts at 0x08, so key 65 is in byte 0x08 + 8 = 0x10, at bit 1, mask 0x02. The first
    // update must see it set and the second must see it clear. The records hold only while the
    // count stays below 256, since 0x400 + 256 is the counter itself.
    ASSERT_EQ(updates(), before + 2);
    // Bit 65 is bit 1 of the bitmap byte at 0x10.
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x400 + before + 1) & 0x02, 0x02);
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x400 + before + 2) & 0x02, 0);
    // The shell's own bitmap starts at index 0, so the same key is in byte 65 / 8 = 8.
    EXPECT_EQ(m_app->input.key_bits()[8] & 0x02, 0);
}

TEST_F(ConsoleExecutorTest, KeyDownStaysUntilKeyUp) {
    // This sets bit 7, key 71, in guest memory only. Copying the shell's whole byte across would
    // wipe it, so keydown and keyup have to change just their own bit: 0x80 becomes 0x82 and then
    // 0x80 again.
    test_app::poke(*m_app, 0x10, 0x80);
    run("keydown 65");
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x10), 0x82);  // the other bits are kept
    EXPECT_EQ(m_app->input.key_bits()[8], 0x02);
    run("keyup 65");
    EXPECT_EQ(test_app::guest_byte(*m_app, 0x10), 0x80);
    EXPECT_EQ(m_app->input.key_bits()[8], 0);
}

TEST_F(ConsoleExecutorTest, MouseKeepsFullPrecision) {
    run("mouse 10 20.26");
    EXPECT_EQ(m_app->input.pointer_x, 10.0f);
    // Only the reply text is rounded. The pointer keeps the parsed value, and the guest reads x at
    // address 0 and y at address 4.
    EXPECT_EQ(m_app->input.pointer_y, 20.26f);
    EXPECT_EQ(guest_f32(0), 10.0f);
    EXPECT_EQ(guest_f32(4), 20.26f);
}

TEST_F(ConsoleExecutorTest, MouseDownHoldsTheButtonUntilMouseUp) {
    run("mousedown 5 6");
    // The button is held in three places, the raw input state, the outgoing state and the guest's
    // byte, and no frame has to run before the guest's byte shows it.
    EXPECT_EQ(m_app->input.mouse_buttons & 1, 1);
    EXPECT_EQ(m_app->input.buttons_out & 1, 1);
    EXPECT_EQ(test_app::guest_byte(*m_app, host::guest_memory::buttons_address) & 1, 1);
    run("mouseup 7 8");
    EXPECT_EQ(m_app->input.mouse_buttons & 1, 0);
    // Mouseup also moves the pointer, to the coordinates it was given.
    EXPECT_EQ(m_app->input.pointer_x, 7.0f);
    EXPECT_EQ(test_app::guest_byte(*m_app, host::guest_memory::buttons_address) & 1, 0);
}

TEST_F(ConsoleExecutorTest, ClickRunsTwoFrames) {
    const uint32_t before = updates();
    EXPECT_EQ(run("click 300 400").text, "[ok] click 300.0 400.0");
    // Both frames run inside the command, so a script needs no tick of its own, and the button is
    // already up when the reply arrives.
    EXPECT_EQ(updates(), before + 2);
    EXPECT_EQ(m_app->input.mouse_buttons & 1, 0);
}

TEST_F(ConsoleExecutorTest, TildeLeavesADisabledConsoleAlone) {
    m_app->world().console_target = 0.0f;
    m_app->world().console_disabled = true;
    // 7 is neither of the values that tilde writes further down, so finding it again proves the
    // byte wasn't touched. The reply is the same either way.
    test_app::poke(*m_app, host::guest_memory::console_state_address, 7);
    EXPECT_EQ(run("tilde").text, "[ok] tilde");
    EXPECT_EQ(test_app::guest_byte(*m_app, host::guest_memory::console_state_address), 7);
    EXPECT_EQ(m_app->world().console_target, 0.0f);

    m_app->world().console_disabled = false;
    run("tilde");
    EXPECT_EQ(test_app::guest_byte(*m_app, host::guest_memory::console_state_address), 1);
    run("tilde");
    // The second toggle writes 2 and doesn't go back to 0, so each press leaves a value the guest
    // can tell apart.
    EXPECT_EQ(test_app::guest_byte(*m_app, host::guest_memory::console_state_address), 2);
}

TEST_F(ConsoleExecutorTest, InvalidCommandRepliesWithItsMessage) {
    // A recognised command with bad arguments is carried as a command holding its message, which
    // the executor only prefixes with [err].
    ReplReply reply = run_repl_command(*m_app, repl::Invalid{"frames: 'x' is not a frame count"});
    EXPECT_EQ(reply.text, "[err] frames: 'x' is not a frame count");
    EXPECT_EQ(m_app->core().nav, (std::vector<std::string>{"games"}));
}

TEST_F(ConsoleExecutorTest, NavigateOpensAGameOnce) {
    test_app::install_game(m_dir, "rocket");
    // The leading '#' is dropped and the name lowered to "rocket". Opening it replaces the menu,
    // and repeating it is a success that moves nothing and pushes no second entry.
    EXPECT_EQ(run("navigate #Rocket").text, "[ok] navigate moved=true location=rocket");
    EXPECT_FALSE(m_app->menu.has_value());
    ASSERT_EQ(m_app->world().mods.size(), 1u);
    EXPECT_EQ(run("navigate rocket").text, "[ok] navigate moved=false location=rocket");
    EXPECT_EQ(m_app->core().nav, (std::vector<std::string>{"games", "rocket"}));
    EXPECT_EQ(run("location").text, "[ok] location rocket");
}

TEST_F(ConsoleExecutorTest, NavigateToAMissingGameFailsAndKeepsTheStack) {
    test_app::install_game(m_dir, "rocket");
    run("navigate rocket");
    // A missing game is noticed while rocket is still loaded, so the stack, nav_location and the
    // running mod all stay as they were.
    EXPECT_EQ(run("navigate nope").text, "[err] navigate: no game called 'nope' to open; location=rocket");
    EXPECT_EQ(m_app->core().nav, (std::vector<std::string>{"games", "rocket"}));
    EXPECT_EQ(m_app->nav_location, "rocket");
    ASSERT_EQ(m_app->world().mods.size(), 1u);
    EXPECT_EQ(m_app->world().mods[0].name, "rocket");
}

TEST_F(ConsoleExecutorTest, NavigateToABrokenGameShowsTheMenu) {
    test_app::install_game(m_dir, "rocket");
    run("navigate rocket");
    fs::create_directories(m_dir.path() / "mods" / "broken" / "build");
    // The explicit length of 9 matters, because the text holds NUL bytes and a plain literal would
    // end at the first. The file has a valid eight-byte wasm header and one stray byte, so the
    // game is found but can't be loaded.
    test::write_text(m_dir.path() / "mods" / "broken" / "build" / "broken.wasm", std::string("\0asm\x01\0\0\0\x7f", 9));
    ReplReply reply = run("navigate broken");
    EXPECT_EQ(reply.text.rfind("[err] navigate: could not open 'broken': ", 0), 0u) << reply.text;
    EXPECT_NE(reply.text.find("; location=games"), std::string::npos) << reply.text;
    // Unlike a missing game, a broken one fails too late to keep rocket: no mod is left, and the
    // menu takes over as the location.
    EXPECT_TRUE(m_app->menu.has_value());
    EXPECT_TRUE(m_app->world().mods.empty());
    EXPECT_EQ(m_app->core().nav.back(), "games");
}

TEST_F(ConsoleExecutorTest, NavigateToAnUnusableNameDoesNothing) {
    EXPECT_EQ(run("navigate a b").text, "[ok] navigate moved=false location=games");
    EXPECT_EQ(run("navigate games").text, "[ok] navigate moved=false location=games");
    EXPECT_EQ(m_app->core().nav.size(), 1u);
}

TEST_F(ConsoleExecutorTest, UrlJumpsBackWithinTheStack) {
    for (const char* name : {"alpha", "beta", "gamma"}) test_app::install_game(m_dir, name);
    run("navigate alpha");
    run("navigate beta");
    run("navigate gamma");
    // A url to a name already in the stack drops everything above it, so games, alpha, beta, gamma
    // becomes games, alpha. Beta is gone by then, so the later "url beta" pushes it again as a new
    // entry.
    EXPECT_EQ(run("url alpha").text, "[ok] url moved=true location=alpha");
    EXPECT_EQ(m_app->core().nav, (std::vector<std::string>{"games", "alpha"}));
    EXPECT_FALSE(m_app->nav_location.has_value());
    ASSERT_EQ(m_app->world().mods.size(), 1u);
    EXPECT_EQ(m_app->world().mods[0].name, "alpha");
    EXPECT_EQ(run("url alpha").text, "[ok] url moved=false location=alpha");
    EXPECT_EQ(run("url beta").text, "[ok] url moved=true location=beta");
    EXPECT_EQ(m_app->core().nav, (std::vector<std::string>{"games", "alpha", "beta"}));
    EXPECT_EQ(run("url games").text, "[ok] url moved=true location=games");
    EXPECT_TRUE(m_app->menu.has_value());
    EXPECT_EQ(m_app->core().nav, (std::vector<std::string>{"games"}));
    EXPECT_EQ(run("url games").text, "[ok] url moved=false location=games");
}

TEST_F(ConsoleExecutorTest, UrlToAMissingGameRestoresTheStack) {
    for (const char* name : {"alpha", "beta"}) test_app::install_game(m_dir, name);
    run("navigate alpha");
    run("navigate beta");
    // Alpha is still in the stack but no longer on disk, so the jump back has a target that can't
    // open. The dropped entries must return and beta must keep running.
    fs::remove_all(m_dir.path() / "mods" / "alpha");
    EXPECT_EQ(run("url alpha").text, "[err] url: no game called 'alpha' to open; location=beta");
    EXPECT_EQ(m_app->core().nav, (std::vector<std::string>{"games", "alpha", "beta"}));
    EXPECT_EQ(m_app->nav_location, "beta");
    ASSERT_EQ(m_app->world().mods.size(), 1u);
    EXPECT_EQ(m_app->world().mods[0].name, "beta");
}

TEST_F(ConsoleExecutorTest, LockedHiddenGameIsRefused) {
    test_app::install_game(m_dir, "vaultrun");
    {
        // This capture ends with its block, so the second one counts its own messages only.
        // Refusing from the menu moves nothing and logs nothing.
        test::LogCapture logs;
        EXPECT_EQ(run("navigate vaultrun").text, "[ok] navigate moved=false location=games");
        EXPECT_EQ(logs.count("blocked"), 0u);
    }
    test_app::install_game(m_dir, "rocket");
    run("navigate rocket");
    test::LogCapture logs;
    EXPECT_EQ(run("url #VaultRun").text, "[ok] url moved=false location=games");
    EXPECT_EQ(logs.count_exact("menu access: blocked locked game vaultrun"), 1u);
    EXPECT_TRUE(m_app->menu.has_value());
    EXPECT_TRUE(m_app->world().mods.empty());
    // A refusal while a game is open closes that game and puts the menu on top as a new entry,
    // leaving rocket below it. The reply still says moved=false.
    EXPECT_EQ(m_app->core().nav, (std::vector<std::string>{"games", "rocket", "games"}));
}

TEST_F(ConsoleExecutorTest, HiddenGameOpensOnceUnlocked) {
    test_app::install_game(m_dir, "vaultrun");
    struct Case {
        std::string_view name;
        std::function<void(App&, const test::TempDir&)> unlock;
    };
    // Either unlock is enough alone: a flag for the current run, or a marker file in storage. Both
    // are set after the App is built, so the check has to happen when the game is opened.
    const Case cases[] = {
        {"this run", [](App& app, const test::TempDir&) { app.core().games_unlocked = true; }},
        {"marker",
         [](App&, const test::TempDir& dir) {
             fs::create_directories(dir.path() / "mods" / "storage");
             test::write_text(dir.path() / "mods" / "storage" / "host.games-unlocked", "1");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder and App for each case, so that one unlock can't make the other case pass.
        test::TempDir dir;
        auto app = TRY_OR_FAIL(test_app::make_app(dir, "shell/console_shell.wasm"));
        test_app::install_game(dir, "vaultrun");
        c.unlock(*app, dir);
        ReplReply reply = run_repl_command(*app, repl::Navigate{"vaultrun"});
        EXPECT_EQ(reply.text, "[ok] navigate moved=true location=vaultrun");
    }
}

TEST_F(ConsoleExecutorTest, StandaloneAppOpensHiddenGames) {
    test::TempDir dir;
    host::AppOptions options;
    options.app_id = "pellwick";
    auto app = TRY_OR_FAIL(test_app::make_app(dir, "shell/console_shell.wasm", {}, options));
    test_app::install_game(dir, "vaultrun");
    // Neither the flag nor the marker is set here; starting with an app_id alone lets the hidden
    // game open.
    EXPECT_EQ(run_repl_command(*app, repl::Url{"vaultrun"}).text, "[ok] url moved=true location=vaultrun");
}

}  // namespace
}  // namespace quorvane::shell

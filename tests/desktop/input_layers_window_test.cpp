// Keys and clicks as a user gives them to the window (xdotool), each reaching one layer: a key
// the demo game took never turns up in the console's prompt once it opens; an Enter that runs a
// console line over the games menu opens no game, even while it is held down as a person holds
// it; a click whose press and release come together, as a touchpad's tap sends them, still
// reaches the game's button; and a game run from the console over the games menu takes the
// screen and the keys from it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/agent_e2e.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ModelFake;

// The text of the last user message a chat request carries.
std::optional<std::string> last_user_text(const json& request) {
    const json body = json::parse(request.value("body", ""), nullptr, false);
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return std::nullopt;
    std::optional<std::string> text;
    for (const auto& message : body["messages"])
        if (message.value("role", "") == "user" && message.contains("content") && message["content"].is_string())
            text = message["content"].get<std::string>();
    return text;
}

// The click counter's count, or 0 before its first click.
uint32_t clicks(test::AgentWindow& window) {
    const fs::path entry = window.storage() / "clicks" / "count";
    if (!fs::exists(entry)) return 0;
    const std::string bytes = test::read_text(entry);
    uint32_t count = 0;
    if (bytes.size() == sizeof count) std::memcpy(&count, bytes.data(), sizeof count);
    return count;
}

TEST(InputLayersWindow, AKeyTheGameTookNeverTurnsUpInTheConsolesPrompt) {
    test::AgentWindow window;
    window.fake().script({
        ModelFake::calls({{"todo_add", {{"tasks", "Read the prompt"}}}}),
        ModelFake::calls({{"run_commands", {{"commands", "show"}}}}),
        ModelFake::says({"The prompt is empty."}),
    });
    ASSERT_TRUE(window.start());
    ASSERT_FALSE(window.window().empty());
    // R deals the demo's cards anew; the console is closed, so the game has the keyboard.
    window.press("r");
    window.press("grave");
    // Had the R waited in the prompt, this line would go to the model as "r/provider …".
    window.enter("/provider " + window.fake().provider());
    window.enter("what does the prompt hold?");
    ASSERT_TRUE(window.wait_for_requests(3));

    const json seen = window.fake().requests();
    EXPECT_EQ(last_user_text(seen[0]), std::optional<std::string>("what does the prompt hold?"));
    const std::vector<std::string> results = ModelFake::tool_results(seen[2]);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(test::shown_row(results.back(), test::console_prompt_row), std::optional<std::string>(">")) << results.back();

    const auto status = window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << window.stderr_text();
}

TEST(InputLayersWindow, AnEnterThatRunsAConsoleLineOverTheGamesMenuOpensNoGame) {
    test::AgentWindow window;
    ASSERT_TRUE(window.start());
    ASSERT_FALSE(window.window().empty());
    auto log_has = [&](const std::string& text) { return window.log_text().find(text) != std::string::npos; };

    // "/unload" leaves the demo for the games menu while the Enter that ran it is still down.
    window.press("grave");
    window.type("/unload");
    window.key_down("Return");
    EXPECT_TRUE(test::wait_until([&] { return log_has("mod selector: 1 games available"); }, "the games menu",
                                 test::AgentWindow::window_limit));
    window.key_up("Return");

    // The console over the menu: the Enter of its line, held, is the console's alone.
    window.press("grave");
    window.type("/newmod held");
    window.key_down("Return");
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(window.mods() / "held"); }, "the console's line to run",
                                 test::AgentWindow::window_limit));
    window.key_up("Return");
    // Lines run in the order they were entered: once this one has, the Enter above is long gone.
    window.enter("/newmod after");
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(window.mods() / "after"); }, "the marker mod",
                                 test::AgentWindow::window_limit));

    const auto status = window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << window.stderr_text();
    const std::string log = window.log_text();
    EXPECT_EQ(log.find("selector: loaded mod"), std::string::npos) << log;
    EXPECT_EQ(test::ConsoleSession::occurrences(log, "mod selector: 1 games available"), 1u) << log;
}

// A game built and loaded by "/run main.ts" in the console over the games menu takes the screen
// and the keys from it: its picture with no menu over it, and one held Right reaches the game
// alone, once. A key held until the desktop repeats it (a held Space types a blank at each
// repeat) is still one press.
TEST(InputLayersWindow, ARunOverTheGamesMenuShowsTheGameAndAHeldRightReachesItAlone) {
    test::AgentWindow window;
    ASSERT_TRUE(window.start());
    ASSERT_FALSE(window.window().empty());
    auto log_has = [&](const std::string& text) { return window.log_text().find(text) != std::string::npos; };
    const fs::path counter = window.storage() / "counter";
    auto counted = [&](const char* entry) {
        const fs::path file = counter / entry;
        return fs::exists(file) ? std::stoi(test::read_text(file)) : 0;
    };

    ASSERT_TRUE(window.to_games_menu(1));
    window.press("grave");
    window.enter("/newmod runner");
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(window.mods() / "runner"); }, "the new mod",
                                 test::AgentWindow::window_limit));
    test::write_text(window.mods() / "runner" / "main.ts",
                     test::read_text(test::fixture_source("desktop/held_keys_counter/main.ts")));
    window.enter("/run main.ts");
    ASSERT_TRUE(test::wait_until([&] { return log_has("was loaded over the games menu; the menu closes"); },
                                 "the game over the menu", test::AgentWindow::run_limit))
        << window.log_text();
    window.press("grave");

    window.key_down("Right");
    EXPECT_TRUE(test::wait_until([&] { return counted("right") >= 1; }, "the game to count Right",
                                 test::AgentWindow::window_limit));
    // The whole window is the game's green: no tile, no panel, no menu background.
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto shot = window.screenshot();
            if (!shot || shot->width < 1280 || shot->height < 800) return false;
            for (const auto [x, y] : {std::pair<size_t, size_t>{640, 400}, {640, 100}, {100, 700}, {1200, 60}}) {
                const uint8_t* pixel = &shot->pixels[(y * shot->width + x) * 4];
                if (!(pixel[1] > 150 && pixel[0] < 120 && pixel[2] < 140)) return false;
            }
            return true;
        },
        "the game's picture alone", test::AgentWindow::window_limit));
    window.key_up("Right");
    // Held until the game has read three of the desktop's repeats of it.
    window.key_down("space");
    EXPECT_TRUE(test::wait_until([&] { return counted("typed") >= 4; }, "the desktop's repeats of Space",
                                 test::AgentWindow::window_limit));
    window.key_up("space");

    const auto status = window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << window.stderr_text();
    EXPECT_EQ(counted("right"), 1);
    EXPECT_EQ(counted("space"), 1);
    const std::string log = window.log_text();
    EXPECT_EQ(log.find("selector: loaded mod"), std::string::npos) << log;
}

TEST(InputLayersWindow, AClickWhosePressAndReleaseComeTogetherReachesTheGamesButton) {
    test::AgentWindow window(test::AgentWindow::BundledShellOver{"desktop/click_counter_game.wasm"});
    ASSERT_TRUE(window.start());
    ASSERT_FALSE(window.window().empty());
    // Until the window shows the button: a click sent before the window takes the pointer's
    // events is lost on the way, whatever the executable does.
    ASSERT_TRUE(test::wait_until(
        [&] {
            const auto shot = window.screenshot();
            if (!shot || shot->width <= 450 || shot->height <= 350) return false;
            const size_t at = (size_t{350} * shot->width + 450) * 4;
            return shot->pixels[at] > 200 && shot->pixels[at + 1] < 100;
        },
        "the game's button in the window", test::AgentWindow::window_limit));
    // One click at a time: each counts once the game has seen it.
    for (uint32_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        window.click(450, 350);
        EXPECT_TRUE(test::wait_until([&] { return clicks(window) >= n; }, "the game to count the click",
                                     test::AgentWindow::window_limit));
    }
    EXPECT_EQ(clicks(window), 3u);

    const auto status = window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << window.stderr_text();
}

}  // namespace
}  // namespace quorvane

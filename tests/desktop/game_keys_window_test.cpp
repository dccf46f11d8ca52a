// The keyboard as a user gives it to the window (xdotool), over a game that counts the presses
// of a few keys as a game reads them and draws what it saw: taps with no pause between them each
// count, in the game and in the games menu; a game loaded while the games menu shows takes the
// screen and the keys from it; the menu's Enter is no press in the game it opens; and the agent's
// visual test, started from the games menu, presses the keys it names, which the game counts and
// its screenshots show.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/agent_e2e.h"
#include "host/image_decode.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ModelFake;

// The presses tests/fixtures/desktop/key_counter_game.wat counted of one key ("space", "up",
// "right", "d", "enter"), or 0 before the first.
uint32_t presses(test::AgentWindow& window, const std::string& key) {
    const fs::path entry = window.storage() / "keys" / key;
    if (!fs::exists(entry)) return 0;
    const std::string bytes = test::read_text(entry);
    uint32_t count = 0;
    if (bytes.size() == sizeof count) std::memcpy(&count, bytes.data(), sizeof count);
    return count;
}

// The game's squares: 0 Space, 1 Up, 2 to 4 the first three D presses; red once pressed, blue
// before. Their middles lie at x 175 + 200k, y 375 of the 1280 by 800 logical screen.
enum class Square { Red, Blue, Neither };
Square square(const host::DecodedImage& shot, uint32_t k) {
    const size_t x = (175 + 200 * size_t{k}) * shot.width / 1280;
    const size_t y = size_t{375} * shot.height / 800;
    const uint8_t* pixel = &shot.pixels[(y * shot.width + x) * 4];
    if (pixel[0] > 200 && pixel[2] < 150) return Square::Red;
    if (pixel[2] > 200 && pixel[0] < 150) return Square::Blue;
    return Square::Neither;
}

bool game_shows(test::AgentWindow& window) {
    const auto shot = window.screenshot();
    return shot && shot->width >= 640 && shot->height >= 400 && square(*shot, 0) != Square::Neither;
}

class GameKeysWindow : public ::testing::Test {
protected:
    // The window up, showing the game.
    bool start_game() {
        if (!m_window.start() || m_window.window().empty()) return false;
        return test::wait_until([&] { return game_shows(m_window); }, "the game in the window",
                                test::AgentWindow::window_limit);
    }
    bool log_has(const std::string& text) const { return m_window.log_text().find(text) != std::string::npos; }
    bool to_games_menu(size_t games) { return m_window.to_games_menu(games); }
    // Closes the window, which must end well; its log.
    std::string close() {
        const auto status = m_window.close();
        EXPECT_TRUE(status.has_value());
        if (status) {
            EXPECT_EQ(status->code, 0) << m_window.stderr_text();
        }
        return m_window.log_text();
    }

    test::AgentWindow m_window{test::AgentWindow::BundledShellOver{"desktop/key_counter_game.wasm"}};
};

TEST_F(GameKeysWindow, SixTapsWithNoPauseAreSixPressesInTheGame) {
    ASSERT_TRUE(start_game());
    m_window.tap(std::vector<std::string>(6, "space"));
    EXPECT_TRUE(test::wait_until([&] { return presses(m_window, "space") >= 6; }, "the game to count six presses",
                                 test::AgentWindow::window_limit));
    EXPECT_EQ(presses(m_window, "space"), 6u);
    const std::string log = close();
    EXPECT_EQ(log.find("selector: loaded mod"), std::string::npos) << log;
}

TEST_F(GameKeysWindow, SixTapsWithNoPauseMoveTheGamesMenusSelectionSixTiles) {
    ASSERT_TRUE(start_game());
    // Seven more games, g0 to g6, first in the menu's order: six taps of Right from the first
    // select g6, which Enter opens.
    for (int n = 0; n < 7; ++n) {
        const std::string name = "g" + std::to_string(n);
        test::copy_into(test::fixture("desktop/menu_game.wasm"), m_window.mods() / name / "build" / (name + ".wasm"));
    }
    ASSERT_TRUE(to_games_menu(8));
    // The pointer off the tiles, between the top bar and the first row: a tile under it would be
    // the selection.
    m_window.point(640, 100);
    m_window.tap(std::vector<std::string>(6, "Right"));
    // g6, in the third row, is the first tile whose selection scrolls the grid: the first row's
    // tiles then reach up to the top of the grid, where the menu's background showed before.
    EXPECT_TRUE(test::wait_until(
        [&] {
            const auto shot = m_window.screenshot();
            if (!shot || shot->width < 1280 || shot->height < 800) return false;
            const uint8_t* pixel = &shot->pixels[(size_t{107} * shot->width + 236) * 4];
            return pixel[0] + pixel[1] + pixel[2] > 250;
        },
        "the grid to scroll to g6", test::AgentWindow::window_limit));
    m_window.press("Return");
    EXPECT_TRUE(test::wait_until([&] { return log_has("selector: loaded mod"); }, "a game from the menu",
                                 test::AgentWindow::window_limit));
    const std::string log = close();
    EXPECT_NE(log.find("selector: loaded mod 'g6'"), std::string::npos) << log;
}

TEST_F(GameKeysWindow, AGameLoadedOverTheGamesMenuTakesTheScreenAndTheKeys) {
    ASSERT_TRUE(start_game());
    ASSERT_TRUE(to_games_menu(1));

    // The line that loads the game runs in the console over the menu.
    m_window.press("grave");
    m_window.enter("/load build/game.wasm");
    ASSERT_TRUE(test::wait_until([&] { return log_has("was loaded over the games menu"); }, "the load",
                                 test::AgentWindow::window_limit));
    m_window.press("grave");
    m_window.key_down("Right");
    EXPECT_TRUE(test::wait_until([&] { return presses(m_window, "right") >= 1; }, "the game to see Right",
                                 test::AgentWindow::window_limit));
    m_window.key_up("Right");
    EXPECT_EQ(presses(m_window, "right"), 1u);
    EXPECT_TRUE(test::wait_until([&] { return game_shows(m_window); }, "the game, no menu over it",
                                 test::AgentWindow::window_limit));
    // No second game from the menu: the held Right and the console's Enter were never the menu's.
    const std::string log = close();
    EXPECT_EQ(log.find("selector: loaded mod"), std::string::npos) << log;
}

TEST_F(GameKeysWindow, TheGamesMenusEnterIsNoPressInTheGameItOpens) {
    ASSERT_TRUE(start_game());
    ASSERT_TRUE(to_games_menu(1));

    // Enter opens the one game, and stays down while the game runs.
    m_window.key_down("Return");
    ASSERT_TRUE(test::wait_until([&] { return log_has("selector: loaded mod 'game'"); }, "the game from the menu",
                                 test::AgentWindow::window_limit));
    // A Right the game counts: it has run frames with the Enter held.
    m_window.press("Right");
    EXPECT_TRUE(test::wait_until([&] { return presses(m_window, "right") >= 1; }, "the game to see Right",
                                 test::AgentWindow::window_limit));
    EXPECT_EQ(presses(m_window, "enter"), 0u);
    m_window.key_up("Return");
    // Pressed again, it is the game's.
    m_window.press("Return");
    EXPECT_TRUE(test::wait_until([&] { return presses(m_window, "enter") >= 1; }, "the game to see Enter",
                                 test::AgentWindow::window_limit));
    close();
    EXPECT_EQ(presses(m_window, "enter"), 1u);
}

TEST_F(GameKeysWindow, TheVisualTestPressesTheKeysItNames) {
    test::AgentWindow& window = m_window;
    auto test_keys = [](const std::string& keys) {
        return json{{"wasm_path", "build/game.wasm"}, {"frames", 3}, {"keys", keys}};
    };
    window.fake().script({
        ModelFake::calls({{"todo_add", {{"tasks", "Try the keys"}}}}),
        ModelFake::calls({{"set_active_mod", {{"name", "game"}}}, {"test_mod", test_keys("SPACE,UP")}}),
        ModelFake::calls({{"test_mod", test_keys("ddd")}}),
        ModelFake::says({"The keys reach the game."}),
    });
    // The test starts from the games menu: the game it loads takes the screen for its screenshots.
    ASSERT_TRUE(start_game());
    ASSERT_TRUE(to_games_menu(1));
    window.press("grave");
    window.enter("/provider " + window.fake().provider());
    window.enter("try the game's keys");
    ASSERT_TRUE(window.wait_for_requests(4));

    // The screenshots, in the order they were taken.
    const fs::path images = window.mods() / "game" / ".sessions" / "images";
    std::vector<fs::path> shots;
    ASSERT_TRUE(test::wait_until(
        [&] {
            shots.clear();
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(images, ec))
                if (entry.path().extension() == ".png") shots.push_back(entry.path());
            return shots.size() >= 2;
        },
        "two screenshots", test::AgentWindow::window_limit));
    std::sort(shots.begin(), shots.end());
    const auto first = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(shots[0])));
    const auto second = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(shots[1])));
    const std::vector<Square> after_space_up = {Square::Red, Square::Red, Square::Blue, Square::Blue, Square::Blue};
    const std::vector<Square> after_ddd = {Square::Blue, Square::Blue, Square::Red, Square::Red, Square::Red};
    for (uint32_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(square(first, k), after_space_up[k]);
        EXPECT_EQ(square(second, k), after_ddd[k]);
    }
    EXPECT_EQ(presses(window, "d"), 3u);
    close();
}

}  // namespace
}  // namespace quorvane

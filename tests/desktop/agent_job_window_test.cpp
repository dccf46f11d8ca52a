// The agent's console jobs in the window, with the bundled shell over the demo and the fake model
// service: a visual test that sends keys types them into the game under test (a game that draws
// the keys it read), never into the user's prompt, which keeps the user's half-typed line; the
// picture the model judges shows the game where the console's panel stands. The mod the agent
// made and loaded is the console's active mod, where a picture made with /imagine lands, and the
// games menu lists it and opens it.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "desktop/agent_e2e.h"
#include "desktop/screenshot_probes.h"
#include "host/image_decode.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ModelFake;

// The key witness's colours (tests/fixtures/desktop/key_witness/main.ts).
constexpr std::array<int, 3> field = {250, 200, 40};
constexpr std::array<int, 3> square = {20, 30, 90};
// Its squares, in logical units: the n-th (from 0) spans x 40 + 50n .. 80 + 50n, y 200 .. 240.
constexpr uint32_t square_x(uint32_t n) { return 60 + 50 * n; }
constexpr uint32_t square_y = 220;

// What the user typed, as the chat request carries it: its user messages of plain text, the
// agent's own reminders left out.
std::vector<std::string> user_lines(const json& request) {
    const json body = json::parse(request.value("body", ""), nullptr, false);
    std::vector<std::string> lines;
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return lines;
    for (const auto& message : body["messages"])
        if (message.value("role", "") == "user" && message.contains("content") && message["content"].is_string() &&
            !message["content"].get<std::string>().starts_with("<system-reminder>"))
            lines.push_back(message["content"].get<std::string>());
    return lines;
}

bool near(const host::DecodedImage& image, uint32_t x, uint32_t y, std::array<int, 3> want) {
    const size_t at = (static_cast<size_t>(y) * image.width + x) * 4;
    for (int c = 0; c < 3; ++c)
        if (std::abs(image.pixels[at + c] - want[c]) > 12) return false;
    return true;
}

json image_answer(const std::vector<uint8_t>& png) {
    return {{"status", 200}, {"body", {{"json", {{"data", json::array({{{"b64_json", core::base64_encode(png)}}})}}}}}};
}

class AgentJobWindow : public ::testing::Test {
protected:
    // Until the session saved at the end of a turn holds `text`.
    bool wait_for_saved(std::string_view text) {
        return test::wait_until(
            [&] {
                std::error_code ec;
                for (const auto& entry : fs::directory_iterator(m_window.mods() / ".sessions", ec))
                    if (entry.path().extension() == ".json" &&
                        test::read_text(entry.path()).find(text) != std::string::npos)
                        return true;
                return false;
            },
            "the session to hold '" + std::string(text) + "'", test::AgentWindow::run_limit);
    }
    void open_console() {
        m_window.press("grave");
        m_window.enter("/provider " + m_window.fake().provider());
    }
    // The fake's calls that plan, make the witness mod and write its source.
    std::vector<json> make_the_witness() const {
        const std::string source = test::read_text(test::fixture_source("desktop/key_witness/main.ts"));
        return {ModelFake::calls({{"todo_add", {{"tasks", "Make the witness\nTry it"}}}}),
                ModelFake::calls({{"new_mod", {{"name", "witness"}}}}),
                ModelFake::calls({{"write_file", {{"path", "main.ts"}, {"content", source}}}})};
    }

    test::AgentWindow m_window;
};

TEST_F(AgentJobWindow, AVisualTestTypesIntoTheGameAndLeavesTheUsersPromptAsItWas) {
    std::vector<json> script = make_the_witness();
    script.push_back(ModelFake::held(
        ModelFake::calls({{"build_and_test", {{"entry_file", "main.ts"}, {"frames", 10}, {"keys", "SPACE"}}}}), "test"));
    script.push_back(ModelFake::calls({{"run_commands", {{"commands", "show"}}}}));
    script.push_back(ModelFake::says({"The witness read your keys."}));
    script.push_back(ModelFake::says({"Noted."}));
    m_window.fake().script(script);

    ASSERT_TRUE(m_window.start());
    ASSERT_FALSE(m_window.window().empty());
    open_console();
    m_window.enter("make a game that shows the keys it reads");
    // The visual test waits while the user starts the next line.
    ASSERT_TRUE(m_window.wait_for_requests(4));
    m_window.type("half typed");
    m_window.fake().release("test");
    ASSERT_TRUE(wait_for_saved("The witness read your keys."));
    // The line goes out as the user typed it, nothing of the test's keys in it.
    m_window.press("Return");
    ASSERT_TRUE(m_window.wait_for_requests(7));

    const json seen = m_window.fake().requests();
    const std::vector<std::string> results = ModelFake::tool_results(seen[5]);
    ASSERT_EQ(results.size(), 5u);
    const std::string& tried = results[3];
    EXPECT_TRUE(tried.starts_with("[IMAGE ATTACHED BELOW")) << tried;
    EXPECT_NE(tried.find("[ok] key 0x20\n[ok] press key 8\n"), std::string::npos) << tried;
    // The game read the key's character, and drew a square for it.
    EXPECT_EQ(test::read_text(m_window.storage() / "witness" / "keys"), " ");
    const size_t saved_at = tried.find("(screenshot saved: ");
    ASSERT_NE(saved_at, std::string::npos) << tried;
    const std::string saved = tried.substr(saved_at + 19, tried.find(')', saved_at) - saved_at - 19);
    const auto shot = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(m_window.mods() / "witness" / saved)));
    ASSERT_GE(shot.width, 1280u);
    ASSERT_GE(shot.height, 800u);
    // The game, not the console's panel, in the top four fifths.
    const test::PixelProbe game[] = {{"the panel's middle", shot.width / 2, shot.height * 2 / 5, field},
                                     {"the panel's top right", shot.width - 20, 20, field},
                                     {"the prompt's row", shot.width / 2, shot.height * 4 / 5 - 12, field},
                                     {"the key's square", square_x(0), square_y, square},
                                     {"past it", square_x(1), square_y, field}};
    test::expect_probes(shot, game, 12);

    // The prompt held the user's half line throughout, and the model got it whole.
    const std::vector<std::string> shown = ModelFake::tool_results(seen[5]);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(test::shown_row(shown.back(), test::console_prompt_row), std::optional<std::string>("> half typed"))
        << shown.back();
    EXPECT_EQ(user_lines(seen.back()),
              (std::vector<std::string>{"make a game that shows the keys it reads", "half typed"}));

    const auto status = m_window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << m_window.stderr_text();
}

TEST_F(AgentJobWindow, TheAgentsLoadedModIsTheActiveModAndAGameOfTheMenu) {
    const auto picture = test::read_bytes(test::fixture_source("textures/gradient.png"));
    std::vector<json> script = make_the_witness();
    script.push_back(ModelFake::calls({{"build_and_test", {{"entry_file", "main.ts"}, {"frames", 5}}}}));
    script.push_back(ModelFake::calls({{"load_mod", {{"wasm_path", "main.wasm"}}}}));
    script.push_back(ModelFake::says({"The witness is loaded."}));
    script.push_back(image_answer(picture));
    m_window.fake().script(script);

    ASSERT_TRUE(m_window.start());
    ASSERT_FALSE(m_window.window().empty());
    open_console();
    m_window.enter("make a game that shows the keys it reads");
    ASSERT_TRUE(wait_for_saved("The witness is loaded."));

    // The console works in the agent's mod now: a picture lands in its assets.
    m_window.enter("/provider-image custom:" + m_window.fake().url("/v1/"));
    m_window.enter("/imagine sprite a yellow field");
    const fs::path sprite = m_window.mods() / "witness" / "assets" / "images" / "sprite.png";
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(sprite); }, "the picture in the witness's assets",
                                 test::AgentWindow::window_limit));
    EXPECT_EQ(test::read_bytes(sprite), picture);
    EXPECT_FALSE(fs::exists(m_window.mods() / "cards" / "assets"));
    // So does its build output.
    m_window.enter("/load main.wasm");
    auto log_has = [&](const std::string& text) { return m_window.log_text().find(text) != std::string::npos; };
    EXPECT_TRUE(test::wait_until([&] { return log_has("] hot-loaded mod 'witness'\n"); }, "the console's load",
                                 test::AgentWindow::window_limit));

    // The games menu lists the witness beside the demo, and opens it: the menu closed the console,
    // and the witness is the tile right of the demo's.
    m_window.enter("/unload");
    EXPECT_TRUE(test::wait_until([&] { return log_has("mod selector: 2 games available"); }, "the games menu",
                                 test::AgentWindow::window_limit));
    // The menu reads the keys held in a frame, so each is held as a person holds it.
    for (const char* key : {"Right", "Return"}) {
        m_window.key_down(key);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        m_window.key_up(key);
    }
    EXPECT_TRUE(test::wait_until([&] { return log_has("selector: loaded mod 'witness'"); }, "the witness opened",
                                 test::AgentWindow::window_limit))
        << m_window.log_text();
    std::optional<host::DecodedImage> window_shot;
    EXPECT_TRUE(test::wait_until(
        [&] {
            window_shot = m_window.screenshot();
            return !window_shot || near(*window_shot, window_shot->width / 2, window_shot->height / 2, field);
        },
        "the witness in the window", test::AgentWindow::window_limit));

    const auto status = m_window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << m_window.stderr_text();
}

}  // namespace
}  // namespace quorvane

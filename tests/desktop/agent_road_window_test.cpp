// The agent's main road as a new user walks it, in the window: the bundled shell over the demo
// card game, the console opened with the grave accent key, the fake model service chosen and a
// request typed in. The fake answers with a plan, a new mod, its source, a visual test in the
// running game, the hot-load, a commit and a final text, one reply per request. The real
// compiler builds the game; the window then shows it instead of the cards; git reads the
// history; the session file holds the road. A second start lists the sessions, resumes the
// road's and goes on with it. The same road runs once through the claude program, and three
// roads go wrong.

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "agent/fake_cli.h"
#include "core/subprocess.h"
#include "desktop/agent_e2e.h"
#include "desktop/screenshot_probes.h"
#include "host/image_decode.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::run_program;
using test::ModelFake;

constexpr std::string_view request_text = "make a game where a ball bounces off the walls";
constexpr std::string_view commit_message = "Add a ball that bounces off the walls";
constexpr std::string_view final_text = "Your bounce game is loaded: the ball bounces off the walls.";
// A key pasted into a prompt: it must reach neither the session file nor the model service.
constexpr std::string_view pasted_key = "sk-ant-api03-roadKey0123456789abcdef";
// The bounce game's colours (tests/fixtures/agent/bounce/index.ts) and the cards' felt.
constexpr std::array<int, 3> navy = {20, 30, 90};
constexpr std::array<int, 3> ball = {250, 200, 40};
constexpr std::array<int, 3> felt = {26, 87, 56};

std::array<int, 3> pixel(const host::DecodedImage& image, uint32_t x, uint32_t y) {
    const size_t at = (static_cast<size_t>(y) * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
}

bool near(std::array<int, 3> seen, std::array<int, 3> want, int tolerance) {
    for (int c = 0; c < 3; ++c)
        if (std::abs(seen[c] - want[c]) > tolerance) return false;
    return true;
}

// Pixels of `colour` in the rows from `top` down, every second one looked at.
size_t count_near(const host::DecodedImage& image, uint32_t top, std::array<int, 3> colour) {
    size_t n = 0;
    for (uint32_t y = top; y < image.height; y += 2)
        for (uint32_t x = 0; x < image.width; x += 2) n += near(pixel(image, x, y), colour, 24) ? 1 : 0;
    return n;
}

// The rows of a "show" reply, between the bars.
std::vector<std::string> grid_rows(const std::string& shown) {
    std::vector<std::string> rows;
    size_t start = 0;
    for (size_t end = shown.find('\n'); end != std::string::npos; start = end + 1, end = shown.find('\n', start)) {
        const std::string line = shown.substr(start, end - start);
        const size_t open = line.find('|'), close = line.rfind('|');
        if (open != std::string::npos && close > open) rows.push_back(test::trimmed_right(line.substr(open + 1, close - open - 1)));
    }
    return rows;
}

// Every file below `mods` but the sessions, with its size.
std::map<std::string, uintmax_t> mod_files(const fs::path& mods) {
    std::map<std::string, uintmax_t> files;
    for (auto it = fs::recursive_directory_iterator(mods); it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename() == ".sessions") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) files[it->path().lexically_relative(mods).string()] = it->file_size();
    }
    return files;
}

bool has_row(const std::vector<std::string>& rows, const std::string& row) {
    return std::find(rows.begin(), rows.end(), row) != rows.end();
}

// One run of the fake claude program: the stream-json lines of a reply whose text is `text`.
json claude_run(const std::string& text) {
    constexpr std::string_view id = "road-claude-session";
    const json init = {{"type", "system"}, {"subtype", "init"}, {"session_id", id}};
    const json delta = {{"type", "stream_event"},
                        {"event", {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}},
                        {"session_id", id}};
    const json result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", text}, {"session_id", id}};
    return {{"stdout", json::array({init.dump(), delta.dump(), result.dump()})}};
}

// A tool call in the markup a command-line agent's model writes.
std::string tool_call(const std::string& name, const json& input) {
    return "<tool_call name=\"" + name + "\">" + input.dump() + "</tool_call>";
}

// The tool calls' names and the tool results' texts of a saved history.
struct SavedRoad {
    std::vector<std::string> calls;
    std::vector<std::string> results;
};
SavedRoad saved_road(const json& session) {
    SavedRoad road;
    for (const auto& message : session.value("messages", json::array())) {
        if (!message.contains("content") || !message["content"].is_array()) continue;
        for (const auto& block : message["content"]) {
            const std::string type = block.value("type", "");
            if (type == "tool_use") road.calls.push_back(block.value("name", ""));
            if (type != "tool_result" || !block.contains("content")) continue;
            std::string text;
            for (const auto& part : block["content"])
                if (part.value("type", "") == "text") text += part.value("text", "");
            road.results.push_back(std::move(text));
        }
    }
    return road;
}

class AgentRoadWindow : public ::testing::Test {
protected:
    fs::path sessions() const { return m_window.mods() / ".sessions"; }
    // The road's session file: the one that is not the older session planted by the test.
    std::optional<fs::path> road_session() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(sessions(), ec))
            if (entry.path().extension() == ".json" && entry.path().stem() != older_session) return entry.path();
        return std::nullopt;
    }
    // Until the road's session holds `text`; the agent saves it at the end of every turn.
    bool wait_for_saved(std::string_view text) {
        return test::wait_until(
            [&] {
                const auto file = road_session();
                return file && test::read_text(*file).find(text) != std::string::npos;
            },
            "the session to hold '" + std::string(text) + "'", test::AgentWindow::run_limit);
    }
    // Opens the console and points the agent at the fake, as a user types it.
    void open_console() {
        m_window.press("grave");
        m_window.enter("/provider " + m_window.fake().provider());
    }

    static constexpr std::string_view older_session = "1700000000";
    test::AgentWindow m_window;
};

TEST_F(AgentRoadWindow, AskForAGameWatchItBuiltTriedLoadedAndCommittedThenResume) {
    const std::string bounce = test::read_text(test::fixture_source("agent/bounce/index.ts"));
    m_window.fake().script({
        ModelFake::calls({{"todo_add", {{"tasks", "Make the bounce mod\nWrite the ball game\nTry it, load it, commit it"}}}}),
        ModelFake::calls({{"new_mod", {{"name", "bounce"}}}}),
        ModelFake::calls({{"write_file", {{"path", "index.ts"}, {"content", bounce}}}}),
        ModelFake::calls({{"build_and_test", {{"entry_file", "index.ts"}, {"frames", 30}, {"keys", " "}}}}),
        ModelFake::calls({{"load_mod", {{"wasm_path", "index.wasm"}}}}),
        ModelFake::calls({{"git_commit", {{"message", commit_message}}}}),
        ModelFake::says({"Your bounce game is loaded: ", "the ball bounces off the walls."}),
        // What the console shows, read back through the console of the running game.
        ModelFake::calls({{"run_commands", {{"commands", "show"}}}}),
        ModelFake::says({"The console shows the road."}),
        ModelFake::says({"Keep your keys to yourself."}),
        // After the resume: the plan is not saved with the session, so a new one comes first.
        ModelFake::calls({{"todo_add", {{"tasks", "Speed the ball up"}}}}),
        ModelFake::calls({{"run_commands", {{"commands", "show"}}}}),
        ModelFake::says({"Faster it is."}),
    });

    ASSERT_TRUE(m_window.start());
    ASSERT_FALSE(m_window.window().empty());
    open_console();
    m_window.enter(std::string(request_text));
    ASSERT_TRUE(wait_for_saved(final_text));
    m_window.enter("what does the console show?");
    ASSERT_TRUE(wait_for_saved("The console shows the road."));
    m_window.enter("thanks; my key is " + std::string(pasted_key));
    ASSERT_TRUE(wait_for_saved("Keep your keys to yourself."));

    // The game in the window is the new one: the cards are gone once the console closes.
    m_window.press("grave");
    std::optional<host::DecodedImage> shown;
    test::wait_until(
        [&] {
            shown = m_window.screenshot();
            return !shown || (near(pixel(*shown, shown->width / 2, 20), navy, 12) &&
                              near(pixel(*shown, shown->width - 20, 20), navy, 12));
        },
        "the bounce game over the whole window");
    ASSERT_TRUE(shown.has_value());
    // The games chip sits in the top left corner.
    const test::PixelProbe field[] = {{"below the chip", 20, 120, navy},
                                      {"top right", shown->width - 20, 20, navy},
                                      {"bottom left", 20, shown->height - 20, navy},
                                      {"top middle", shown->width / 2, 20, navy}};
    test::expect_probes(*shown, field, 12);
    EXPECT_GT(count_near(*shown, 0, ball), 100u);
    EXPECT_EQ(count_near(*shown, 0, felt), 0u);

    auto status = m_window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << m_window.stderr_text();

    // Every request carried the results of the calls before it; the visual test's screenshot is
    // the new game as a player sees it, without the console's panel over it.
    const json seen = m_window.fake().requests();
    ASSERT_EQ(seen.size(), 10u);
    for (size_t i = 1; i < 7; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ModelFake::tool_results(seen[i]).size(), i);
    }
    const std::vector<std::string> road = ModelFake::tool_results(seen[6]);
    EXPECT_EQ(road[1], "Created mod 'bounce' and switched to it.");
    const std::string& tried = road[3];
    EXPECT_TRUE(tried.starts_with("[IMAGE ATTACHED BELOW")) << tried;
    EXPECT_NE(tried.find("\n[ok] key 0x20\n"), std::string::npos) << tried;
    const size_t saved_at = tried.find("(screenshot saved: ");
    ASSERT_NE(saved_at, std::string::npos) << tried;
    const std::string saved = tried.substr(saved_at + 19, tried.find(')', saved_at) - saved_at - 19);
    const auto tried_shot = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(m_window.mods() / "bounce" / saved)));
    const test::PixelProbe under[] = {{"the top right", tried_shot.width - 8, 8, navy},
                                      {"the bottom left", 8, tried_shot.height - 8, navy},
                                      {"the bottom right", tried_shot.width - 8, tried_shot.height - 8, navy}};
    test::expect_probes(tried_shot, under, 12);
    EXPECT_GT(count_near(tried_shot, 0, ball), 50u);
    EXPECT_EQ(road[4], "Mod 'bounce' queued for loading on next frame.");
    EXPECT_TRUE(road[5].starts_with("Committed ")) << road[5];

    const std::string log = m_window.log_text();
    EXPECT_NE(log.find("unloaded mod 'cards': mod 'bounce' takes its memory"), std::string::npos) << log;
    EXPECT_NE(log.find("hot-loaded mod 'bounce' from LLM agent"), std::string::npos) << log;
    EXPECT_EQ(log.find("failed to hot-load"), std::string::npos) << log;
    // Both builds went to the resident compiler.
    EXPECT_EQ(test::ConsoleSession::occurrences(log, "spawning asc-daemon: "), 1u) << log;
    EXPECT_EQ(log.find("falling back"), std::string::npos) << log;

    // The console showed the streamed final text.
    const std::vector<std::string> shown_rows = grid_rows(ModelFake::tool_results(seen[8]).back());
    EXPECT_TRUE(has_row(shown_rows, std::string(final_text))) << ModelFake::tool_results(seen[8]).back();

    // The history, read by git.
    const fs::path repo = m_window.mods() / "bounce";
    EXPECT_EQ(run_program("git", {"-C", repo.string(), "fsck", "--strict"}), "");
    EXPECT_EQ(run_program("git", {"-C", repo.string(), "log", "--format=%s"}), std::string(commit_message) + "\n");

    // The session: private, the whole road, the key neither there nor sent.
    const auto file = road_session();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(test::mode_of(*file), 0600u);
    const std::string saved_text = test::read_text(*file);
    EXPECT_EQ(saved_text.find(pasted_key), std::string::npos);
    EXPECT_NE(saved_text.find("thanks; my key is [REDACTED]"), std::string::npos);
    EXPECT_EQ(seen[9]["body"].get<std::string>().find(pasted_key), std::string::npos);
    const SavedRoad kept = saved_road(json::parse(saved_text, nullptr, false));
    EXPECT_EQ(kept.calls, (std::vector<std::string>{"todo_add", "new_mod", "write_file", "build_and_test",
                                                           "load_mod", "git_commit", "run_commands"}));
    ASSERT_EQ(kept.results.size(), 7u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kept.results[i], road[i]);
    }

    // The next day: the sessions, newest first, and the road's resumed.
    test::write_text(sessions() / (std::string(older_session) + ".json"),
                     test::read_text(test::fixture_source("agent/session_golden.json")));
    fs::last_write_time(sessions() / (std::string(older_session) + ".json"),
                        fs::last_write_time(*file) - std::chrono::hours(24));
    const std::string id = file->stem().string();
    ASSERT_TRUE(m_window.start());
    ASSERT_FALSE(m_window.window().empty());
    open_console();
    m_window.enter("/sessions");
    m_window.enter("/resume " + id);
    m_window.enter("make the ball faster");
    ASSERT_TRUE(wait_for_saved("Faster it is."));
    status = m_window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << m_window.stderr_text();

    const json resumed = m_window.fake().requests();
    ASSERT_EQ(resumed.size(), 13u);
    const std::string continued = resumed[10]["body"].get<std::string>();
    EXPECT_NE(continued.find(json(request_text).dump()), std::string::npos);
    EXPECT_NE(continued.find(json(final_text).dump()), std::string::npos);
    EXPECT_NE(continued.find("make the ball faster"), std::string::npos);
    const std::vector<std::string> listed = grid_rows(ModelFake::tool_results(resumed[12]).back());
    const auto newest = std::find(listed.begin(), listed.end(), "Sessions (newest first):");
    ASSERT_NE(newest, listed.end()) << ModelFake::tool_results(resumed[12]).back();
    ASSERT_TRUE(newest + 2 < listed.end());
    EXPECT_TRUE(newest[1].starts_with("  " + id + " (")) << newest[1];
    EXPECT_TRUE(newest[2].starts_with("  " + std::string(older_session) + " (")) << newest[2];
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(),
                            [&](const std::string& row) { return row.starts_with("Resumed session " + id + " ("); }));
}

// The same road through the claude program: the fake claude first on PATH writes the calls as
// text, and our tools carry them out; each later run resumes its session and is given the
// results of the calls before.
TEST_F(AgentRoadWindow, TheSameRoadThroughTheClaudeProgram) {
    test::FakeCli claude;
    for (const auto& [name, value] : claude.env()) m_window.set_env(name, value);
    const std::string bounce = test::read_text(test::fixture_source("agent/bounce/index.ts"));
    claude.script("claude", json::array({
        claude_run("A plan first. " + tool_call("todo_add", {{"tasks", "Make the bounce mod\nTry it, load it, commit it"}})),
        claude_run(tool_call("new_mod", {{"name", "bounce"}})),
        claude_run(tool_call("write_file", {{"path", "index.ts"}, {"content", bounce}})),
        claude_run(tool_call("build_and_test", {{"entry_file", "index.ts"}, {"frames", 5}})),
        claude_run(tool_call("load_mod", {{"wasm_path", "index.wasm"}})),
        claude_run(tool_call("git_commit", {{"message", commit_message}})),
        claude_run(std::string(final_text)),
    }));
    ASSERT_TRUE(m_window.start());
    ASSERT_FALSE(m_window.window().empty());
    m_window.press("grave");
    m_window.enter("/provider claude-cli");
    m_window.enter(std::string(request_text));
    ASSERT_TRUE(wait_for_saved(final_text));
    const auto status = m_window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << m_window.stderr_text();

    ASSERT_EQ(claude.starts("claude"), 7);
    EXPECT_EQ(claude.log("claude", 1)["stdin"], request_text);
    // What each later run was given: the results of the calls of the run before.
    const std::string results[] = {"[todo_add] ",
                                   "[new_mod] Created mod 'bounce' and switched to it.",
                                   "[write_file] ",
                                   "[build_and_test] [IMAGE ATTACHED BELOW",
                                   "[load_mod] Mod 'bounce' queued for loading on next frame.",
                                   "[git_commit] Committed "};
    for (int run = 2; run <= 7; ++run) {
        SCOPED_TRACE(run);
        const json log = claude.log("claude", run);
        const std::string given = log.value("stdin", "");
        EXPECT_TRUE(given.starts_with("[Tool Results]\n\n" + results[run - 2])) << given;
        const std::vector<std::string> argv = log.value("argv", std::vector<std::string>{});
        EXPECT_NE(std::find(argv.begin(), argv.end(), "road-claude-session"), argv.end()) << log.dump(2);
    }

    const fs::path repo = m_window.mods() / "bounce";
    EXPECT_TRUE(fs::is_regular_file(repo / "index.wasm"));
    EXPECT_EQ(run_program("git", {"-C", repo.string(), "log", "--format=%s"}), std::string(commit_message) + "\n");
    const std::string log = m_window.log_text();
    EXPECT_NE(log.find("hot-loaded mod 'bounce' from LLM agent"), std::string::npos) << log;
    const auto file = road_session();
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(saved_road(json::parse(test::read_text(*file), nullptr, false)).calls,
              (std::vector<std::string>{"todo_add", "new_mod", "write_file", "build_and_test", "load_mod", "git_commit"}));
}

// The roads that go wrong: a key the model service refuses, a game that does not compile, and
// a visual test that the running game never gets to because a game holds the frame.
TEST_F(AgentRoadWindow, AWrongKeyACompileErrorAndAHeldFrameLeaveTheGameAlone) {
    fs::create_directories(m_window.mods() / "hog");
    fs::copy_file(test::fixture("desktop/hog_game.wasm"), m_window.mods() / "hog" / "hog.wasm");
    m_window.set_env("QUORVANE_GUEST_CALL_LIMIT_MS", "60000");
    const json refused = {
        {"status", 401},
        {"framing", "length"},
        {"headers", {{"Content-Type", "application/json"}}},
        {"parts", {{{"data", R"({"error": {"message": "Incorrect API key provided", "type": "invalid_request_error"}})"}}}}};
    const std::string broken = "export function mod_update(): void {\n  bounce_the_ball();\n}\n";
    m_window.fake().script({
        refused,
        ModelFake::calls({{"todo_add", {{"tasks", "Make the game\nTry it"}}}}),
        ModelFake::calls({{"new_mod", {{"name", "oops"}}}}),
        ModelFake::calls({{"write_file", {{"path", "index.ts"}, {"content", broken}}}}),
        ModelFake::calls({{"build_and_test", {{"entry_file", "index.ts"}}}}),
        ModelFake::calls({{"run_commands", {{"commands", "show"}}}}),
        ModelFake::says({"It does not compile yet."}),
        ModelFake::calls({{"set_active_mod", {{"name", "hog"}}}, {"test_mod", {{"wasm_path", "hog.wasm"}, {"frames", 5}}}}),
        ModelFake::says({"The game holds the frame."}),
    });
    ASSERT_TRUE(m_window.start());
    ASSERT_FALSE(m_window.window().empty());
    open_console();

    // The service refuses the key: the console says so and nothing is written.
    const auto files_before = mod_files(m_window.mods());
    m_window.enter("make a game");
    ASSERT_TRUE(wait_for_saved("Error: API error: Incorrect API key provided"));
    EXPECT_EQ(mod_files(m_window.mods()), files_before);

    // The compiler's complaint is the tool's result; the game in the window goes on.
    m_window.enter("try again");
    ASSERT_TRUE(wait_for_saved("It does not compile yet."));
    json seen = m_window.fake().requests();
    ASSERT_EQ(seen.size(), 7u);
    const std::vector<std::string> results = ModelFake::tool_results(seen[5]);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_TRUE(results[3].starts_with("COMPILE FAILED:\n")) << results[3];
    EXPECT_NE(results[3].find("bounce_the_ball"), std::string::npos) << results[3];
    const std::vector<std::string> rows = grid_rows(ModelFake::tool_results(seen[6]).back());
    EXPECT_TRUE(has_row(rows, "Error: API error: Incorrect API key provided")) << ModelFake::tool_results(seen[6]).back();
    EXPECT_EQ(m_window.log_text().find("hot-loaded"), std::string::npos);
    const auto shown = m_window.screenshot();
    ASSERT_TRUE(shown.has_value());
    // Below the console's panel the cards' felt still shows.
    const test::PixelProbe under[] = {{"bottom right", shown->width - 20, shown->height - 12, felt}};
    test::expect_probes(*shown, under, 12);

    // A game holds the frame: the visual test gives up with its time-out text.
    m_window.enter("try the hog game");
    ASSERT_TRUE(wait_for_saved("The game holds the frame."));
    seen = m_window.fake().requests();
    ASSERT_EQ(seen.size(), 9u);
    const std::vector<std::string> held = ModelFake::tool_results(seen[8]);
    ASSERT_GE(held.size(), 2u);
    EXPECT_EQ(held[held.size() - 2], "Active mod: hog");
    EXPECT_EQ(held.back(), "Error: GPU test timed out (30s). The main loop may be blocked.");

    const auto status = m_window.close();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << m_window.stderr_text();
}

}  // namespace
}  // namespace quorvane

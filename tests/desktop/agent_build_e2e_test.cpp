// The agent's mod, build, history and service tools through the executable, in a window: a shell
// that asks the agent one thing, a plan, then a reply that writes a mod, builds it with the real
// compiler, tries it in the running game, loads and commits it, and one that makes, builds and
// starts a service. The requests that follow carry each result, the screenshot is a PNG of the
// running game, the game hot-loads the mod, git reads the commit and the service answers.

#include <filesystem>
#include <string>
#include <vector>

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

// A magenta square of 200 logical pixels in the middle of the 1280 x 800 window, on black.
constexpr std::string_view square_source =
    "import { beginFrame, drawClear, drawRect, frame_begin, frame_submit, getBuffer, getBufferLen } from \"./env\";\n"
    "\n"
    "export function mod_update(): void {\n"
    "  frame_begin();\n"
    "  beginFrame();\n"
    "  drawClear(0, 0, 0);\n"
    "  drawRect(540, 300, 200, 200, 1, 0, 1);\n"
    "  frame_submit(getBuffer(), getBufferLen());\n"
    "}\n";

// The number after `prefix` in `text`, or -1.
long number_after(const std::string& text, std::string_view prefix) {
    const size_t at = text.find(prefix);
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + prefix.size());
}

TEST(AgentBuildE2e, TheAgentBuildsTriesLoadsAndCommitsAModThenStartsAService) {
    test::AgentWindow window("desktop/shell_agent_once.wasm");
    window.fake().script({
        ModelFake::calls({{"todo_add", {{"tasks", "Draw a magenta square\nServe a greeting"}}}}),
        ModelFake::calls({
            {"write_file", {{"path", "main.ts"}, {"content", square_source}}},
            {"build_and_test", {{"frames", 5}}},
            {"load_mod", json::object()},
            {"git_commit", {{"message", "Add pong"}}},
        }),
        ModelFake::calls({
            {"new_service", {{"name", "hello"}}},
            {"build_service", {{"name", "hello"}}},
            {"run_service", {{"name", "hello"}, {"port", 0}}},
            {"service_status", json::object()},
        }),
        ModelFake::says({"Pong draws its square and hello is up."}),
    });
    window.store("agent.provider", window.fake().provider());
    window.store("agent.prompt", "draw a magenta square in pong and serve a greeting");

    const auto status = window.run();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << window.stderr_text();
    const std::string answer = test::read_text(window.storage() / "agent.result");
    EXPECT_TRUE(answer.ends_with("Pong draws its square and hello is up.")) << answer;

    const json seen = window.fake().requests();
    ASSERT_EQ(seen.size(), 4u) << answer;

    // Request 3 carries the mod's road: written, built and tried, loaded, committed.
    const std::vector<std::string> mod_road = ModelFake::tool_results(seen[2]);
    ASSERT_EQ(mod_road.size(), 5u) << seen[2].dump();
    const std::string& tried = mod_road[2];
    EXPECT_TRUE(tried.starts_with("[IMAGE ATTACHED BELOW")) << tried;
    const size_t saved_at = tried.find("(screenshot saved: .sessions/images/");
    ASSERT_NE(saved_at, std::string::npos) << tried;
    const std::string saved = tried.substr(saved_at + 19, tried.find(')', saved_at) - saved_at - 19);
    EXPECT_TRUE(saved.ends_with("-pong-001.png")) << saved;
    EXPECT_EQ(run_program("identify", {"-format", "%m", (window.pong() / saved).string()}), "PNG");
    const auto shot = TRY_OR_FAIL(host::decode_image_rgba(test::read_bytes(window.pong() / saved)));
    const test::PixelProbe probes[] = {{"the square's centre", shot.width / 2, shot.height / 2, {255, 0, 255}},
                                       {"the clear beside it", shot.width / 8, shot.height / 2, {0, 0, 0}}};
    test::expect_probes(shot, probes, 8);
    EXPECT_EQ(mod_road[3], "Mod 'pong' queued for loading on next frame.");
    EXPECT_NE(window.log_text().find("hot-loaded mod 'pong' from LLM agent"), std::string::npos) << window.log_text();
    EXPECT_NE(run_program("git", {"-C", window.pong().string(), "log", "--format=%s"}).find("Add pong"),
              std::string::npos);
    EXPECT_EQ(run_program("git", {"-C", window.pong().string(), "fsck", "--strict"}), "");

    // Request 4 carries the service's: made, built, started on a port of its own, and running.
    const std::vector<std::string> service_road = ModelFake::tool_results(seen[3]);
    ASSERT_EQ(service_road.size(), 9u) << seen[3].dump();
    EXPECT_TRUE(service_road[6].starts_with("Compiled successfully: build/hello.wasm")) << service_road[6];
    const long port = number_after(service_road[7], "Service 'hello' running on port ");
    EXPECT_GT(port, 0) << service_road[7];
    EXPECT_TRUE(service_road[8].starts_with("hello: running (port " + std::to_string(port) + ","))
        << service_road[8];
    EXPECT_TRUE(fs::is_regular_file(window.services() / "hello" / "build" / "hello.wasm"));
}

}  // namespace
}  // namespace quorvane

// Two mods the agent makes, through the executable in a window: a library built above the usual
// memory base and a game whose "// @deps:" line names it, each from the scaffold's main.ts. The
// game's visual test loads both into the running game side by side, each under its own name,
// and every text that names them (the tool results, the log) names them by their mods.

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/agent_e2e.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

using nlohmann::json;
using test::ModelFake;

constexpr std::string_view library_source = "export function value(): i32 {\n  return 7;\n}\n";
// Its data lies at 32 MiB, clear of the game's at the usual 16 MiB.
constexpr std::string_view library_package =
    "{\"name\": \"alpha\", \"scripts\": {\"build\": \"asc main.ts --outFile main.wasm --importMemory --memoryBase "
    "33554432 --runtime stub --noAssert\"}}";
constexpr std::string_view game_source =
    "// @deps: alpha\n"
    "@external(\"alpha\", \"value\")\n"
    "declare function alphaValue(): i32;\n"
    "\n"
    "let total: i32 = 0;\n"
    "\n"
    "export function mod_update(): void {\n"
    "  total += alphaValue();\n"
    "}\n";

bool has(const std::vector<std::string>& texts, std::string_view wanted) {
    for (const auto& text : texts)
        if (text == wanted) return true;
    return false;
}

TEST(AgentModsE2e, TwoModsTheAgentMakesLoadSideBySideUnderTheirNames) {
    test::AgentWindow window("desktop/shell_agent_once.wasm");
    window.fake().script({
        ModelFake::calls({{"todo_add", {{"tasks", "Make a library\nMake a game over it"}}}}),
        ModelFake::calls({
            {"new_mod", {{"name", "alpha"}}},
            {"write_file", {{"path", "package.json"}, {"content", library_package}}},
            {"write_file", {{"path", "main.ts"}, {"content", library_source}}},
            {"compile_mod", json::object()},
        }),
        ModelFake::calls({
            {"new_mod", {{"name", "beta"}}},
            {"write_file", {{"path", "main.ts"}, {"content", game_source}}},
            {"compile_mod", json::object()},
            {"build_and_test", {{"frames", 3}}},
            {"load_mod", json::object()},
        }),
        ModelFake::says({"Both mods run."}),
    });
    window.store("agent.provider", window.fake().provider());
    window.store("agent.prompt", "make a library and a game that uses it");

    const auto status = window.run();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0) << window.stderr_text();
    const json seen = window.fake().requests();
    ASSERT_EQ(seen.size(), 4u) << window.log_text();

    const std::vector<std::string> library = ModelFake::tool_results(seen[2]);
    EXPECT_TRUE(has(library, "Compiled: alpha")) << seen[2].dump();
    const std::vector<std::string> game = ModelFake::tool_results(seen[3]);
    EXPECT_TRUE(has(game, "Compiled 2 mods in dep order: alpha, beta")) << seen[3].dump();
    EXPECT_TRUE(has(game, "Mod 'beta' queued for loading on next frame.")) << seen[3].dump();
    bool named_shot = false;
    for (const auto& text : game) named_shot = named_shot || text.find("-beta-001.png)") != std::string::npos;
    EXPECT_TRUE(named_shot) << seen[3].dump();

    const std::string log = window.log_text();
    EXPECT_NE(log.find("hot-loaded mod 'alpha' from LLM agent"), std::string::npos) << log;
    EXPECT_NE(log.find("hot-loaded mod 'beta' from LLM agent"), std::string::npos) << log;
    // The quiet game, the library and the game: three at once, none in another's place.
    EXPECT_NE(log.find("loaded mod 'beta' (3 total)"), std::string::npos) << log;
    EXPECT_EQ(log.find("failed to hot-load"), std::string::npos) << log;
    EXPECT_EQ(log.find("hot-loaded mod 'main'"), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvane

// The agent's search, edit, image, asset and HTTP tools through the executable: one message
// to the bundled shell's agent console, a plan, then a reply that calls each tool; the next
// request carries every result, the files changed on disk, and the local service saw the request.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/subprocess.h"
#include "desktop/agent_e2e.h"
#include "host/http_test_server.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AgentConsole;
using test::ModelFake;
using test::run_program;

// Drives one user message through a scripted model and checks the outcome from three sides: the
// tool results sent back to the model, the request the local service received, and the files in
// the pong mod. The script's replies are a plan, seven tool calls and a closing text, and each
// reply's results travel in the following request. The source file, the image and the script must
// be ready before the message is entered, since that starts the exchange.
TEST(AgentToolsE2e, OneReplyRunsEveryToolAndTheNextRequestCarriesTheirResults) {
    AgentConsole console;
    test::TestServer service("agent_tools/curl_server.py");
    const std::string main_ts = "export function mod_update(): void {\n  drawClear(0x112233);\n}\n";
    test::write_text(console.pong() / "main.ts", main_ts);
    fs::create_directories(console.pong() / "assets" / "images");
    const fs::path hero = console.pong() / "assets" / "images" / "hero.png";
    // Twice the resize target in each direction, so 32x16 later can only come from the transform.
    EXPECT_EQ(run_program("convert", {"-size", "64x32", "gradient:red-blue", "PNG24:" + hero.string()}), "");
    ASSERT_TRUE(console.use_fake_model());

    const std::string echo = service.url("/echo");
    console.fake().script({
        ModelFake::calls({{"todo_add", {{"tasks", "Recolour the clear\nMake a small hero"}}}}),
        ModelFake::calls({
            {"grep", {{"pattern", "drawClear"}}},
            {"glob", {{"pattern", "**/*.ts"}}},
            {"edit_file", {{"path", "main.ts"}, {"old_string", "0x112233"}, {"new_string", "0x445566"}}},
            {"image_transform",
             {{"input_path", "assets/images/hero.png"},
              {"output_path", "assets/images/small.jpg"},
              {"operation", "resize"},
              {"params", {{"width", 32}, {"height", 16}}}}},
            {"list_assets", json::object()},
            {"curl", {{"url", echo}, {"method", "post"}, {"headers", {{"X-Probe", "e2e"}}}, {"body", "ping"}}},
            {"curl", {{"url", "file:///etc/passwd"}}},
        }),
        ModelFake::says({"All done."}),
    });
    console.enter("recolour pong and make a small hero");
    ASSERT_TRUE(console.wait_for_last_log("All done."));

    const json seen = console.fake().requests();
    // One request for each scripted reply; the third carries the results of both earlier ones.
    ASSERT_EQ(seen.size(), 3u);
    const std::vector<std::string> results = ModelFake::tool_results(seen[2]);
    ASSERT_EQ(results.size(), 8u) << seen[2].dump();  // todo_add's, then the seven calls'
    // The mod's folder holds the generated env.ts too, which declares drawClear.
    EXPECT_TRUE(results[1].starts_with("2 matches:\nenv.ts:")) << results[1];
    // The grep comes before the edit in the reply, so its result still shows the old colour. One
    // space follows the line number's colon and two are the source's own indent.
    EXPECT_TRUE(results[1].ends_with("\nmain.ts:2:   drawClear(0x112233);\n")) << results[1];
    EXPECT_EQ(results[2], "Matches (2):\nenv.ts\nmain.ts");
    const std::string expected_starts[] = {
        "2 matches:\n",
        "Matches (2):\n",
        "Edited main.ts (1 replacement):\n- 0x112233\n+ 0x445566\n",
        "OK: 32x16 \u2192 assets/images/small.jpg",
        "assets/images/hero.png ",
        "HTTP 200\n{",
        "Error: send: only http and https URLs are allowed",
    };
    // Result 0 belongs to the plan, so expected_starts[i] pairs with results[i + 1]: the resize at
    // index 3 is checked against results[4].
    for (size_t i = 0; i < std::size(expected_starts); ++i) {
        SCOPED_TRACE(expected_starts[i]);
        EXPECT_TRUE(results[i + 1].starts_with(expected_starts[i])) << results[i + 1];
    }
    // The listing is called after the resize in the same reply, so it must already hold the new
    // picture, on a line after the hero's.
    EXPECT_NE(results[5].find("\nassets/images/small.jpg "), std::string::npos) << results[5];
    // A password file's root entry starts this way, so the refusal must not carry the file's text.
    EXPECT_EQ(results[7].find("root:"), std::string::npos);

    // The service saw one POST with the body and only the model's header.
    const std::string answer = results[6];
    // Cuts out the JSON between the status line and the next line that opens with a bracket. With
    // "HTTP 200\n{" the first newline is at 8, so the cut starts at 9. Bad JSON gives a discarded
    // value instead of throwing, which the is_object check catches.
    const json echoed = json::parse(answer.substr(answer.find('\n') + 1, answer.find("\n[") - answer.find('\n') - 1),
                                    nullptr, false);
    ASSERT_TRUE(echoed.is_object()) << answer;
    EXPECT_EQ(echoed.value("method", ""), "POST");
    EXPECT_EQ(echoed.value("body", ""), "ping");
    std::vector<std::string> names;
    for (const auto& pair : echoed["headers"]) names.push_back(pair[0].get<std::string>());
    // Sorted so that the comparison doesn't depend on the order the headers were sent in; an extra
    // header still fails it.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Content-Length", "Host", "X-Probe"}));
    EXPECT_TRUE(service.wait_for_line("seen POST /echo"));

    std::string edited = main_ts;
    // Both colours are 8 characters long, and comparing the whole file shows that nothing else in
    // it changed.
    edited.replace(edited.find("0x112233"), 8, "0x445566");
    EXPECT_EQ(test::read_text(console.pong() / "main.ts"), edited);
    // identify reads the format from the file's content, so a PNG merely renamed to .jpg would
    // fail here.
    EXPECT_EQ(run_program("identify", {"-format", "%m %wx%h", (console.pong() / "assets" / "images" / "small.jpg").string()}),
              "JPEG 32x16");

    const auto status = console.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace quorvane

// What a model or a saved session may make the agent hold, through the executable: a reply that
// asks for thousands of file reads, and a session file that parses into far more than its size.
// The process's peak memory is read from /proc once the console has answered.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/agent_e2e.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AgentConsole;
using test::ModelFake;

// Far below what the unbounded runs reached (past 4 GB), well above what a bounded one needs.
constexpr uint64_t peak_limit_bytes = uint64_t{3} << 29;  // 1.5 GiB

std::string mib(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

TEST(AgentBoundsE2e, AReplyOfEightThousandReadsRunsWhatOneReplyMayAddAndRefusesTheRest) {
    AgentConsole console;
    // Each read answers about a quarter of a megabyte: all of them would be some 2 GB of results.
    std::string page;
    while (page.size() < 250'000) page += std::string(99, 'a') + "\n";
    test::write_text(console.pong() / "page.txt", page);
    ASSERT_TRUE(console.use_fake_model());

    std::vector<ModelFake::Call> reads(8000, ModelFake::Call{"read_file", {{"path", "page.txt"}}});
    json last = ModelFake::says({"Read enough."});
    // The request after the reads carries tens of megabytes; the fake keeps only its size.
    last["unrecorded"] = true;
    console.fake().script({ModelFake::calls({{"todo_add", {{"tasks", "Read the page"}}}}), ModelFake::calls(reads), last});
    console.enter("read the page many times");
    ASSERT_TRUE(console.wait_for_last_log("Read enough."));

    const std::optional<uint64_t> peak = test::peak_resident_bytes(console.pid());
    ASSERT_TRUE(peak);
    std::printf("peak resident after the reads: %s\n", mib(*peak).c_str());
    EXPECT_LT(*peak, peak_limit_bytes) << "peak resident " << mib(*peak);

    // The saved session holds every call's answer: the reads that ran, then the refusals.
    fs::path saved;
    for (const auto& entry : fs::directory_iterator(console.mods() / ".sessions"))
        if (entry.path().extension() == ".json") saved = entry.path();
    ASSERT_FALSE(saved.empty());
    const json session = json::parse(test::read_text(saved), nullptr, false);
    ASSERT_TRUE(session.is_object() && session["messages"].is_array());
    const json* results = nullptr;
    for (const json& message : session["messages"])
        if (message["role"] == "user" && message["content"].is_array() && message["content"].size() >= 8000)
            results = &message["content"];
    ASSERT_NE(results, nullptr) << "no message answers the 8,000 calls";
    size_t ran = 0, refused = 0;
    for (const json& block : *results) {
        if (block.value("type", "") != "tool_result") continue;
        const std::string text = block["content"].is_string()       ? block["content"].get<std::string>()
                                 : block["content"].is_array()      ? block["content"][0].value("text", "")
                                                                    : "";
        if (text.starts_with("Refused, not run: the tool calls of one reply may add at most")) ++refused;
        else if (text.find("aaaa") != std::string::npos) ++ran;
    }
    EXPECT_EQ(ran + refused, 8000u);
    EXPECT_GT(ran, 0u);
    EXPECT_GT(refused, 7000u);
    EXPECT_NE(console.log_text().find("8000 tool calls: "), std::string::npos);

    const auto status = console.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
}

TEST(AgentBoundsE2e, ResumingASessionOfEmptyObjectsIsRefusedWithinTheSessionsMemoryBound) {
    AgentConsole console;
    // 120 MB of "{}," parse into some forty million objects: gigabytes, were the file read whole.
    const fs::path sessions = console.mods() / ".sessions";
    fs::create_directories(sessions);
    {
        std::ofstream out(sessions / "1700000000.json", std::ios::binary);
        out << "{\"id\": \"1700000000\", \"messages\": [{}";
        const std::string objects = [] {
            std::string piece;
            for (int i = 0; i < 1 << 20; ++i) piece += ",{}";
            return piece;
        }();
        for (int i = 0; i < 40; ++i) out << objects;
        out << "]}";
    }
    ASSERT_GT(fs::file_size(sessions / "1700000000.json"), uint64_t{120'000'000});
    console.enter("/resume 1700000000");
    EXPECT_TRUE(console.wait_for(
        [](const std::vector<std::string>& grid) {
            return std::any_of(grid.begin(), grid.end(), [](const std::string& row) {
                return row.starts_with("Failed to read session: the session would take more than");
            });
        },
        "the refusal of the session"));
    const std::optional<uint64_t> peak = test::peak_resident_bytes(console.pid());
    ASSERT_TRUE(peak);
    std::printf("peak resident after the resume: %s\n", mib(*peak).c_str());
    EXPECT_LT(*peak, peak_limit_bytes) << "peak resident " << mib(*peak);

    // The agent goes on with its own session.
    console.enter("/session");
    EXPECT_TRUE(console.wait_for(
        [](const std::vector<std::string>& grid) {
            return std::any_of(grid.begin(), grid.end(), [](const std::string& row) { return row == "Messages: 0"; });
        },
        "the session summary"));
    const auto status = console.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace quorvane

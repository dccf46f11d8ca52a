// The claude program as the agent's backend, through the executable: the probe shell picks the
// provider claude-cli, and the fake claude first on PATH streams its reply. The run looks for the
// program at start, runs it in a private folder under the run's TMPDIR, and removes that folder
// when it exits.

#include <filesystem>
#include <string>

#include "agent/fake_cli.h"
#include "desktop/privileged_probe.h"
#include "support/process_state.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeCli;
using test::PrivilegedProbe;

TEST(CliAgentE2e, ClaudeStreamsTheReplyFromItsPrivateFolder) {
    FakeCli fake;
    fake.script("claude", json::array({{{"stdout_file", "claude_two_deltas.jsonl"}}}));
    std::optional<PrivilegedProbe> probe;
    probe.emplace(PrivilegedProbe::Options{.env = fake.env()});

    EXPECT_EQ(probe->text("llm.set_provider", {std::string("claude-cli")}), "LLM provider set to: claude-cli (model: auto)");
    // The start-up's listing comes at once, while the programs are looked for; a message sent
    // before it was taken would find it ahead of its reply.
    EXPECT_EQ(probe->reply(), "No saved sessions.");

    probe->call("llm.send", {std::string("say hello")});
    EXPECT_EQ(probe->reply(), "Hello there, é");
    EXPECT_NE(probe->log_text().find("claude CLI detected at claude"), std::string::npos) << probe->log_text();

    const json log = fake.log("claude");
    ASSERT_TRUE(log.is_object()) << "the fake claude never ran: " << probe->log_text();
    const std::vector<std::string> argv = log["argv"];
    const std::vector<std::string> fixed = {"-p",
                                            "--output-format",
                                            "stream-json",
                                            "--verbose",
                                            "--include-partial-messages",
                                            "--tools",
                                            "",
                                            "--strict-mcp-config",
                                            "--disable-slash-commands",
                                            "--disallowedTools",
                                            "LSP",
                                            "--model",
                                            "claude-haiku-4-5-20251001",
                                            "--system-prompt"};
    ASSERT_EQ(argv.size(), fixed.size() + 1) << log.dump(2);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1), fixed);
    EXPECT_NE(argv.back().find("<tool_call name="), std::string::npos) << "the text protocol's system prompt";
    EXPECT_EQ(log["stdin"], "say hello");
    const fs::path cwd = log["cwd"].get<std::string>();
    EXPECT_EQ(cwd.parent_path(), fake.tmp());
    EXPECT_EQ(test::mode_of(cwd), 0700u);

    const std::string id = probe->text("llm.get_session_id");
    const std::string saved = test::read_text(probe->mods() / ".sessions" / (id + ".json"));
    EXPECT_NE(saved.find("Hello there, é"), std::string::npos) << saved;

    const auto status = probe->quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(cwd))) << "the working folder is removed at exit";
    EXPECT_TRUE(test::process_ended(log["pid"])) << "the fake claude is gone";
}

}  // namespace
}  // namespace quorvane

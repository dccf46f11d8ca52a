// The privileged functions through the executable, as its shell calls them: the conversation
// with a custom model endpoint (the fake service), its retries, what a saved session keeps of a
// key, the aside question without a key, and a shell's unloading of the running game.

#include <filesystem>
#include <string>

#include "core/subprocess.h"
#include "desktop/model_fake.h"
#include "desktop/privileged_probe.h"
#include "support/test_support.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using test::ModelFake;
using test::PrivilegedProbe;

std::string notice(int delay_ms, std::string_view message) {
    return "\n[transient error, retrying in " + std::to_string(delay_ms) + "ms: " + std::string(message) + "]\n";
}

// The probe talking to the fake as a custom endpoint.
struct Conversation {
    ModelFake fake;
    PrivilegedProbe probe;

    Conversation() {
        EXPECT_EQ(probe.text("llm.set_provider", {fake.provider()}), "LLM provider set to: " + fake.provider());
    }
};

TEST(PrivilegedProbeE2e, AReplyStreamsFromACustomEndpointWithoutAKey) {
    Conversation c;
    c.fake.script({ModelFake::says({"Hello", " from", " llama"})});
    EXPECT_EQ(c.probe.value("llm.poll"), 2) << "the start-up's session listing";
    c.probe.call("llm.send", {std::string("say hello")});
    EXPECT_EQ(c.probe.reply(), "Hello from llama");

    const auto seen = c.fake.requests();
    ASSERT_EQ(seen.size(), 1u) << seen.dump(2);
    EXPECT_EQ(seen[0]["path"], "/v1/chat/completions");
    const auto body = nlohmann::json::parse(seen[0]["body"].get<std::string>());
    EXPECT_EQ(body["model"], "llama3");
    EXPECT_EQ(body["stream"], true);
    EXPECT_FALSE(ModelFake::has_header(seen[0], "authorization")) << seen[0]["headers"].dump();
    EXPECT_NE(c.probe.log_text().find("LLM send: backend=api model=llama3 choice=auto"), std::string::npos)
        << c.probe.log_text();
    EXPECT_EQ(c.probe.value("llm.is_busy"), 0);
}

TEST(PrivilegedProbeE2e, AStreamDroppedTwiceShowsBothNoticesThenTheText) {
    Conversation c;
    c.fake.script({ModelFake::dropped(), ModelFake::dropped(), ModelFake::says({"at ", "last"})});
    c.probe.call("llm.send", {std::string("try hard")});
    const std::string cut = "body: unexpected end of stream";
    EXPECT_EQ(c.probe.reply(), notice(500, cut) + notice(1000, cut) + "at last");
    EXPECT_EQ(c.fake.requests().size(), 3u);
}

TEST(PrivilegedProbeE2e, AKeyInThePromptIsKeptFromTheSessionFileAndTheService) {
    Conversation c;
    const std::string key = "sk-ant-api03-e2eFAKEkey0123456789abcdef";
    c.fake.script({ModelFake::says({"Noted."})});
    c.probe.call("llm.send", {"remember " + key + " for me"});
    EXPECT_EQ(c.probe.reply(), "Noted.");

    const std::string id = c.probe.text("llm.get_session_id");
    ASSERT_FALSE(id.empty());
    const fs::path session = c.probe.mods() / ".sessions" / (id + ".json");
    ASSERT_TRUE(fs::exists(session)) << session;
    EXPECT_EQ(test::mode_of(session), 0600u);
    core::Command tool;
    tool.program = test::system_python();
    tool.args = {"-m", "json.tool", session.string()};
    core::RunOptions options;
    options.time_limit = std::chrono::milliseconds(60'000);
    auto read = core::Subprocess::run(tool, options);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_TRUE(read->status.success()) << read->err;
    const std::string saved = test::read_text(session);
    EXPECT_NE(saved.find("remember [REDACTED] for me"), std::string::npos) << saved;
    EXPECT_EQ(saved.find(key), std::string::npos) << saved;
    EXPECT_EQ(c.fake.requests().dump().find(key), std::string::npos);
    EXPECT_EQ(c.probe.log_text().find(key), std::string::npos);
}

TEST(PrivilegedProbeE2e, AnAsideQuestionWithoutAKeyAnswersAtOnce) {
    PrivilegedProbe probe;
    probe.call("llm.btw_send", {std::string("what is a quad?")});
    EXPECT_EQ(probe.value("llm.btw_poll"), 2);
    EXPECT_EQ(probe.reply("llm.btw_poll", "llm.btw_result"), "Error: no API key set. Use /setkey first.\n");
}

TEST(PrivilegedProbeE2e, UnloadingModsReturnsToTheGamesMenuAfterTheFrame) {
    PrivilegedProbe probe({.with_game = true});
    ASSERT_EQ(probe.say("navigate quiet"), "[ok] navigate moved=true location=quiet");
    EXPECT_EQ(probe.text("sys.unload_mod"), "Unloaded all mods.");
    EXPECT_EQ(probe.say("tick 1"), "[ok] tick 1 frames");
    EXPECT_EQ(probe.say("location"), "[ok] location games");
    EXPECT_FALSE(probe.call("sys.no_such_row").known);
    const auto status = probe.quit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
}

}  // namespace
}  // namespace quorvane

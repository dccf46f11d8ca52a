#include "agent/sessions.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "core/subprocess.h"
#include "core/utf8.h"
#include "support/test_support.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SessionsTest : public ::testing::Test {
protected:
    SessionsTest() : m_state(AgentConfig{}, m_dir.path() / "services") {
        fs::create_directory(sessions());
        fs::permissions(sessions(), fs::perms(0700));
        m_state.session_id = "1700000000";
        m_state.sessions_dir = sessions();
    }
    fs::path sessions() const { return m_dir.path() / ".sessions"; }
    fs::path file(std::string_view id) const { return sessions() / (std::string(id) + ".json"); }
    void save() { save_session(m_state, sessions()); }
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(sessions())) found.push_back(entry.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }

    test::TempDir m_dir;
    AgentState m_state;
};

std::vector<json> golden_record() {
    return {
        {{"role", "user"}, {"content", "Make the paddle faster. My key is sk-ant-api03-SECRET_key-1."}},
        {{"role", "assistant"},
         {"content",
          {{{"type", "text"}, {"text", "Sure \xe2\x80\x94 r\xc3\xa9glons \xc3\xa7" "a.\n"}},
           {{"type", "tool_use"},
            {"id", "toolu_01"},
            {"name", "edit_file"},
            {"input",
             {{"path", "main.ts"},
              {"old_string", "speed = 1"},
              {"new_string", "speed = 2 // \"quoted\"\ttab"},
              {"options", {{"zeta", json::array()}, {"alpha", json::object()}, {"count", 3}, {"ratio", 0.5},
                           {"exact", true}, {"nothing", nullptr}}}}}}}}},
        {{"role", "user"},
         {"content",
          {{{"type", "tool_result"},
            {"tool_use_id", "toolu_01"},
            {"content",
             {{{"type", "text"}, {"text", "Edited main.ts"}},
              {{"type", "image"},
               {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}}}}}}}},
        {{"role", "assistant"}, {"content", "Done."}},
    };
}

TEST_F(SessionsTest, WritesTheGoldenBytes) {
    m_state.history = golden_record();
    save();
    const std::string written = test::read_text(file("1700000000"));
    EXPECT_EQ(written, test::read_text(test::fixture_source("agent/session_golden.json")));
    EXPECT_EQ(test::mode_of(file("1700000000")), 0600u);
    // The record in memory keeps what the file does not show.
    EXPECT_EQ(m_state.history[0]["content"], "Make the paddle faster. My key is sk-ant-api03-SECRET_key-1.");

    core::Command tool;
    tool.program = test::system_python();
    tool.args = {"-m", "json.tool", file("1700000000").string()};
    auto checked = core::Subprocess::run(tool);
    ASSERT_TRUE(checked.ok()) << checked.error().to_string();
    EXPECT_TRUE(checked->status.success()) << checked->err;
}

TEST_F(SessionsTest, AnEmptyRecordStillHasItsIdFirst) {
    save();
    EXPECT_EQ(test::read_text(file("1700000000")), "{\n  \"id\": \"1700000000\",\n  \"messages\": []\n}");
}

TEST_F(SessionsTest, RedactsEveryHeldKeyOnlyOnDisk) {
    m_state.openai_key = "sk-proj-OPENAI-VALUE-1234";
    m_state.gemini_key = "AIzaGEMINI-VALUE";
    m_state.history = {
        {{"role", "assistant"},
         {"content",
          {{{"type", "tool_use"},
            {"id", "t1"},
            {"name", "curl"},
            {"input", {{"headers", {{"Authorization", "Bearer sk-proj-OPENAI-VALUE-1234"}}},
                       {"sk-ant-keyname", "x-goog-api-key: AIzaGEMINI-VALUE"}}}}}}},
        {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "got sk-ant-abc"}}}}},
    };
    const std::vector<json> before = m_state.history;
    save();
    const json saved = json::parse(test::read_text(file("1700000000")));
    const json& input = saved["messages"][0]["content"][0]["input"];
    EXPECT_EQ(input["headers"]["Authorization"], "Bearer [REDACTED]");
    // Keys of objects are not texts of the record.
    EXPECT_EQ(input["sk-ant-keyname"], "x-goog-api-key: [REDACTED]");
    EXPECT_EQ(saved["messages"][1]["content"][0]["content"], "got [REDACTED]");
    EXPECT_EQ(m_state.history, before);
    EXPECT_EQ(test::read_text(file("1700000000")).find("VALUE"), std::string::npos);
}

TEST_F(SessionsTest, AFailedSaveKeepsTheEarlierFileWhole) {
    m_state.history = {{{"role", "user"}, {"content", "first"}}};
    save();
    const std::string first = test::read_text(file("1700000000"));
    fs::permissions(file("1700000000"), fs::perms(0644));
    m_state.history.push_back({{"role", "assistant"}, {"content", "second"}});

    using core::SaveStep;
    for (SaveStep step : {SaveStep::Reserve, SaveStep::Permissions, SaveStep::Write, SaveStep::Sync, SaveStep::Rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        test::LogCapture logs;
        save_session(m_state, sessions(), [&](SaveStep at, const fs::path&) -> Result<void> {
            if (at == step) return Error::msg("disk on fire");
            return ok();
        });
        EXPECT_EQ(test::read_text(file("1700000000")), first);
        EXPECT_EQ(names(), std::vector<std::string>{"1700000000.json"});
        EXPECT_EQ(logs.count("saving session 1700000000 failed: disk on fire"), 1u) << logs.all();
    }
    save();
    EXPECT_NE(test::read_text(file("1700000000")).find("second"), std::string::npos);
    EXPECT_EQ(test::mode_of(file("1700000000")), 0600u);
}

TEST_F(SessionsTest, ALinkAtTheNameIsReplacedNotWrittenThrough) {
    test::write_text(m_dir.path() / "victim.txt", "keep");
    fs::create_symlink(m_dir.path() / "victim.txt", file("1700000000"));
    save();
    EXPECT_EQ(test::read_text(m_dir.path() / "victim.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(file("1700000000")));
    EXPECT_EQ(test::mode_of(file("1700000000")), 0600u);
}

TEST_F(SessionsTest, ListsNewestFirstAndCountsWhatItCanRead) {
    EXPECT_EQ(list_sessions(m_dir.path() / "missing"), "No saved sessions.");
    test::write_text(sessions() / "model", "opus");
    fs::create_directory(sessions() / "images");
    EXPECT_EQ(list_sessions(sessions()), "No saved sessions.");

    test::write_text(file("100"), R"({"id":"100","messages":[{"role":"user","content":"a"},{}]})");
    test::write_text(file("200"), R"({"id":"200","messages":{"role":"user"}})");
    test::write_text(file("300"), R"({"id":"300","messages":[{"role":"us)");
    test::write_text(sessions() / "400.JSON", "{}");
    const auto base = fs::file_time_type::clock::now();
    fs::last_write_time(file("100"), base - std::chrono::hours(3));
    fs::last_write_time(file("200"), base - std::chrono::hours(1));
    fs::last_write_time(file("300"), base - std::chrono::hours(2));

    test::LogCapture logs;
    EXPECT_EQ(list_sessions(sessions()),
              "Sessions (newest first):\n  200 (0 messages)\n  300 (0 messages)\n  100 (2 messages)\n");
    const auto warned = logs.matching("unreadable");
    ASSERT_EQ(warned.size(), 1u) << logs.all();
    EXPECT_NE(warned[0].find("WARN runtime::llm session file " + file("300").string() + " unreadable: parse error"),
              std::string::npos)
        << warned[0];
}

TEST_F(SessionsTest, ResumeRefusesWithoutChangingAnything) {
    m_state.history = {{{"role", "user"}, {"content", "current"}}};
    m_state.cli_session_id = "cli-1";
    const std::string truncated = R"({"id":"5","messages":[{"role":"user","content":"tru)";
    test::write_text(file("truncated"), truncated);
    test::write_text(file("object"), R"({"messages":{"0":{"role":"user"}}})");
    test::write_text(file("array"), R"([{"role":"user"}])");
    test::write_text(file("deep"), std::string(10000, '[') + std::string(10000, ']'));
    // Once ended the worker: the parser refuses a number too large for a double with an error of
    // another kind than a syntax error.
    fs::copy_file(test::fixture_source("agent/session_number_overflow.json"), file("overflow"));
    fs::create_directory(file("folder"));
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
    test::write_text(file("huge"), "");
    fs::resize_file(file("huge"), max_session_file_bytes + 1);

    struct Case {
        std::string id;
        std::string reply_start;
    };
    const Case cases[] = {
        {"", "Invalid session id: "},
        {"a/b", "Invalid session id: a/b"},
        {"a\\b", "Invalid session id: a\\b"},
        {"..", "Invalid session id: .."},
        {"x..y", "Invalid session id: x..y"},
        {std::string("a\0b", 3), std::string("Invalid session id: a\0b", 23)},
        {"missing", "Session not found: missing"},
        {"truncated", "Failed to parse session: parse error at line 1, column 52: syntax error"},
        {"object", "Session file has no messages"},
        {"array", "Session file has no messages"},
        {"deep", "Failed to parse session: arrays and objects nested deeper than 256 levels"},
        {"overflow", "Failed to parse session: number overflow at byte "},
        {"folder", "Failed to read session: " + file("folder").string() + " is not a regular file"},
        {"fifo", "Failed to read session: " + file("fifo").string() + " is not a regular file"},
        {"huge", "Failed to read session: " + file("huge").string() + " is 268435457 bytes; the limit is 268435456"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string reply = resume_session(m_state, sessions(), c.id);
        EXPECT_TRUE(reply.starts_with(c.reply_start)) << reply;
        EXPECT_EQ(m_state.session_id, "1700000000");
        ASSERT_EQ(m_state.history.size(), 1u);
        EXPECT_EQ(m_state.history[0]["content"], "current");
        EXPECT_EQ(m_state.cli_session_id, "cli-1");
        EXPECT_EQ(m_state.active_target, ActiveTarget{});
    }
    EXPECT_EQ(test::read_text(file("truncated")), truncated);
}

// A record cut inside a screenshot: the parser would quote the whole base64 run it was reading.
std::string cut_screenshot_record() {
    return R"({"id":"9","messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64",)"
           R"("media_type":"image/png","data":")" +
           std::string(size_t{1} << 20, 'A');
}

TEST_F(SessionsTest, ADamagedFileIsQuotedByKindAndPlaceNotByItsText) {
    test::write_text(file("cut"), cut_screenshot_record());
    test::write_text(file("overflow"), R"({"messages":[)" + std::string(5000, '9') + "e99999]}");
    test::write_text(file("latin1"), "{\"messages\":[{\"role\":\"user\",\"content\":\"caf\xe9\"}]}");
    test::write_text(file("control"), "{\"messages\":[\x01\x1b[2J]}");
    struct Case {
        std::string id;
        std::string reply_start;
    };
    const Case cases[] = {
        {"cut", "Failed to parse session: parse error at line 1, column 1048700: syntax error while parsing value - "
                "invalid string: missing closing quote"},
        {"overflow", "Failed to parse session: number overflow at byte 5019"},
        {"latin1", "Failed to read session: stream did not contain valid UTF-8"},
        {"control", "Failed to parse session: parse error at line 1, column 14: syntax error while parsing value - "
                    "invalid literal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string reply = resume_session(m_state, sessions(), c.id);
        EXPECT_TRUE(reply.starts_with(c.reply_start)) << reply.substr(0, 2000);
        EXPECT_LT(reply.size(), 1024u);
        EXPECT_EQ(reply.find("AAAA"), std::string::npos);
        EXPECT_EQ(reply.find("99999"), std::string::npos);
        EXPECT_TRUE(core::is_valid_utf8(reply));
        EXPECT_EQ(reply.find('\x1b'), std::string::npos);
    }

    test::LogCapture logs;
    EXPECT_EQ(list_sessions(sessions()).find("Sessions (newest first):\n"), 0u);
    const auto warned = logs.matching("unreadable");
    ASSERT_EQ(warned.size(), 4u) << logs.all().substr(0, 4000);
    for (const std::string& line : warned) {
        SCOPED_TRACE(line.substr(0, 200));
        EXPECT_LT(line.size(), 1024u);
        EXPECT_EQ(line.find("AAAA"), std::string::npos);
        EXPECT_TRUE(core::is_valid_utf8(line));
    }
}

TEST_F(SessionsTest, AnEntryTheListingCannotReadCostsOnlyThatEntry) {
    test::write_text(file("100"), R"({"messages":[{"role":"user","content":"a"}]})");
    test::write_text(file("300"), R"({"messages":[{},{},{}]})");
    fs::create_symlink(sessions() / "nowhere.json", file("dangling"));
    fs::create_symlink(file("loop"), file("loop"));
    fs::create_directory(file("folder"));
    ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
    test::write_text(file("latin1"), "{\"messages\":[\"\xe9\"]}");
    test::write_text(sessions() / "bad\xff" ".json", R"({"messages":[{}]})");
    const auto base = fs::file_time_type::clock::now();
    fs::last_write_time(file("100"), base - std::chrono::hours(2));
    fs::last_write_time(file("300"), base - std::chrono::hours(1));

    const std::string listing = list_sessions(sessions());
    for (std::string_view line : {"  300 (3 messages)\n", "  100 (1 messages)\n", "  bad\xef\xbf\xbd (1 messages)\n",
                                  "  folder (0 messages)\n", "  fifo (0 messages)\n", "  latin1 (0 messages)\n",
                                  "  dangling (0 messages)\n", "  loop (0 messages)\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(listing.find(line), std::string::npos) << listing;
    }
    EXPECT_LT(listing.find("  300 "), listing.find("  100 "));
}

TEST_F(SessionsTest, ResumeTakesTheRecordAndAUsableTarget) {
    const std::string messages = R"([{"role":"user","content":"one"},{"role":"assistant","content":"two"}])";
    struct Case {
        std::string extra;  // members beside "messages"
        ActiveTarget target;
        bool warned;
    };
    const Case cases[] = {
        {R"("active":"service:x")", {TargetKind::Service, "x"}, false},
        {R"("active":"mod:pong","active_mod":"other")", {TargetKind::Mod, "pong"}, false},
        {R"("active":"pong")", {TargetKind::Mod, "pong"}, false},
        {R"("active_mod":"pong")", {TargetKind::Mod, "pong"}, false},
        {R"("active":7,"active_mod":"pong")", {TargetKind::Mod, "pong"}, false},
        {R"("id":"999")", {TargetKind::Mod, "snake"}, false},
        {R"("active":"../up")", {TargetKind::Mod, "snake"}, true},
        {R"("active":"service:")", {TargetKind::Mod, "snake"}, true},
        {R"("active_mod":"a/b")", {TargetKind::Mod, "snake"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        m_state.active_target = {TargetKind::Mod, "snake"};
        m_state.session_id = "1700000000";
        m_state.cli_session_id = "cli-1";
        test::write_text(file("1600000000"), "{" + c.extra + R"(,"messages":)" + messages + "}");
        test::LogCapture logs;
        EXPECT_EQ(resume_session(m_state, sessions(), "1600000000"), "Resumed session 1600000000 (2 messages)");
        EXPECT_EQ(m_state.session_id, "1600000000");
        EXPECT_EQ(m_state.cli_session_id, std::nullopt);
        ASSERT_EQ(m_state.history.size(), 2u);
        EXPECT_EQ(m_state.history[1]["content"], "two");
        EXPECT_EQ(m_state.active_target, c.target);
        EXPECT_EQ(logs.count("not one plain folder name"), c.warned ? 1u : 0u);
    }
    EXPECT_EQ(session_summary(m_state), "Session: 1600000000\nMessages: 2\n");

    // The next save goes to the resumed file, with what was added since.
    m_state.history.push_back({{"role", "user"}, {"content", "three"}});
    save();
    const json saved = json::parse(test::read_text(file("1600000000")));
    EXPECT_EQ(saved["id"], "1600000000");
    EXPECT_EQ(saved["messages"].size(), 3u);
    EXPECT_FALSE(saved.contains("active"));
}

TEST_F(SessionsTest, NewIdsNeverTakeAnOlderSessionsFile) {
    const std::string now = new_session_id(sessions(), "");
    const uint64_t t = std::stoull(now);
    for (uint64_t i = 0; i < 3; ++i) test::write_text(file(std::to_string(t + i)), "{}");
    const uint64_t next = std::stoull(new_session_id(sessions(), ""));
    EXPECT_GE(next, t + 3);
    EXPECT_FALSE(fs::exists(file(std::to_string(next))));
    // Never at or below the id it replaces.
    EXPECT_EQ(new_session_id(sessions(), "99999999999"), "100000000000");
    EXPECT_GE(std::stoull(new_session_id(sessions(), "resumed-name")), t + 3);
}

// Processes on one sessions folder, all asking at once: the claim is made by the file system,
// so no two of them leave with the same id.
TEST_F(SessionsTest, ProcessesAskingAtOnceGetDistinctIds) {
    constexpr int children = 6;
    int go[2], ids[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(ids), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < children; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            char byte = 0;
            // Everyone waits for the same moment; then the race.
            if (::read(go[0], &byte, 1) != 0) ::_exit(2);
            const std::string id = new_session_id(sessions(), "") + "\n";
            ::_exit(::write(ids[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    ::close(ids[1]);
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(ids[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(ids[0]);
    std::set<std::string> distinct;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) distinct.insert(line);
    EXPECT_EQ(distinct.size(), static_cast<size_t>(children)) << text;
    // Each is claimed until saved; a saved one drops its claim and its file holds the id.
    for (const auto& id : distinct) EXPECT_TRUE(fs::exists(sessions() / (id + ".claim"))) << id;
    m_state.session_id = *distinct.begin();
    save();
    EXPECT_FALSE(fs::exists(sessions() / (m_state.session_id + ".claim")));
    EXPECT_EQ(distinct.count(new_session_id(sessions(), "")), 0u);
    release_session_claim(sessions(), *distinct.rbegin());
    EXPECT_FALSE(fs::exists(sessions() / (*distinct.rbegin() + ".claim")));
    EXPECT_EQ(list_sessions(sessions()).find(".claim"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::agent

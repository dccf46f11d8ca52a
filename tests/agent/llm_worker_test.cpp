#include "agent/llm_worker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/fake_cli.h"
#include "agent/spawn_agent.h"
#include "support/process_state.h"
#include "support/test_support.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A gate a turn waits at until the test opens it; it also says when a turn reached it.
class Latch {
public:
    void wait() {
        std::unique_lock lock(m_mutex);
        ++m_arrived;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    void open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    int arrived() {
        std::lock_guard lock(m_mutex);
        return m_arrived;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_arrived = 0;
};

// What the turns saw, written by the worker and read by the test.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<ActiveTarget> targets;
    std::vector<size_t> history_sizes;
    std::vector<std::optional<std::string>> models;
    std::vector<std::optional<std::string>> cli_sessions;
    std::vector<LlmProvider> providers;
    size_t turns() {
        std::lock_guard lock(mutex);
        return texts.size();
    }
};

class WorkerTest : public ::testing::Test {
protected:
    fs::path mods() const { return m_dir.path() / "mods"; }
    fs::path sessions() const { return mods() / ".sessions"; }

    // A turn that notes what it sees and adds the user's message to the record.
    AgentTurn recording_turn() {
        return [seen = m_seen](AgentState& state, const std::string& text) {
            {
                std::lock_guard lock(seen->mutex);
                seen->texts.push_back(text);
                seen->targets.push_back(state.active_target);
                seen->history_sizes.push_back(state.history.size());
                seen->models.push_back(state.model_choice);
                seen->cli_sessions.push_back(state.cli_session_id);
                seen->providers.push_back(state.provider);
            }
            state.history.push_back({{"role", "user"}, {"content", text}});
            state.cli_session_id = "from-the-turn";
            state.cells.output->append("answer to " + text);
        };
    }

    std::unique_ptr<host::AgentHandle> start(AgentTurn turn, AgentConfig config = {},
                                             std::chrono::milliseconds shutdown_wait = 60s) {
        config.mods_dir = mods().string();
        WorkerSetup setup;
        setup.cli_folders = {m_dir.path() / "no-programs"};
        setup.turn = std::move(turn);
        setup.shutdown_wait = shutdown_wait;
        return spawn_agent(std::move(config), std::move(setup));
    }

    // The next posted reply: the output's text once some arrived and it is done.
    static std::string next_reply(host::AgentHandle& handle) {
        std::string text;
        test::wait_until(
            [&] {
                text += host::drain_concat_strings(*handle.output);
                return !text.empty() && handle.output->poll() == 2;
            },
            "a reply from the agent");
        return text + host::drain_concat_strings(*handle.output);
    }
    // The whole answer to a message.
    static std::string ask(host::AgentHandle& handle, std::string_view text) {
        agent_send_message(handle, text);
        std::string answer;
        test::wait_until(
            [&] {
                answer += host::drain_concat_strings(*handle.output);
                return handle.output->poll() == 2;
            },
            "the answer to a message");
        return answer + host::drain_concat_strings(*handle.output);
    }

    test::TempDir m_dir;
    std::shared_ptr<Seen> m_seen = std::make_shared<Seen>();
};

TEST_F(WorkerTest, AFreshFolderGetsAPrivateSessionsFolder) {
    auto handle = start(recording_turn());
    EXPECT_EQ(next_reply(*handle), "No saved sessions.");
    EXPECT_EQ(handle->output->poll(), 2);
    EXPECT_EQ(test::mode_of(sessions()), 0700u);
    EXPECT_EQ(host::clone_locked_string(*handle->model_choice), "auto");
    const std::string id = host::clone_locked_string(*handle->session_id);
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    EXPECT_FALSE(fs::exists(sessions() / "model"));

    send_command(*handle, command::SessionInfo{});
    EXPECT_EQ(next_reply(*handle), "Session: " + id + "\nMessages: 0\n");
    EXPECT_FALSE(handle->busy->load());
}

TEST_F(WorkerTest, ALooseSessionsFolderIsTightenedAndALinkRefused) {
    fs::create_directories(sessions());
    fs::permissions(sessions(), fs::perms(0755));
    {
        auto handle = start(recording_turn());
        next_reply(*handle);
        EXPECT_EQ(test::mode_of(sessions()), 0700u);
    }

    fs::remove_all(sessions());
    fs::create_directories(m_dir.path() / "elsewhere");
    fs::create_directory_symlink(m_dir.path() / "elsewhere", sessions());
    test::LogCapture logs;
    auto handle = start(recording_turn());
    EXPECT_EQ(next_reply(*handle), "No saved sessions.");
    ask(*handle, "hello");
    agent_set_model(*handle, std::nullopt);
    send_command(*handle, command::SessionInfo{});
    next_reply(*handle);
    EXPECT_TRUE(fs::is_empty(m_dir.path() / "elsewhere"));
    EXPECT_EQ(logs.count("sessions folder " + sessions().string() + " refused"), 1u) << logs.all();
    EXPECT_EQ(logs.count("saving session"), 1u) << logs.all();
}

TEST_F(WorkerTest, TheModelFileSetsTheChoiceAtStart) {
    struct Case {
        std::string file;
        std::optional<std::string> model;
        std::string shown;
    };
    const Case cases[] = {
        {" Opus\n", "claude-opus-4-6", "claude-opus-4-6"},
        {"AUTO", std::nullopt, "auto"},
        {"", std::nullopt, "auto"},
        {"  My-Model\t", "My-Model", "My-Model"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        fs::create_directories(sessions());
        test::write_text(sessions() / "model", c.file);
        AgentConfig config;
        config.model_choice = "configured";
        auto handle = start(recording_turn(), config);
        next_reply(*handle);
        EXPECT_EQ(host::clone_locked_string(*handle->model_choice), c.shown);
        ask(*handle, "which model");
        std::lock_guard lock(m_seen->mutex);
        EXPECT_EQ(m_seen->models.back(), c.model);
    }

    // Without a model file the configured choice stays.
    fs::remove(sessions() / "model");
    AgentConfig config;
    config.model_choice = "configured";
    auto handle = start(recording_turn(), config);
    next_reply(*handle);
    EXPECT_EQ(host::clone_locked_string(*handle->model_choice), "configured");
}

TEST_F(WorkerTest, SetModelSavesTheChoicePrivately) {
    auto handle = start(recording_turn());
    next_reply(*handle);
    ask(*handle, "one");
    agent_set_model(*handle, std::nullopt);
    EXPECT_EQ(host::clone_locked_string(*handle->model_choice), "auto");
    ask(*handle, "two");
    EXPECT_EQ(test::read_text(sessions() / "model"), "auto");
    EXPECT_EQ(test::mode_of(sessions() / "model"), 0600u);
    {
        std::lock_guard lock(m_seen->mutex);
        // The model change forgot the program's conversation the first turn left.
        EXPECT_EQ(m_seen->cli_sessions.back(), std::nullopt);
    }
    fs::permissions(sessions() / "model", fs::perms(0644));
    agent_set_model(*handle, "claude-sonnet-4-6");
    ask(*handle, "three");
    EXPECT_EQ(test::read_text(sessions() / "model"), "claude-sonnet-4-6");
    EXPECT_EQ(test::mode_of(sessions() / "model"), 0600u);
}

TEST_F(WorkerTest, ClearsInOneSecondKeepSeparateFiles) {
    auto handle = start(recording_turn());
    next_reply(*handle);
    std::vector<std::string> ids;
    for (const char* text : {"first", "second", "third"}) {
        ids.push_back(host::clone_locked_string(*handle->session_id));
        EXPECT_EQ(ask(*handle, text), std::string("answer to ") + text);
        send_command(*handle, command::Clear{});
        send_command(*handle, command::SessionInfo{});
        EXPECT_NE(next_reply(*handle).find("Messages: 0\n"), std::string::npos);
    }
    const std::string texts[] = {"first", "second", "third"};
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        const json saved = json::parse(test::read_text(sessions() / (ids[i] + ".json")));
        ASSERT_EQ(saved["messages"].size(), 1u);
        EXPECT_EQ(saved["messages"][0]["content"], texts[i]);
        if (i > 0) {
            EXPECT_GT(std::stoull(ids[i]), std::stoull(ids[i - 1]));
        }
    }
    {
        std::lock_guard lock(m_seen->mutex);
        EXPECT_EQ(m_seen->history_sizes, (std::vector<size_t>{0, 0, 0}));
    }
    send_command(*handle, command::ListSessions{});
    const std::string listing = next_reply(*handle);
    for (const auto& id : ids) EXPECT_NE(listing.find("  " + id + " (1 messages)\n"), std::string::npos) << listing;
}

// Two copies of the program on one mods folder, started in the same second: each agent gets an
// id of its own, so neither conversation's file is written over by the other's.
TEST_F(WorkerTest, AgentsStartedTogetherOnOneFolderKeepTheirOwnFiles) {
    std::vector<std::unique_ptr<host::AgentHandle>> handles;
    for (int i = 0; i < 3; ++i) handles.push_back(start(recording_turn()));
    std::vector<std::string> ids;
    for (auto& handle : handles) {
        next_reply(*handle);
        ids.push_back(host::clone_locked_string(*handle->session_id));
    }
    for (size_t i = 0; i < ids.size(); ++i)
        for (size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
    for (size_t i = 0; i < handles.size(); ++i)
        EXPECT_EQ(ask(*handles[i], "talk " + std::to_string(i)), "answer to talk " + std::to_string(i));
    for (size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        const json saved = json::parse(test::read_text(sessions() / (ids[i] + ".json")));
        ASSERT_EQ(saved["messages"].size(), 1u);
        EXPECT_EQ(saved["messages"][0]["content"], "talk " + std::to_string(i));
    }
    // A later agent moves past the saved ids; an unsaved id's claim goes when its agent ends.
    auto later = start(recording_turn());
    next_reply(*later);
    const std::string later_id = host::clone_locked_string(*later->session_id);
    for (const auto& id : ids) EXPECT_NE(later_id, id);
    later.reset();
    handles.clear();
    for (const auto& entry : fs::directory_iterator(sessions()))
        EXPECT_NE(entry.path().extension(), ".claim") << entry.path();
    EXPECT_FALSE(fs::exists(sessions() / (later_id + ".json")));
}

TEST_F(WorkerTest, CommandsSentDuringATurnRunAfterItInOrder) {
    auto latch = std::make_shared<Latch>();
    auto record = recording_turn();
    auto handle = start([latch, record](AgentState& state, const std::string& text) {
        record(state, text);
        latch->wait();
    });
    next_reply(*handle);
    const std::string first_id = host::clone_locked_string(*handle->session_id);
    agent_send_message(*handle, "first");
    test::wait_until([&] { return latch->arrived() == 1; }, "the first turn to start");
    EXPECT_TRUE(handle->busy->load());

    send_command(*handle, command::Clear{});
    agent_set_active_mod(*handle, "pong");
    agent_send_message(*handle, "second");
    send_command(*handle, command::SessionInfo{});
    // Nothing of it has run: the worker is inside the first turn.
    EXPECT_EQ(host::clone_locked_string(*handle->session_id), first_id);
    EXPECT_NE(handle->output->poll(), 2);

    latch->open();
    const std::string info = next_reply(*handle);
    EXPECT_NE(host::clone_locked_string(*handle->session_id), first_id);
    // The second answer may still be read before the summary replaces it.
    EXPECT_TRUE(info.ends_with("Session: " + host::clone_locked_string(*handle->session_id) + "\nMessages: 1\n")) << info;
    std::lock_guard lock(m_seen->mutex);
    EXPECT_EQ(m_seen->texts, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(m_seen->targets[0].name, "default");
    EXPECT_EQ(m_seen->targets[1], (ActiveTarget{TargetKind::Mod, "pong"}));
    EXPECT_EQ(m_seen->history_sizes[1], 0u);
}

TEST_F(WorkerTest, ASecondMessageKeepsTheFirstAnswerFromLookingFinished) {
    auto gates = std::make_shared<std::array<Latch, 2>>();
    auto turns = std::make_shared<std::atomic<int>>(0);
    auto handle = start([gates, turns](AgentState& state, const std::string& text) {
        const int n = turns->fetch_add(1);
        state.cells.output->append("answer to " + text);
        (*gates)[n].wait();
    });
    next_reply(*handle);
    agent_send_message(*handle, "first");
    test::wait_until([&] { return (*gates)[0].arrived() == 1; }, "the first turn to start");
    agent_send_message(*handle, "second");
    (*gates)[0].open();
    test::wait_until([&] { return (*gates)[1].arrived() == 1; }, "the second turn to start");
    // The first turn ended while the second message waited: nothing said done in between.
    EXPECT_NE(handle->output->poll(), 2);
    (*gates)[1].open();
    std::string answer;
    test::wait_until(
        [&] {
            answer += host::drain_concat_strings(*handle->output);
            return handle->output->poll() == 2;
        },
        "the second answer");
    EXPECT_EQ(answer + host::drain_concat_strings(*handle->output), "answer to second");
}

TEST_F(WorkerTest, AThrowingTurnIsReportedSavedAndMended) {
    AgentConfig config;
    config.openai_key = "sk-proj-HELD-KEY-VALUE";
    auto handle = start(
        [](AgentState& state, const std::string& text) {
            state.history.push_back({{"role", "user"}, {"content", text}});
            state.history.push_back(
                {{"role", "assistant"},
                 {"content",
                  {{{"type", "text"}, {"text", "calling two tools"}},
                   {{"type", "tool_use"}, {"id", "t1"}, {"name", "read_file"}, {"input", json::object()}},
                   {{"type", "tool_use"}, {"id", "t2"}, {"name", "list_files"}, {"input", json::object()}}}}});
            state.history.push_back(
                {{"role", "user"},
                 {"content", {{{"type", "tool_result"}, {"tool_use_id", "t1"}, {"content", "file text"}}}}});
            state.cells.output->append("partial");
            if (text.starts_with("plain")) throw 42;
            throw std::runtime_error("boom");
        },
        config);
    next_reply(*handle);
    const std::string id = host::clone_locked_string(*handle->session_id);

    test::LogCapture logs;
    EXPECT_EQ(ask(*handle, "please sk-ant-SECRET and sk-proj-HELD-KEY-VALUE \"quoted\""),
              "partial\n[worker panicked: boom]\n");
    EXPECT_FALSE(handle->busy->load());
    const auto errors = logs.matching("LLM worker panicked");
    ASSERT_EQ(errors.size(), 1u) << logs.all();
    EXPECT_NE(errors[0].find(R"(ERROR runtime::llm LLM worker panicked handling send("please [REDACTED] and [REDACTED] \"quoted\""): boom)"),
              std::string::npos)
        << errors[0];

    const json saved = json::parse(test::read_text(sessions() / (id + ".json")));
    ASSERT_EQ(saved["messages"].size(), 3u);
    const json& results = saved["messages"][2]["content"];
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["tool_use_id"], "t1");
    EXPECT_EQ(results[0]["content"], "file text");
    EXPECT_EQ(results[1], (json{{"type", "tool_result"},
                                {"tool_use_id", "t2"},
                                {"content", "Error: the turn failed before this tool ran"}}));

    send_command(*handle, command::Clear{});
    EXPECT_EQ(ask(*handle, "plain failure"), "partial\n[worker panicked: <unknown panic>]\n");
    EXPECT_FALSE(handle->busy->load());
    send_command(*handle, command::SessionInfo{});
    EXPECT_NE(next_reply(*handle).find("Messages: 3\n"), std::string::npos);
}

TEST_F(WorkerTest, SettingsChangeOnlyTheWorkersState) {
    AgentConfig config;
    config.anthropic_key = "sk-ant-start";
    config.active_target = {TargetKind::Mod, "../outside"};
    test::LogCapture logs;
    auto handle = start(recording_turn(), config);
    next_reply(*handle);
    EXPECT_TRUE(handle->has_key->load());

    agent_set_key(*handle, KeySlot::Anthropic, "");
    agent_set_active_mod(*handle, "a/b");
    send_command(*handle, command::SetProvider{LlmProvider{ProviderKind::Anthropic}});
    ask(*handle, "one");
    EXPECT_FALSE(handle->has_key->load());
    send_command(*handle, command::SetProvider{*parse_llm_provider("custom: http://127.0.0.1:9/v1")});
    ask(*handle, "two");

    std::lock_guard lock(m_seen->mutex);
    EXPECT_EQ(m_seen->providers[0], LlmProvider{ProviderKind::Anthropic});
    EXPECT_EQ(m_seen->providers[1], (LlmProvider{ProviderKind::Custom, "http://127.0.0.1:9/v1"}));
    EXPECT_EQ(m_seen->targets[0], ActiveTarget{});
    EXPECT_EQ(m_seen->targets[1], ActiveTarget{});
    // Each provider change forgot the conversation of a coding-agent program.
    EXPECT_EQ(m_seen->cli_sessions[0], std::nullopt);
    EXPECT_EQ(m_seen->cli_sessions[1], std::nullopt);
    EXPECT_EQ(logs.count("agent target '../outside' is not one plain folder name; keeping mod:default"), 1u)
        << logs.all();
    EXPECT_EQ(logs.count("agent target 'a/b' is not one plain folder name"), 1u);
}

// The coding-agent programs' working folder belongs to one session: a Clear or a Resume to
// another session removes it, and so does the end of the worker.
TEST_F(WorkerTest, TheProgramsWorkingFolderGoesWithItsSession) {
    test::FakeCli fake;
    fake.set_env("TMPDIR", fake.tmp().string());
    struct Folders {
        std::mutex mutex;
        std::vector<fs::path> made;
        fs::path last() {
            std::lock_guard lock(mutex);
            return made.empty() ? fs::path() : made.back();
        }
    };
    auto folders = std::make_shared<Folders>();
    auto handle = start([folders](AgentState& state, const std::string& text) {
        state.history.push_back({{"role", "user"}, {"content", text}});
        auto folder = state.cli_scratch.ensure_folder(state.session_id);
        std::lock_guard lock(folders->mutex);
        if (folder) folders->made.push_back(*folder);
    });
    next_reply(*handle);
    const std::string first_session = host::clone_locked_string(*handle->session_id);
    ask(*handle, "one");
    const fs::path first = folders->last();
    ASSERT_TRUE(fs::is_directory(first));
    EXPECT_EQ(first.parent_path(), fake.tmp());

    send_command(*handle, command::Clear{});
    ask(*handle, "two");
    const fs::path second = folders->last();
    EXPECT_FALSE(fs::exists(first)) << "cleared with its session";
    ASSERT_TRUE(fs::is_directory(second));

    send_command(*handle, command::Resume{first_session});
    EXPECT_EQ(next_reply(*handle), "Resumed session " + first_session + " (1 messages)");
    EXPECT_FALSE(fs::exists(second)) << "another session was resumed";
    ask(*handle, "three");
    const fs::path third = folders->last();
    ASSERT_TRUE(fs::is_directory(third));
    handle.reset();
    EXPECT_FALSE(fs::exists(third)) << "the worker's end removes the folder";
}

bool accepts_connections(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A claude first on PATH whose "--version" writes its pid and then waits until the test writes
// a line into its gate (a FIFO), so the search for the programs is still running until then.
class GatedProgram {
public:
    explicit GatedProgram(const fs::path& dir) : m_dir(dir) {
        fs::create_directories(bin());
        EXPECT_EQ(::mkfifo(gate().c_str(), 0600), 0);
        test::write_text(bin() / "claude", "#!/bin/sh\n[ \"$1\" = --version ] || exit 3\necho $$ > '" + pid_file().string() +
                                               ".new'\nmv '" + pid_file().string() + ".new' '" + pid_file().string() +
                                               "'\nread answer < '" + gate().string() + "'\n");
        fs::permissions(bin() / "claude", fs::perms(0755));
        const char* path = std::getenv("PATH");
        m_env.set("PATH", bin().string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    // The pid of the waiting "--version", once it runs.
    int pid() const {
        test::wait_until([&] { return fs::exists(pid_file()); }, "the program's --version to start");
        return std::stoi(test::read_text(pid_file()));
    }

    void open_gate() const {
        int fd = -1;
        test::wait_until([&] { return (fd = ::open(gate().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                         "the program to wait at its gate");
        EXPECT_EQ(::write(fd, "go\n", 3), 3);
        ::close(fd);
    }

private:
    fs::path bin() const { return m_dir / "bin"; }
    fs::path gate() const { return m_dir / "gate"; }
    fs::path pid_file() const { return m_dir / "version.pid"; }

    fs::path m_dir;
    test::ScopedEnv m_env;
};

TEST_F(WorkerTest, TheFirstListingDoesNotWaitForTheProgramsButTheirTurnsDo) {
    GatedProgram claude(m_dir.path());
    struct Programs {
        std::mutex mutex;
        std::vector<std::optional<std::string>> seen;  // guarded by mutex
    };
    auto programs = std::make_shared<Programs>();
    AgentConfig config;
    config.provider = {ProviderKind::ClaudeCli, {}};
    auto handle = start(
        [programs](AgentState& state, const std::string&) {
            std::lock_guard lock(programs->mutex);
            programs->seen.push_back(state.cli_path(CliProgram::Claude));
        },
        config);
    EXPECT_EQ(next_reply(*handle), "No saved sessions.");
    claude.pid();
    EXPECT_FALSE(handle->program_found(0)) << "found while its --version still runs";

    test::LogCapture logs;
    agent_send_message(*handle, "hello");
    test::wait_until([&] { return handle->busy->load(); }, "the worker to take the message");
    claude.open_gate();
    test::wait_until(
        [&] {
            std::lock_guard lock(programs->mutex);
            return !programs->seen.empty();
        },
        "the turn");
    EXPECT_EQ(programs->seen, (std::vector<std::optional<std::string>>{"claude"}));
    EXPECT_TRUE(handle->program_found(0));
    EXPECT_EQ(logs.count_exact("claude CLI detected at claude"), 1u) << logs.all();
}

TEST_F(WorkerTest, DroppingTheAgentEndsAProgramSearchStillRunning) {
    GatedProgram claude(m_dir.path());
    AgentConfig config;
    config.mods_dir = mods().string();
    WorkerSetup setup;
    setup.cli_folders = {m_dir.path() / "no-programs"};
    setup.cli_detect_limit = 3600s;
    setup.turn = [](AgentState&, const std::string&) {};
    auto handle = spawn_agent(std::move(config), std::move(setup));
    EXPECT_EQ(next_reply(*handle), "No saved sessions.");
    const int pid = claude.pid();

    test::LogCapture logs;
    handle.reset();
    EXPECT_EQ(logs.count("still busy"), 0u) << logs.all();
    test::wait_until([&] { return test::process_ended(pid); }, "the program's --version to be ended");
}

TEST_F(WorkerTest, DroppingAnIdleAgentEndsItAndItsServices) {
    auto port = std::make_shared<std::atomic<uint16_t>>(0);
    const std::vector<uint8_t> wasm = test::read_bytes(test::fixture("agent/answer_service.wasm"));
    auto handle = start([port, wasm](AgentState& state, const std::string&) {
        services::ServiceOptions options;
        options.port = 0;
        options.workers = 1;
        auto registered = state.service_host.register_service("probe", wasm, options);
        if (!registered) throw std::runtime_error(registered.error().to_string());
        auto bound = state.service_host.start("probe");
        if (!bound) throw std::runtime_error(bound.error().to_string());
        port->store(*bound);
    });
    next_reply(*handle);
    EXPECT_EQ(ask(*handle, "start a service"), "");
    ASSERT_NE(port->load(), 0);
    EXPECT_TRUE(accepts_connections(*port));

    test::LogCapture logs;
    handle.reset();
    EXPECT_FALSE(accepts_connections(*port));
    EXPECT_EQ(logs.count("still busy"), 0u);
}

TEST_F(WorkerTest, DroppingABusyAgentWaitsOnlySoLong) {
    auto latch = std::make_shared<Latch>();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto turns = std::make_shared<std::atomic<int>>(0);
    auto handle = start(
        [latch, cancelled, turns](AgentState& state, const std::string&) {
            turns->fetch_add(1);
            latch->wait();  // this turn never looks at cancel while it waits
            cancelled->store(state.cells.cancel->load());
        },
        {}, 200ms);
    next_reply(*handle);
    agent_send_message(*handle, "never ends");
    test::wait_until([&] { return latch->arrived() == 1; }, "the turn to start");
    agent_send_message(*handle, "queued behind it");
    send_command(*handle, command::SessionInfo{});
    auto output = handle->output;
    auto busy = handle->busy;

    test::LogCapture logs;
    handle.reset();
    EXPECT_EQ(logs.count_exact("agent worker still busy after 200 ms; leaving it"), 1u) << logs.all();

    // The worker finishes on its own: the turn sees the drop's cancel, the queued message is
    // skipped and the session summary still runs.
    latch->open();
    std::string text;
    test::wait_until(
        [&] {
            text += host::drain_concat_strings(*output);
            return text.find("Session: ") != std::string::npos && !busy->load();
        },
        "the left worker to run the queued summary");
    EXPECT_TRUE(cancelled->load());
    EXPECT_EQ(turns->load(), 1);
}

}  // namespace
}  // namespace quorvane::agent

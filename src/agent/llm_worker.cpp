#include "agent/llm_worker.h"

#include "agent/cli_backend.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "agent/cli_backend.h"
#include "agent/json_fields.h"
#include "agent/model_ids.h"
#include "agent/redaction.h"
#include "agent/sessions.h"
#include "agent/target_paths.h"
#include "agent/turn_loop.h"
#include "core/bytes.h"
#include "core/log.h"
#include "core/log_escape.h"
#include "core/private_file.h"
#include "core/read_file.h"
#include "core/thread.h"
#include "core/utf8.h"

namespace quorvane::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view log_target = "runtime::llm";
constexpr std::string_view model_file_name = "model";
// The model file holds one model id.
constexpr uint64_t max_model_file_bytes = 64 * 1024;
// A user's text in the failure log line is cut to this many bytes.
constexpr size_t max_logged_prompt_bytes = 2000;
constexpr size_t max_logged_name_bytes = 200;
constexpr std::string_view unanswered_tool_result = "Error: the turn failed before this tool ran";

bool runs_a_program(const LlmProvider& provider) { return provider_info(provider).backend == Backend::Program; }

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// The worker's own turn over the setup's seams, which it keeps alive.
AgentTurn default_turn(const WorkerSetup& setup) {
    std::shared_ptr<ModelBackend> backend = setup.backend ? setup.backend : built_in_model_backend();
    std::shared_ptr<ToolHost> tools = setup.tools ? setup.tools : no_tools();
    return [backend, tools, timeout = setup.classifier_timeout](AgentState& state, const std::string& text) {
        run_agent_turn(state, text, {*backend, *tools, timeout});
    };
}

fs::path sessions_dir_of(const std::string& mods_dir) { return fs::path(mods_dir) / ".sessions"; }

// The sessions folder, made private to this user; empty (no sessions) when refused.
fs::path open_sessions_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    auto ensured = core::ensure_private_folder(dir);
    if (!ensured) {
        log::warn(log_target, "sessions folder {} refused: {}; sessions are not saved", dir.string(),
                  ensured.error().to_string());
        return {};
    }
    return dir;
}

// The tool_use ids of an assistant message's content.
std::vector<std::string> tool_use_ids(const json& message) {
    std::vector<std::string> ids;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) return ids;
    for (const auto& block : *content) {
        if (text_member(block, "type") != "tool_use") continue;
        auto id = block.find("id");
        if (id != block.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
    return ids;
}

bool is_tool_result_message(const json& message) {
    if (text_member(message, "role") != "user") return false;
    auto content = message.find("content");
    if (content == message.end() || !content->is_array()) return false;
    for (const auto& block : *content)
        if (text_member(block, "type") == "tool_result") return true;
    return false;
}

bool all_answered(const json& message, const std::vector<std::string>& ids) {
    std::set<std::string> answered;
    for (const auto& block : *message.find("content"))
        if (text_member(block, "type") == "tool_result") answered.insert(std::string(text_member(block, "tool_use_id")));
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return answered.count(id) > 0; });
}

json failed_tool_result(const std::string& id) {
    return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", unanswered_tool_result}};
}

// A turn that failed between a model's tool calls and their results would leave a record no
// model service accepts again. Each call of the last assistant message without a result gets one
// saying so, in the order of the calls, so the session stays sendable.
void answer_unanswered_tool_calls(std::vector<json>& history) {
    size_t last = history.size();
    for (size_t i = history.size(); i-- > 0;) {
        if (text_member(history[i], "role") == "assistant") {
            last = i;
            break;
        }
    }
    if (last == history.size()) return;
    const std::vector<std::string> ids = tool_use_ids(history[last]);
    if (ids.empty()) return;

    const bool has_results = last + 1 < history.size() && is_tool_result_message(history[last + 1]);
    if (has_results && all_answered(history[last + 1], ids)) return;
    if (!has_results) {
        json content = json::array();
        for (const auto& id : ids) content.push_back(failed_tool_result(id));
        history.insert(history.begin() + static_cast<std::ptrdiff_t>(last) + 1,
                       json{{"role", "user"}, {"content", std::move(content)}});
        return;
    }
    json& content = history[last + 1]["content"];
    std::vector<json> answers(ids.size());  // null while a call has no result
    json rest = json::array();
    for (auto& block : content) {
        if (text_member(block, "type") == "tool_result") {
            auto call = std::find(ids.begin(), ids.end(), std::string(text_member(block, "tool_use_id")));
            auto index = static_cast<size_t>(call - ids.begin());
            if (call != ids.end() && answers[index].is_null()) {
                answers[index] = std::move(block);
                continue;
            }
        }
        rest.push_back(std::move(block));
    }
    // Results in call order, each call's own or the failure; then whatever else the message held.
    json mended = json::array();
    for (size_t i = 0; i < ids.size(); ++i)
        mended.push_back(answers[i].is_null() ? failed_tool_result(ids[i]) : std::move(answers[i]));
    for (auto& block : rest) mended.push_back(std::move(block));
    content = std::move(mended);
}

// The search for the coding-agent programs, on a thread of its own: a heavy program's
// "--version" takes seconds, and the shell's first listing must not wait for it. Its answers
// reach the handle's flags and the log as soon as all three are known; a turn that runs one of
// the programs waits for them.
class ProgramSearch {
public:
    using Found = std::vector<std::optional<std::string>>;  // in the order of cli_programs

    ProgramSearch(const host::AgentCells& cells, const WorkerSetup& setup)
        : m_cells(cells), m_folders(setup.cli_folders), m_limit(setup.cli_detect_limit) {
        auto thread = core::spawn_thread("agent-programs", [this] { finish(search()); });
        if (thread) {
            m_thread = std::move(thread).value();
        } else {
            log::warn(log_target, "searching for the agent programs on the worker: {}", thread.error().to_string());
            finish(search());
        }
    }

    ~ProgramSearch() {
        m_stop.store(true);
        if (m_thread.joinable()) m_thread.join();
    }

    ProgramSearch(const ProgramSearch&) = delete;
    ProgramSearch& operator=(const ProgramSearch&) = delete;

    // The answers, once the search is over (it ends within its limit, plus the folder checks).
    const Found& wait() {
        std::unique_lock lock(m_mutex);
        m_done_changed.wait(lock, [&] { return m_done; });
        return m_found;
    }

private:
    Found search() {
        std::vector<CliProbe> probes;
        for (const CliProgramInfo& program : cli_programs()) probes.emplace_back(program.name, program.probe);
        return detect_clis(probes, m_folders, m_limit, &m_stop);
    }

    void finish(Found found) {
        uint32_t found_bits = 0;
        for (size_t i = 0; i < found.size(); ++i)
            if (found[i]) found_bits |= 1u << i;
        m_cells.programs_found->store(found_bits);
        for (size_t i = 0; i < found.size(); ++i)
            if (found[i]) log::info(log_target, "{} CLI detected at {}", cli_programs()[i].name, *found[i]);
        {
            std::lock_guard lock(m_mutex);
            m_found = std::move(found);
            m_done = true;
        }
        m_done_changed.notify_all();
    }

    const host::AgentCells& m_cells;
    const std::vector<fs::path> m_folders;
    const std::chrono::milliseconds m_limit;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_done_changed;
    Found m_found;        // guarded by m_mutex
    bool m_done = false;  // guarded by m_mutex
    core::Thread m_thread;  // last: joined before what it fills goes away
};

class Worker {
public:
    Worker(AgentState& state, CommandChannel& channel, AgentTurn& turn, ProgramSearch& programs)
        : m_state(state), m_cells(state.cells), m_channel(channel), m_turn(turn), m_programs(programs) {}

    void run(AgentCommand& command) {
        std::visit(Overloaded{
                       [&](command::Send& c) { send(c.text); },
                       [&](command::SetKey& c) {
                           std::string* key = m_state.key(c.slot);
                           if (key == nullptr) return;
                           *key = std::move(c.key);
                           if (c.slot == KeySlot::Anthropic) m_cells.has_key->store(!key->empty());
                       },
                       [&](command::SetModel& c) { set_model(std::move(c.model)); },
                       [&](command::SetActiveMod& c) {
                           ++m_state.mod_switches_taken;
                           set_target({TargetKind::Mod, std::move(c.name)});
                           m_state.publish_target();
                       },
                       [&](command::SetProvider& c) {
                           m_state.provider = std::move(c.provider);
                           m_state.cli_session_id.reset();
                       },
                       [&](command::Clear&) {
                           m_state.history.clear();
                           const std::string left = m_state.session_id;
                           m_state.session_id = new_session_id(m_state.sessions_dir, left);
                           release_session_claim(m_state.sessions_dir, left);
                           m_state.cli_session_id.reset();
                           m_state.cli_scratch.remove();
                           m_cells.session_id->set(m_state.session_id);
                       },
                       [&](command::ListSessions&) { m_cells.output->post(list_sessions(m_state.sessions_dir)); },
                       [&](command::Resume& c) {
                           const std::string before = m_state.session_id;
                           std::string reply = resume_session(m_state, m_state.sessions_dir, c.id);
                           // A resumed session's target is the console's active mod too.
                           m_state.publish_target();
                           // The programs' working folder belongs to the session it was made for.
                           if (m_state.session_id != before) {
                               m_state.cli_scratch.remove();
                               release_session_claim(m_state.sessions_dir, before);
                           }
                           m_cells.session_id->set(m_state.session_id);
                           m_cells.output->post(std::move(reply));
                       },
                       [&](command::SessionInfo&) { m_cells.output->post(session_summary(m_state)); },
                   },
                   command);
    }

    // A target from the shell or the start settings, taken only when it names one plain folder.
    void set_target(ActiveTarget target) {
        if (!is_plain_target_name(target.name)) {
            log::warn(log_target, "agent target '{}' is not one plain folder name; keeping {}",
                      core::loggable_text(target.name, max_logged_name_bytes),
                      active_target_to_string(m_state.active_target));
            return;
        }
        m_state.active_target = std::move(target);
    }

private:
    void send(const std::string& text) {
        // Clear cancel before looking at the channel: a drop closes the channel and then sets
        // cancel, so either the Send is skipped here or the turn sees the drop's cancel.
        m_cells.cancel->store(false);
        if (m_channel.closed()) {
            m_cells.output->drop_message();
            return;
        }
        m_cells.busy->store(true);
        m_cells.output->take_message();
        know_programs_for_turn();

        std::optional<std::string> failure;
        try {
            m_turn(m_state, text);
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "";
        }
        if (failure && failure->empty()) failure = "<unknown panic>";
        if (failure) answer_unanswered_tool_calls(m_state.history);
        save_session(m_state, m_state.sessions_dir);
        if (failure) {
            // Redacted before it is cut, so a key cut in half cannot slip through.
            const std::string redacted = redact_user_text(text, m_state.held_keys());
            log::error(log_target, "LLM worker panicked handling send({:?}): {}",
                       core::utf8_prefix(redacted, max_logged_prompt_bytes), redact_secrets(*failure, m_state.held_keys()));
            m_cells.output->append(fmt::format("\n[worker panicked: {}]\n", *failure));
        }
        m_cells.output->finish();
        m_cells.busy->store(false);
    }

    void set_model(std::optional<std::string> model) {
        const std::string text = model_id::choice_text(model);
        m_state.model_choice = std::move(model);
        m_state.cli_session_id.reset();
        Result<void> saved = Error("the sessions folder was refused at start");
        if (!m_state.sessions_dir.empty()) {
            saved = core::save_private_atomic(m_state.sessions_dir, model_file_name, core::text_bytes(text));
        }
        if (!saved) log::warn(log_target, "saving the model choice failed: {}", saved.error().to_string());
    }

    // A turn that runs one of the programs needs to know where they are; the others do not wait.
    void know_programs_for_turn() {
        if (m_programs_known || !runs_a_program(m_state.provider)) return;
        const ProgramSearch::Found& found = m_programs.wait();
        for (size_t i = 0; i < found.size() && i < m_state.cli_paths.size(); ++i) m_state.cli_paths[i] = found[i];
        m_programs_known = true;
    }

    AgentState& m_state;
    const host::AgentCells& m_cells;  // the state's
    CommandChannel& m_channel;
    AgentTurn& m_turn;
    ProgramSearch& m_programs;
    bool m_programs_known = false;
};

// The saved model choice, when the model file can be read.
void read_model_file(AgentState& state) {
    if (state.sessions_dir.empty()) return;
    auto text = core::read_regular_file(state.sessions_dir / model_file_name, max_model_file_bytes);
    if (!text || !core::is_valid_utf8(*text)) return;
    state.model_choice = resolve_model_alias(*text);
    state.cells.model_choice->set(model_id::choice_text(state.model_choice));
}

}  // namespace

void run_llm_worker(WorkerStart start) { llm_worker_main(std::move(start)); }

void llm_worker_main(WorkerStart start) {
    const host::AgentCells& cells = start.cells;
    AgentTurn turn = start.setup.turn ? std::move(start.setup.turn) : default_turn(start.setup);
    // First, so the probes start up while the rest of the start-up runs; the programs found are
    // logged as soon as all three are known.
    ProgramSearch programs(cells, start.setup);
    {
        const fs::path services_folder = services_dir(start.config.mods_dir);
        // The start's target goes through the same check as the shell's; "default" stands meanwhile.
        ActiveTarget target = std::exchange(start.config.active_target, ActiveTarget{});
        AgentState state(std::move(start.config), services_folder, cells);
        state.http_client = host::HttpClient::create(start.setup.http_client);
        state.endpoints = std::move(start.setup.endpoints);
        // The id skips the sessions already saved and those other agents on this folder hold.
        state.sessions_dir = open_sessions_dir(sessions_dir_of(state.mods_dir));
        state.session_id = new_session_id(state.sessions_dir, "");

        Worker worker(state, *start.channel, turn, programs);
        worker.set_target(std::move(target));
        cells.session_id->set(state.session_id);
        read_model_file(state);
        cells.output->append(list_sessions(state.sessions_dir));
        cells.output->finish();

        while (auto command = start.channel->receive()) {
            // A command that fails in a way nobody foresaw costs that command, not the agent.
            try {
                worker.run(*command);
            } catch (const std::exception& e) {
                log::error(log_target, "agent command {} failed: {}", command->index(), e.what());
            }
        }
        // An id never saved goes back; a saved one is held by its file.
        release_session_claim(state.sessions_dir, state.session_id);
    }
}

}  // namespace quorvane::agent

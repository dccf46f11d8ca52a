#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/model_backend.h"
#include "agent/tool_host.h"
#include "agent/turn_loop.h"
#include "support/test_support.h"

// What the turn tests run a real turn over: an agent state as the worker builds it, in a temp
// folder, and a model backend that plays a script.
namespace quorvane::agent::scripted {

namespace fs = std::filesystem;
using nlohmann::json;

// The agent's state over `root`/mods with fresh cells and a sessions folder; the provider is
// custom (always available, no classifier) unless the config says otherwise.
inline std::unique_ptr<AgentState> make_state(const fs::path& root, AgentConfig config = {}) {
    config.mods_dir = (root / "mods").string();
    auto state = std::make_unique<AgentState>(std::move(config), root / "services");
    state->sessions_dir = root / "mods" / ".sessions";
    fs::create_directories(state->sessions_dir);
    state->session_id = "1700000000";
    state->http_client = host::HttpClient::create();
    return state;
}

inline AgentConfig custom_provider() {
    AgentConfig config;
    config.provider = {ProviderKind::Custom, "http://127.0.0.1:9"};
    return config;
}

inline json tool_use(std::string id, std::string name, json input = json::object()) {
    return {{"type", "tool_use"}, {"id", std::move(id)}, {"name", std::move(name)}, {"input", std::move(input)}};
}
inline json text_block(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }
inline Result<ModelReply> blocks(json list) { return ModelReply::of_blocks(std::move(list)); }

// One model request of the script: what it streams and answers.
using Step = std::function<Result<ModelReply>(AgentState& state, host::AgentOutput& output)>;

inline Step answer(Result<ModelReply> reply) {
    return [reply](AgentState&, host::AgentOutput&) { return reply; };
}

// Plays `steps` in order, then `after` for every later request (a failure by default).
class ScriptedBackend final : public ModelBackend {
public:
    explicit ScriptedBackend(std::vector<Step> steps = {}) : m_steps(std::move(steps)) {}
    Result<ModelReply> call_api(AgentState& state, host::AgentOutput& output) override {
        return next(state, output);
    }
    Result<ModelReply> call_cli(AgentState& state, const std::string& prompt, host::AgentOutput& output) override {
        prompts.push_back(prompt);
        return next(state, output);
    }

    Step after = answer(Error("the script has ended"));
    size_t calls = 0;
    std::vector<std::string> prompts;  // of the command-line calls

private:
    Result<ModelReply> next(AgentState& state, host::AgentOutput& output) {
        ++calls;
        return calls <= m_steps.size() ? m_steps[calls - 1](state, output) : after(state, output);
    }
    std::vector<Step> m_steps;
};

// Tools that answer from a table: a few that act the way the real ones do, the rest by what
// their arguments ask for.
class ScriptedTools final : public ToolHost {
public:
    ToolCall normalize_tool_call(std::string_view name, const json& input,
                                 const std::optional<fs::path>& target_dir) const override {
        normalised_for.push_back(target_dir);
        if (name == "Edit") return {"edit_file", input, true};
        if (name == "TodoWrite") return {"todo_add", input, true};
        if (name == "Read") return {"read_file", input, true};
        return {std::string(name), input, false};
    }

    ToolOutcome execute_tool(AgentState& state, std::string_view name, const json& args, const fs::path&) override {
        executed.emplace_back(name);
        if (on_execute) on_execute(state, name);
        if (auto given = outcomes.find(std::string(name)); given != outcomes.end()) return given->second;
        if (args.is_object() && args.contains("result")) return args["result"].get<std::string>();
        if (name == "todo_add") {
            state.todos.push_back({"step", state.next_todo_id++, false, false});
            return "[ ] #1: step";
        }
        if (name == "todo_done") {
            for (auto& item : state.todos) item.done = true;
            return "Marked done";
        }
        if (name == "build_and_test" || name == "test_mod") return "Build and test passed";
        if (name == "run_commands") {
            ToolOutcome shown("[IMAGE ATTACHED BELOW]\nscreenshot taken");
            if (preview) {
                state.cells.previews->push(*preview);
                shown.image = preview->png;
            }
            return shown;
        }
        return unknown_tool_text(name);
    }

    std::vector<std::string> executed;
    std::function<void(AgentState&, std::string_view)> on_execute;
    std::map<std::string, ToolOutcome> outcomes;     // what a tool of that name answers, whatever it is asked
    std::optional<host::AgentPreview> preview;       // what run_commands pushes
    mutable std::vector<std::optional<fs::path>> normalised_for;
};

// The messages of the saved session file.
inline json saved_messages(const AgentState& state) {
    const json file = json::parse(test::read_text(state.sessions_dir / (state.session_id + ".json")));
    return file["messages"];
}

// How many user results messages (content arrays) `messages` holds.
inline size_t result_messages(const json& messages) {
    size_t n = 0;
    for (const auto& m : messages)
        if (m["role"] == "user" && m["content"].is_array()) ++n;
    return n;
}

}  // namespace quorvane::agent::scripted

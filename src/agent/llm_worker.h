#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_state.h"
#include "agent/aside_question.h"
#include "agent/command_channel.h"
#include "agent/model_backend.h"
#include "agent/model_routing.h"
#include "agent/provider_endpoints.h"
#include "agent/providers.h"
#include "agent/tool_host.h"
#include "host/agent_handle.h"
#include "host/http_client.h"

// The agent's worker: the one thread that owns the agent's state. It looks for the coding-agent
// programs, opens the sessions folder, then runs the shell's commands one at a time, in the order
// they were sent, until the channel closes.
namespace quorvane::agent {

// What a Send runs on the worker: one turn over the user's text, streaming into the output cell
// and saving into state.sessions_dir as it goes. It may throw; the worker catches it. The worker's
// own is run_agent_turn over the setup's backend and tools.
using AgentTurn = std::function<void(AgentState& state, const std::string& text)>;

// How long dropping the agent waits for its worker before leaving it running.
constexpr int agent_shutdown_wait_ms = 5000;

// What the worker needs beyond the configuration; tests shorten the waits and bring their turn.
struct WorkerSetup {
    host::HttpClientSetup http_client;
    std::vector<std::filesystem::path> cli_folders{std::begin(default_cli_folders), std::end(default_cli_folders)};
    std::chrono::milliseconds cli_detect_limit{cli_detect_limit_ms};
    std::chrono::milliseconds shutdown_wait{agent_shutdown_wait_ms};
    AgentTurn turn;  // empty: run_agent_turn
    ProviderEndpoints endpoints = ProviderEndpoints::built_in();
    // What the turns talk through; null: the built-in backends, and no tools.
    std::shared_ptr<ModelBackend> backend;
    std::shared_ptr<ToolHost> tools;
    std::chrono::milliseconds classifier_timeout{classifier_timeout_ms};
    // The waits of aside questions, which use http_client's settings and the endpoints above.
    AsideLimits aside_limits;
};

// Everything moved into the worker thread; `cells` are the handle's, which the state holds.
struct WorkerStart {
    AgentConfig config;
    std::shared_ptr<CommandChannel> channel;
    host::AgentCells cells;
    WorkerSetup setup;
};

// The worker thread's body: runs llm_worker_main and returns when it returns.
void run_llm_worker(WorkerStart start);
// Start-up, then the command loop; returns once the channel is closed and empty, after the state
// (and with it the agent's services) is gone.
void llm_worker_main(WorkerStart start);

}  // namespace quorvane::agent

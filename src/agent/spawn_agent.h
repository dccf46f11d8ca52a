#pragma once
#include <memory>

#include "agent/agent_state.h"
#include "agent/llm_worker.h"
#include "host/agent_handle.h"

// Starting the agent behind the handle the host state holds.
namespace quorvane::agent {

// Builds the handle for `config` and starts its worker thread ("quorvane-agent"), which owns the
// agent from then on. The frame thread neither waits nor starts a process here. Dropping the
// handle stops the worker: cancel is set, the tools are told to leave (a running compile stops),
// queued messages are skipped, the other queued commands still run, and the drop waits at most
// setup.shutdown_wait before leaving a busy worker behind.
// A worker that cannot start leaves "Error: agent worker could not start: {}" in the output.
// The handle's aside starter asks aside questions on threads of their own; dropping the handle
// stops the running one and joins them.
std::unique_ptr<host::AgentHandle> spawn_agent(AgentConfig config, WorkerSetup setup = {});

}  // namespace quorvane::agent

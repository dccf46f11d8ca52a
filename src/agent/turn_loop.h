#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/model_backend.h"
#include "agent/model_routing.h"
#include "agent/tool_host.h"
#include "host/agent_handle.h"

// One turn of the conversation: everything the worker does for one user message. It checks the
// backend can be used, redacts the text, picks the model, then asks the model up to 100 times,
// running the tools each reply asks for, until a reply asks for none. Runs on the worker.
namespace quorvane::agent {

struct AgentState;

// Model requests per turn; a command-line call's retries do not count.
constexpr uint32_t max_agent_iterations = 100;
// A failed command-line call is tried again this often, after 500 ms, then 1000 ms.
constexpr uint32_t cli_max_retries = 2;

// What a turn talks through.
struct TurnSeams {
    ModelBackend& backend;
    ToolHost& tools;
    std::chrono::milliseconds classifier_timeout{classifier_timeout_ms};
};

// Runs one turn over the user's `text`, streaming into state.cells.output and saving the session into
// state.sessions_dir after each iteration that ran tools. The record stays within what resume
// reads (max_session_file_bytes as a save writes it, max_session_parsed_bytes once parsed): a
// message, reply or tool results that would pass it ends the turn with "Error: the conversation
// is too large to keep: …; start a new session with /new", and none of it is kept. A reply's
// calls run within the allowance of one reply (ReplyAllowance, lowered to the room the record
// has left); those past it are answered with a refusal instead. Never marks the output done: the
// worker does. A cancel is seen at each iteration's start and after a retry wait, never inside a
// tool or a classifier.
void run_agent_turn(AgentState& state, const std::string& text, const TurnSeams& seams);

// Replaces the status the shell shows (llm.status_text).
void set_status(host::SharedText& status, std::string_view text);

}  // namespace quorvane::agent

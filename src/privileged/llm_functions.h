#pragma once
#include <cstdint>

#include "privileged/calling.h"

// The conversation with the agent: sending the user's text, polling and collecting the streamed
// reply, sessions, and the model and provider choice. None waits for the worker: each takes a
// shared lock for a copy or puts a command on the worker's channel. Without an agent they answer
// as if nothing were there (0, the empty text, "auto").
namespace quorvane::privileged {

void llm_send(PrivilegedCall&, int32_t ptr, int32_t len);
// 0 nothing yet, 1 text waiting while the reply runs, 2 finished (text may still wait).
int32_t llm_poll(PrivilegedCall&);
// The text that arrived, as much as the result area takes; the rest waits for the next call.
int64_t llm_result(PrivilegedCall&);
void llm_clear(PrivilegedCall&);
void llm_sessions(PrivilegedCall&);
void llm_resume(PrivilegedCall&, int32_t ptr, int32_t len);
void llm_session_info(PrivilegedCall&);
void llm_cancel(PrivilegedCall&);
int64_t llm_set_model(PrivilegedCall&, int32_t ptr, int32_t len);
int64_t llm_get_model(PrivilegedCall&);
int64_t llm_status_text(PrivilegedCall&);
int64_t llm_todo_text(PrivilegedCall&);
int64_t llm_resolved_model(PrivilegedCall&);
// Bit 0 an Anthropic key is set, bits 1 to 3 claude, codex and gemini were found.
int32_t llm_backend_status(PrivilegedCall&);
int32_t llm_is_busy(PrivilegedCall&);
int64_t llm_set_provider(PrivilegedCall&, int32_t ptr, int32_t len);
int64_t llm_get_provider(PrivilegedCall&);
int64_t llm_get_session_id(PrivilegedCall&);

// The reply of set_provider, for one already-read text (the body after its memory check).
std::string set_llm_provider(host::HostState&, std::string_view raw);

// Collects as much of `output` as the caller's memory takes as one text result; nothing is taken
// when no text can be written.
int64_t take_output_text(PrivilegedCall&, host::AgentOutput* output);

}  // namespace quorvane::privileged

#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/agent_state.h"
#include "agent/session_file.h"
#include "core/atomic_file.h"

// Saved conversations: one "<session id>.json" per session in the mods folder's ".sessions"
// folder, written after turns and read back by the listing and by resume. All of it runs on the
// agent's worker.
namespace quorvane::agent {

// Writes {"id", "messages"} (every text of the record redacted, the keys sorted, two-space
// indentation, no final line feed) to "<session id>.json" in `sessions_dir`, through a private
// staging file moved over the old one. A failure is logged and otherwise ignored: the earlier
// content stays whole and the next save writes everything again.
void save_session(const AgentState& state, const std::filesystem::path& sessions_dir,
                  const core::SaveFault& fault = {});

// "Sessions (newest first):\n" and "  {id} ({n} messages)\n" per ".json" file, or
// "No saved sessions.". A file that cannot be read or parsed is listed with 0 messages, and
// warned about.
std::string list_sessions(const std::filesystem::path& sessions_dir);

// Loads the session `id` into `state` (its record, its id, and its target when the file names a
// usable one) and returns the reply for the shell. Any failure changes nothing and says why.
std::string resume_session(AgentState& state, const std::filesystem::path& sessions_dir, std::string_view id);

// "Session: {id}\nMessages: {n}\n".
std::string session_summary(const AgentState& state);

// A fresh session id: the seconds since 1970, raised by one while it is not above `previous`
// (when that is a number), its file exists in `sessions_dir`, or another agent claimed it. The id
// is claimed ("<id>.claim", created exclusively) until its first save, so a new session never
// takes over an older one's file, nor shares one with an agent started in the same second.
std::string new_session_id(const std::filesystem::path& sessions_dir, std::string_view previous);

// Gives up the claim of `id` (after its first save, when the agent leaves it for another id, and
// when the agent ends); an id without a claim is left alone.
void release_session_claim(const std::filesystem::path& sessions_dir, std::string_view id);

}  // namespace quorvane::agent

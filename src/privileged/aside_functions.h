#pragma once
#include <cstdint>
#include <string_view>

#include "privileged/calling.h"

// Aside questions: a short question beside the conversation, answered into an output of its own
// by the agent's aside starter, on a thread of its own.
namespace quorvane::privileged {

inline constexpr std::string_view no_aside_key_text = "Error: no API key set. Use /setkey first.\n";
// The answer while no aside starter is installed.
inline constexpr std::string_view aside_unavailable_text = "Error: not available\n";

void llm_btw_send(PrivilegedCall&, int32_t ptr, int32_t len);
int32_t llm_btw_poll(PrivilegedCall&);
int64_t llm_btw_result(PrivilegedCall&);

}  // namespace quorvane::privileged

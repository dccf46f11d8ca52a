#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model_reply.h"
#include "core/result.h"

// The tool calls a command-line agent's model writes into its text as markup, since the programs
// give it no tools of their own. Four forms are read, each in a pass of its own over the text:
//   A  <tool_call name="NAME">JSON</tool_call>
//   B  <tool_call><tool_name>NAME</tool_name><tool_input>JSON</tool_input></tool_call>
//      (or <input>JSON</input>)
//   C  <invoke name="NAME"><parameter name="P">VALUE</parameter></invoke>
//   D  <call name="NAME"><parameter name="P">VALUE</parameter></call>, or <call name="NAME">JSON</call>
// Markers are exact, case-sensitive substrings. Every pass is linear in the text, whatever it
// holds: a model's reply is outside input.
namespace quorvane::agent {

struct TextToolCall {
    std::string name;     // as written; trimmed only in form B
    nlohmann::json input;  // an object of strings in the parameter forms, any JSON value otherwise
};

// A JSON body nested deeper than this gives the call an empty object, as a body that is not JSON
// does: the record holding it is stored and sent again.
constexpr size_t max_text_tool_input_nesting = 64;

// Every call in `text`: those of form A in text order, then B, C and D. Never fails; markup that
// does not match gives no call. What the inputs hold is counted in `budget`; once it is exceeded
// no further call is read (the one-argument form keeps its budget to itself).
std::vector<TextToolCall> parse_text_tool_calls(std::string_view text, ReplyBudget& budget);
std::vector<TextToolCall> parse_text_tool_calls(std::string_view text);

// The text before the first "<tool_call", "<invoke" or "<call", trimmed; the whole text, trimmed,
// when there is none.
std::string text_before_tool_calls(std::string_view text);

// A model's whole text as the reply a turn runs: Text (unchanged) without calls, else Blocks: the
// leading text as a text block when it is not empty, then one tool_use block per call, numbered
// "cli_tool_{n}" by `cli_tool_counter`, which is advanced once per call and never reset, so ids
// stay unique for the life of the agent's worker. Fails, advancing no id, when the calls' inputs
// hold more than a reply may (max_reply_values, max_reply_block_bytes).
Result<ModelReply> cli_text_to_tool_uses(uint32_t& cli_tool_counter, std::string text);

}  // namespace quorvane::agent

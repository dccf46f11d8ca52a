#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_depth.h"
#include "core/result.h"
#include "host/agent_handle.h"

// What one model request of a turn gives back, whichever backend answered it, and when to send
// it again.
namespace quorvane::agent {

struct ModelReply {
    enum class Kind {
        Text,    // the model asked for no tool: `text` is its whole reply
        Blocks,  // `blocks`: the record's text and tool_use blocks, in order
    };
    Kind kind = Kind::Text;
    std::string text;
    nlohmann::json blocks = nlohmann::json::array();

    static ModelReply of_text(std::string text) { return {Kind::Text, std::move(text), nlohmann::json::array()}; }
    static ModelReply of_blocks(nlohmann::json blocks) { return {Kind::Blocks, {}, std::move(blocks)}; }
};

// What one reply may hold once decoded, all its blocks together: the values its tool calls'
// arguments parse into (each array, object, string, member name and scalar), and the bytes of its
// texts and argument texts. A parsed value takes tens of bytes however short its text ("{}," is an
// object in three bytes), and the record keeps every reply, copies it into each later request and
// writes it into the session file. Past either bound the reply fails while it is still read, and
// none of it is kept; such a reply is no passing fault, so it is not asked for again.
constexpr size_t max_reply_values = 262'144;
constexpr size_t max_reply_block_bytes = size_t{64} << 20;

// A reply's blocks counted against those bounds while it is decoded. Once a bound is passed the
// failure stays, and the decoder stops reading.
class ReplyBudget {
public:
    // Each false once a bound is passed.
    bool add_values(size_t count);
    bool add_bytes(size_t count);
    // One piece of a tool call's arguments, whose values `counter` counts as the pieces arrive.
    bool add_arguments(std::string_view piece, core::JsonValueCounter& counter);
    bool exceeded() const { return m_failure.has_value(); }
    // "the model's reply is too large: …", naming the bound.
    const std::optional<Error>& failure() const { return m_failure; }

private:
    size_t m_values = 0;
    size_t m_bytes = 0;
    std::optional<Error> m_failure;
};

// Whether a failed model request is worth sending again: its outermost message, lower-cased,
// names a dropped or cut connection, a time-out, an overloaded or rate-limited service, or a
// server error. Both the HTTP backends and the turn's command-line retries ask it.
bool is_transient_error(const Error& error);

// The wait before the first retry; it doubles for each further one.
constexpr int retry_base_delay_ms = 500;

// How often a failed request is sent again, and what its notices call the failure.
struct RetryPolicy {
    uint32_t max_retries = 0;
    std::string_view label;  // "transient error", "CLI error"
};

// Runs `attempt` until it succeeds, fails in a way is_transient_error refuses, or has been
// retried policy.max_retries times; the last outcome is the call's. Before each retry it pushes
// "\n[{label}, retrying in {delay}ms: {message}]\n" to `output` and waits the delay; a cancel
// during the wait ends it at once with "Cancelled during retry wait".
Result<ModelReply> call_with_retries(const RetryPolicy& policy, host::AgentOutput& output,
                                     const std::atomic<bool>& cancel,
                                     const std::function<Result<ModelReply>()>& attempt);

}  // namespace quorvane::agent

/*
 * Limits how much a reply may hold while it is decoded, and decides whether a failed request is
 * sent again. The first failure a ReplyBudget records stays, and later counts are refused.
 * call_with_retries runs the attempt, puts its error to is_transient_error and waits in short
 * steps so that a cancel is noticed. The budget's messages match none of the transient texts,
 * which is what keeps an oversized reply from being retried.
 */
#include "agent/model_reply.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <thread>

#include "core/ascii.h"

namespace quorvane::agent {
namespace {

// Tested against the lower-cased outermost message; the status codes carry a blank on each side
// so that "5000 tokens" is no server error.
constexpr std::array<std::string_view, 14> transient_texts = {
    "error decoding", "timed out",    "connection reset", "connection aborted", "connection closed",
    "unexpected end", "broken pipe",  "overloaded",       "rate_limit",         "api error: 5",
    " 500 ",          " 502 ",        " 503 ",            " 504 ",
};

// How often a retry wait looks at the cancel flag.
constexpr std::chrono::milliseconds retry_wait_step{50};

// Waits `delay` unless cancel comes first; false when it did.
bool wait_unless_cancelled(std::chrono::milliseconds delay, const std::atomic<bool>& cancel) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
        if (cancel.load()) return false;
        // The last step is cut to the time left, so the wait does not run on for a full extra
        // step.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(retry_wait_step, until - std::chrono::steady_clock::now()));
    }
    // Catches a cancel that came during the last sleep, after the loop's own check.
    return !cancel.load();
}

}  // namespace

bool ReplyBudget::add_values(size_t count) {
    if (m_failure) return false;
    m_values += count;
    // Exactly 262,144 values still pass; one more fails.
    if (m_values <= max_reply_values) return true;
    m_failure = Error::msg("the model's reply is too large: its tool calls' arguments hold more than {} JSON values",
                           max_reply_values);
    return false;
}

bool ReplyBudget::add_bytes(size_t count) {
    if (m_failure) return false;
    m_bytes += count;
    if (m_bytes <= max_reply_block_bytes) return true;
    m_failure = Error::msg("the model's reply is too large: its blocks hold more than {} bytes", max_reply_block_bytes);
    return false;
}

bool ReplyBudget::add_arguments(std::string_view piece, core::JsonValueCounter& counter) {
    const size_t before = counter.count();
    // The counter's total covers all earlier pieces, so only its growth is added. When the values
    // pass their bound, the bytes are not counted.
    return add_values(counter.add(piece) - before) && add_bytes(piece.size());
}

bool is_transient_error(const Error& error) {
    const std::string text = core::ascii_lower(error.message());
    return std::any_of(transient_texts.begin(), transient_texts.end(),
                       [&](std::string_view t) { return text.find(t) != std::string::npos; });
}

Result<ModelReply> call_with_retries(const RetryPolicy& policy, host::AgentOutput& output,
                                     const std::atomic<bool>& cancel,
                                     const std::function<Result<ModelReply>()>& attempt) {
    for (uint32_t retry = 0;; ++retry) {
        Result<ModelReply> reply = attempt();
        // With max_retries 2 there are at most three attempts; with 0, just one.
        if (reply || retry >= policy.max_retries || !is_transient_error(reply.error())) return reply;
        // Retries 0, 1 and 2 wait 500, 1000 and 2000 ms.
        const std::chrono::milliseconds delay(retry_base_delay_ms << retry);
        output.append(
            fmt::format("\n[{}, retrying in {}ms: {}]\n", policy.label, delay.count(), reply.error().message()));
        if (!wait_unless_cancelled(delay, cancel)) return Error("Cancelled during retry wait");
    }
}

}  // namespace quorvane::agent

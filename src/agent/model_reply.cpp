#include "agent/model_reply.h"

#include <algorithm>
#include <array>
#include <string_view>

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

}  // namespace

bool ReplyBudget::add_values(size_t count) {
    if (m_failure) return false;
    m_values += count;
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
    return add_values(counter.add(piece) - before) && add_bytes(piece.size());
}

bool is_transient_error(const Error& error) {
    const std::string text = core::ascii_lower(error.message());
    return std::any_of(transient_texts.begin(), transient_texts.end(),
                       [&](std::string_view t) { return text.find(t) != std::string::npos; });
}

}  // namespace quorvane::agent

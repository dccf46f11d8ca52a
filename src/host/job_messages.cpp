/*
 * Queues job texts for a reader that polls, cutting each one before it is stored.
 */
#include "host/job_messages.h"

#include "core/log.h"
#include "core/utf8.h"

namespace quorvane::host {

namespace {
constexpr std::string_view log_target = "runtime::wasm";
}

void JobMessageQueue::post(std::string_view text) {
    // A true result means an older message was pushed out; the new one is queued either way.
    if (m_messages.push_bounded(std::string(core::utf8_prefix(text, max_job_message_bytes)), max_job_messages))
        log::warn(log_target, "job message dropped: {} were waiting unread", max_job_messages);
}

std::optional<std::string> JobMessageQueue::take() { return m_messages.pop_front(); }

size_t JobMessageQueue::size() const { return m_messages.size(); }

}  // namespace quorvane::host

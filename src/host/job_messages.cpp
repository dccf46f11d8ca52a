#include "host/job_messages.h"

#include "core/log.h"
#include "core/utf8.h"

namespace quorvane::host {

namespace {
constexpr std::string_view log_target = "runtime::wasm";
}

void JobMessageQueue::post(std::string_view text) {
    std::string message(core::utf8_prefix(text, max_job_message_bytes));
    bool dropped = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_messages.size() >= max_job_messages) {
            m_messages.pop_front();
            dropped = true;
        }
        m_messages.push_back(std::move(message));
    }
    if (dropped) log::warn(log_target, "job message dropped: {} were waiting unread", max_job_messages);
}

std::optional<std::string> JobMessageQueue::take() {
    std::lock_guard lock(m_mutex);
    if (m_messages.empty()) return std::nullopt;
    std::string oldest = std::move(m_messages.front());
    m_messages.pop_front();
    return oldest;
}

size_t JobMessageQueue::size() const {
    std::lock_guard lock(m_mutex);
    return m_messages.size();
}

}  // namespace quorvane::host

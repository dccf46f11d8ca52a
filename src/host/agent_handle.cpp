#include "host/agent_handle.h"

#include <utility>

namespace quorvane::host {

void PendingLoadQueue::push(PendingModLoad load) {
    std::lock_guard lock(m_mutex);
    m_loads.push_back(std::move(load));
}

std::optional<PendingModLoad> PendingLoadQueue::pop_front() {
    std::lock_guard lock(m_mutex);
    if (m_loads.empty()) return std::nullopt;
    PendingModLoad front = std::move(m_loads.front());
    m_loads.pop_front();
    return front;
}

std::vector<PendingModLoad> PendingLoadQueue::take_all() {
    std::deque<PendingModLoad> taken;
    {
        std::lock_guard lock(m_mutex);
        taken.swap(m_loads);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void PendingLoadQueue::clear() {
    std::deque<PendingModLoad> dropped;
    std::lock_guard lock(m_mutex);
    dropped.swap(m_loads);
}

size_t PendingLoadQueue::size() const {
    std::lock_guard lock(m_mutex);
    return m_loads.size();
}

int32_t AgentOutput::poll() const {
    std::lock_guard lock(m_mutex);
    if (!m_chunks.empty()) return 1;
    return m_done ? 2 : 0;
}

void AgentOutput::append(std::string chunk) {
    std::lock_guard lock(m_mutex);
    m_chunks.push_back(std::move(chunk));
}

void AgentOutput::finish() {
    std::lock_guard lock(m_mutex);
    m_done = true;
}

void AgentOutput::reset() {
    std::lock_guard lock(m_mutex);
    m_chunks.clear();
    m_done = false;
}

std::string AgentOutput::drain() {
    std::vector<std::string> chunks;
    {
        std::lock_guard lock(m_mutex);
        chunks.swap(m_chunks);
    }
    std::string joined;
    for (auto& c : chunks) joined += c;
    return joined;
}

std::string SharedText::get() const {
    std::lock_guard lock(m_mutex);
    return m_text;
}

void SharedText::set(std::string text) {
    std::lock_guard lock(m_mutex);
    m_text = std::move(text);
}

}  // namespace quorvane::host

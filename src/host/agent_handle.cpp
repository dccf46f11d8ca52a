#include "host/agent_handle.h"

#include <utility>

#include "core/utf8.h"

namespace quorvane::host {

int32_t AgentOutput::poll() const {
    std::lock_guard lock(m_mutex);
    if (m_done) return 2;
    return m_chunks.empty() ? 0 : 1;
}

void AgentOutput::append(std::string chunk) {
    std::lock_guard lock(m_mutex);
    m_chunks.push_back(std::move(chunk));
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

std::string AgentOutput::take(size_t max_bytes) {
    std::lock_guard lock(m_mutex);
    std::string joined;
    for (auto& c : m_chunks) joined += c;
    m_chunks.clear();
    if (joined.size() <= max_bytes) return joined;
    const size_t cut = core::utf8_prefix(joined, max_bytes).size();
    m_chunks.push_back(joined.substr(cut));
    joined.resize(cut);
    return joined;
}

uint64_t AgentOutput::restart() {
    std::vector<std::string> dropped;
    std::lock_guard lock(m_mutex);
    dropped.swap(m_chunks);
    m_done = false;
    return ++m_ticket;
}

uint64_t AgentOutput::claim() {
    std::lock_guard lock(m_mutex);
    return ++m_ticket;
}

bool AgentOutput::append_as(uint64_t ticket, std::string chunk) {
    std::lock_guard lock(m_mutex);
    if (ticket != m_ticket) return false;
    m_chunks.push_back(std::move(chunk));
    return true;
}

bool AgentOutput::finish_as(uint64_t ticket) {
    std::lock_guard lock(m_mutex);
    if (ticket != m_ticket) return false;
    if (m_waiting == 0) m_done = true;
    return true;
}

std::vector<std::string> AgentOutput::take_chunks() {
    std::vector<std::string> chunks;
    std::lock_guard lock(m_mutex);
    chunks.swap(m_chunks);
    return chunks;
}

void AgentOutput::finish() {
    std::lock_guard lock(m_mutex);
    if (m_waiting == 0) m_done = true;
}

void AgentOutput::post(std::string text) {
    std::vector<std::string> dropped;
    std::lock_guard lock(m_mutex);
    dropped.swap(m_chunks);
    m_chunks.push_back(std::move(text));
    m_done = m_waiting == 0;
}

void AgentOutput::begin_message() {
    std::vector<std::string> dropped;
    std::lock_guard lock(m_mutex);
    ++m_waiting;
    dropped.swap(m_chunks);
    m_done = false;
}

void AgentOutput::take_message() {
    std::vector<std::string> dropped;
    std::lock_guard lock(m_mutex);
    if (m_waiting > 0) --m_waiting;
    dropped.swap(m_chunks);
    m_done = false;
}

void AgentOutput::drop_message() {
    std::lock_guard lock(m_mutex);
    if (m_waiting > 0) --m_waiting;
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
